// Record codec: key order, escaping, times, lists and optional members on the way out; key
// matching, type mismatches and broken input on the way in; and full round trips.
#include "qorlibs/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

#include "qorlibs/license.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/detect/connections.h"

namespace {

// Walks the text once with a nesting depth and a flag that says whether the next string at depth 1
// is a key. For {"a":{"b":1},"c":[2,3]} it returns a and c: b closes at depth 2, and the comma
// inside the list clears the flag instead of setting it. The input must be well-formed JSON, as
// nothing here checks it.
std::vector<std::string> TopKeys(const std::string& json) {
  // Keys at depth 1 of an object text, in order.
  std::vector<std::string> keys;
  int depth = 0;
  bool in_str = false;
  std::string cur;
  bool expect_key = false;
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_str) {
      if (c == '\\') {
        // The character after a backslash is taken together with it, so an escaped quote does not
        // end the string and braces or commas inside strings never reach the depth counter.
        // Escapes stay undecoded in the key.
        cur += c, cur += json[++i];
        continue;
      }
      if (c == '"') {
        in_str = false;
        if (expect_key && depth == 1) keys.push_back(cur);
        continue;
      }
      cur += c;
      continue;
    }
    if (c == '"') in_str = true, cur.clear();
    if (c == '{' || c == '[') ++depth, expect_key = (c == '{');
    if (c == '}' || c == ']') --depth;
    // A comma announces a key only directly inside the outer object. After a nested value closes,
    // depth is back at 1, so this line is what arms the flag again for the next member.
    if (c == ',') expect_key = depth == 1;
    // Clearing the flag at the colon keeps a string value from being taken for a key.
    if (c == ':') expect_key = false;
  }
  return keys;
}

TQORLicense Me() {
  return DefaultLicense();
}

TEST(JsonWrite, NewRecordHasKeysInOrderIdentityAndNotTestedCodes) {
  const std::string j = qjson::Marshal(NewConnectionRecord(77, Me()));
  // The whole key list is compared as an ordered vector, so a renamed, added or moved member fails
  // here even if its value is right.
  EXPECT_EQ(TopKeys(j),
            (std::vector<std::string>{"_server_clienteid", "_server_gid", "_server_id", "sqliteid",
                                      "conta", "cliente", "cfginuse", "acesso_strconn",
                                      "acesso_strconn_ro", "tarsel_strconn", "tarsel_strconn_ro",
                                      "time", "versao", "age_of_data", "detector", "debuginfo"}));
  // rfind with a start position of 0 can match at offset 0 alone, which makes this a test of the
  // beginning of the text. It pins the first three members together with their values.
  EXPECT_EQ(
      j.rfind(R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,)", 0),
      0u);
  EXPECT_NE(j.find(R"("cliente":{"timeOfThisInfo":"0001-01-01T00:00:00Z","id":77,)"),
            std::string::npos);
  EXPECT_NE(j.find(R"("vpns":null},"cfginuse")"), std::string::npos);
  // The comma after the 3 belongs to the searched text, so a value such as 30 cannot pass for the
  // code 3.
  for (const char* code :
       {"webserver_contest", "acesso_contest", "mirvo_contest", "tarsel_contest", "pelto_contest"})
    EXPECT_NE(j.find(std::string("\"") + code + "\":3,"), std::string::npos) << code;
  EXPECT_NE(
      j.find(
          R"("age_of_data":"0001-01-01T00:00:00Z","detector":{"running":false,"GetInfoFromWebServerRunning":false},"debuginfo":""})"),
      std::string::npos);
  // The snapshot inside cfginuse is written whole, with its own list.
  const size_t cfg = j.find("\"cfginuse\":");
  // The search starts at cfginuse because the client object before it also holds a null list,
  // which a search from the beginning would find first. If cfginuse were absent, cfg would be npos
  // and this search would fail too.
  EXPECT_NE(j.find("\"vpns\":null", cfg), std::string::npos);
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"ação", "\"ação\""},
      {"bad\xff\xfe!", R"("bad\ufffd\ufffd!")"},
      {"cut\xc3", R"("cut\ufffd")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a UTF-16 surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    qjson::AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// The writer copies plain bytes sixteen at a time and escapes the rest one by one: every byte
// value, alone and at the edges and middle of plain runs around that width, and multi-byte
// sequences that straddle a block, must come out as a plain byte-by-byte escaper writes them.
std::string EscapedByteByByte(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  // Bytes are compared as unsigned values; with a signed char, anything from 0x80 up would be
  // negative and the range tests below would go wrong.
  const auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The length of a well-formed UTF-8 sequence at i (a code point, not a surrogate), or 0.
  const auto utf8 = [&](size_t i) -> size_t {
    const unsigned char c = u(i);
    // The lead byte alone gives the length: C0 to DF starts two bytes, E0 to EF three, F0 to F7
    // four. Continuation bytes 80 to BF and anything from F8 up cannot start a sequence and give
    // 0.
    const size_t len = c >= 0xF8 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For E2 82 AC this starts with 2, the next byte makes it 0x82, and the last
    // makes it 0x20AC.
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      if ((u(i + k) & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (u(i + k) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by that length. A lower value is an
    // overlong form: C0 80 decodes to 0, below 0x80, and is refused. ED A0 80 passes this table
    // but decodes to 0xD800, which the surrogate range in the next test catches.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = u(i);
    if (c >= 0x80) {
      const size_t len = utf8(i);
      if (len == 0) {
        // Moving on by one byte, not by the length the lead byte promised, lets the bytes after it
        // be judged on their own. A lone E2 80 therefore becomes two escapes, and a valid
        // character right after a bad byte survives.
        out += "\\ufffd", ++i;
      } else if (s.compare(i, 3, "\xe2\x80\xa8") == 0 || s.compare(i, 3, "\xe2\x80\xa9") == 0) {
        // These two separators are valid UTF-8 but still have to be escaped, so they are picked
        // out before the branch that copies sequences unchanged. They differ in the third byte
        // alone, A8 or A9.
        out += u(i + 2) == 0xA8 ? "\\u2028" : "\\u2029", i += 3;
      } else {
        out.append(s, i, len), i += len;
      }
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\', out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00", out += hex[c >> 4], out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

TEST(JsonWrite, EscapingOfEveryByteInRunsAroundTheBlockWidth) {
  std::vector<std::string> texts;
  // Besides ordinary characters of two, three and four bytes, the set holds both escaped
  // separators, the last code point before the surrogates (U+D7FF), the highest one (U+10FFFF) and
  // a sequence that lacks its final byte.
  const std::string sequences[] = {"\xc3\xa7",         "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xe2\x80\xa8",     "\xe2\x80\xa9", "\xed\x9f\xbf",
                                   "\xf4\x8f\xbf\xbf", "\xe2\x80"};
  // The lengths sit at, just below and just above one and two blocks of sixteen, plus the
  // near-empty ones. The byte loop alone yields 8 * 256 * 7 = 14336 texts; for runs 0 and 1 some
  // of them coincide, which does no harm.
  for (const size_t run : {0, 1, 15, 16, 17, 31, 32, 33}) {
    const std::string plain(run, 'a');
    for (int b = 0; b < 256; ++b) {
      const std::string one(1, static_cast<char>(b));
      texts.push_back(std::string(run, static_cast<char>(b)));
      for (const size_t at : {size_t{0}, run / 2, run}) {
        texts.push_back(plain.substr(0, at) + one + plain.substr(at));
        // A byte that needs escaping, then plain bytes up to the end of the next block.
        texts.push_back(plain.substr(0, at) + one + "<" + plain.substr(at));
      }
    }
    // Unlike the single bytes, sequences are tried at each offset of the run, so that every way of
    // splitting one across a block edge occurs. The cut variant ends the text inside the sequence,
    // where a decoder that looks ahead must stop at the end of the input.
    for (const auto& seq : sequences)
      for (size_t at = 0; at <= run; ++at) {
        texts.push_back(plain.substr(0, at) + seq + plain.substr(at));
        texts.push_back(plain.substr(0, at) + seq.substr(0, seq.size() - 1));  // cut short
      }
  }
  for (const auto& text : texts) {
    std::string out = "[";  // not at the start of the buffer
    qjson::AppendString(out, text);
    EXPECT_EQ(out, "[" + EscapedByteByByte(text)) << testing::PrintToString(text);
    // A member goes through the writer's short path when it can.
    VantaClientVpnType vpn;
    vpn.Address = text;
    const std::string j = qjson::Marshal(vpn);
    // address is the first member written and the empty ipv4 follows it. Comparing a prefix this
    // long checks the escaped text and the exact place where it ends, while the remaining members
    // don't matter. The - 1 discounts the bracket that out was seeded with.
    const std::string head = "{\"address\":", tail = ",\"ipv4\":\"\",";
    EXPECT_EQ(j.substr(0, head.size() + out.size() - 1 + tail.size()), head + out.substr(1) + tail)
        << testing::PrintToString(text);
  }
}

// Found by the JSON fuzzer: a record read from text with a byte that is not UTF-8 writes it as
// the escape \ufffd, which reads back as the character itself, written as it is from then on.
// So the text settles after one writing, and the value after one reading.
TEST(JsonWrite, ReplacementCharacterSettlesAfterOneRoundTrip) {
  TQORDeviceScanResult r;
  // The literal is split after \xfe because a hex escape takes in all hex digits that follow it;
  // written in one piece, 8 and 9 would become part of the escape.
  ASSERT_TRUE(
      qjson::Read("{\"_j_error\":\"dev\xfe"
                  "89\"}",
                  r));
  std::string first, second, third;
  ASSERT_TRUE(qjson::Write(first, r));
  EXPECT_NE(first.find(R"("_j_error":"dev\ufffd89")"), std::string::npos) << first;
  TQORDeviceScanResult again, once_more;
  ASSERT_TRUE(qjson::Read(first, again));
  // EF BF BD is U+FFFD in UTF-8: reading the escape gives a real character, which is valid and so
  // is no longer escaped by the next write. That is why the first and second texts differ and the
  // third is compared with the second.
  EXPECT_EQ(again.JError,
            "dev\xef\xbf\xbd"
            "89");
  ASSERT_TRUE(qjson::Write(second, again));
  EXPECT_NE(second.find("\"_j_error\":\"dev\xef\xbf\xbd"
                        "89\""),
            std::string::npos)
      << second;
  ASSERT_TRUE(qjson::Read(second, once_more));
  ASSERT_TRUE(qjson::Write(third, once_more));
  EXPECT_EQ(third, second);
}

TEST(JsonWrite, TimesAndSpans) {
  // Each text is checked in both directions. The offset shifts the clock fields and not the
  // instant: 14:07:09 in UTC is 11:07:09 at -03:00. Fractions lose their trailing zeros, so half a
  // second is .5 and a whole second has no point at all. One nanosecond before the epoch must
  // round down into 1969, not towards zero.
  struct Case {
    qor::TTime t;
    std::string text;
  } cases[] = {
      {qor::TTime{}, "0001-01-01T00:00:00Z"},
      {qor::TTime::FromUnixNano(1709647629000000000, 0), "2024-03-05T14:07:09Z"},
      {qor::TTime::FromUnixNano(1709647629500000000, -3 * 3600), "2024-03-05T11:07:09.5-03:00"},
      {qor::TTime::FromUnixNano(1709647629000000001, 5 * 3600 + 1800),
       "2024-03-05T19:37:09.000000001+05:30"},
      {qor::TTime::FromUnixNano(-1, 0), "1969-12-31T23:59:59.999999999Z"},
      // Either side of a midnight, and the same instant a day earlier in a zone west of UTC.
      {qor::TTime::FromUnixNano(1709683199999999999, 0), "2024-03-05T23:59:59.999999999Z"},
      {qor::TTime::FromUnixNano(1709683200000000000, 0), "2024-03-06T00:00:00Z"},
      {qor::TTime::FromUnixNano(1709683200000000000, -60), "2024-03-05T23:59:00-00:01"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(qor::AppendRFC3339Nano(out, c.t));
    EXPECT_EQ(out, c.text);
    qor::TTime back;
    ASSERT_TRUE(qor::ParseRFC3339(c.text, back)) << c.text;
    EXPECT_EQ(back, c.t) << c.text;
  }
  QORDeviceScanType d;
  // The member Time is written under the key rtt as a count of nanoseconds: 1500 ms becomes
  // 1500000000.
  d.Time = std::chrono::milliseconds(1500);
  EXPECT_NE(qjson::Marshal(d).find(R"("rtt":1500000000,)"), std::string::npos);
}

TEST(JsonWrite, LocalZoneOfTimesTheAgentSets) {
  const char* old = getenv("TZ");
  // The value is copied because setenv may invalidate the string that getenv returned. Afterwards
  // the pointer serves only as a test for null, which tells a variable that was unset from one
  // that was empty.
  const std::string saved = old ? old : "";
  setenv("TZ", "<-03>3", 1);  // a fixed zone three hours west of UTC
  tzset();
  const qor::TTime now = qor::TTime::Now();
  std::string out;
  ASSERT_TRUE(qor::AppendRFC3339Nano(out, now));
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library picks up the restored zone here, before the expectations, so later tests in this
  // process see the zone they started with.
  tzset();
  EXPECT_EQ(now.offset, -3 * 3600);
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?-03:00)")))
      << out;
}

TEST(JsonWrite, YearOutsideRfc3339FailsTheWholeWrite) {
  VantaConnectionInfoType rec;
  // The last second that still has a four-digit year is 253402300799, so this value is the first
  // one out of range. A failed Write must leave the caller's buffer as it was, and Marshal, which
  // has no buffer to keep, reports the same failure with an empty string.
  rec.AgeOfData.unix_sec = 253402300800;  // 10000-01-01
  std::string buf = "kept";
  EXPECT_FALSE(qjson::Write(buf, rec));
  EXPECT_EQ(buf, "kept");
  EXPECT_EQ(qjson::Marshal(rec), "");
}

TEST(JsonWrite, ListsAndOptionalMembers) {
  QORDeviceScanType d;
  std::string j = qjson::Marshal(d);
  EXPECT_EQ(j.find("\"port\""), std::string::npos);
  EXPECT_EQ(j.find("\"R40817\""), std::string::npos);
  EXPECT_EQ(j.find("\"ports\""), std::string::npos);
  EXPECT_NE(j.find(R"("onvifdev":{"ip":"","url":"","name":""})"), std::string::npos);
  // A present optional holding 0 differs from an absent one: presence decides whether the key is
  // written, not the value. The fragment searched below also fixes the place of port between rtt
  // and onvif.
  d.Port = 0;
  d.Ports.emplace();  // empty: still left out
  j = qjson::Marshal(d);
  EXPECT_NE(j.find(R"("rtt":0,"port":0,"onvif":false)"), std::string::npos) << j;

  VantaClientConnectionInfoType c;
  EXPECT_NE(qjson::Marshal(c).find(R"("vpns":null)"), std::string::npos);
  // For this list both states are visible in the output: unset is null and present but empty is
  // [], while the device's ports list above has no key when unset.
  c.Vpns.emplace();
  EXPECT_NE(qjson::Marshal(c).find(R"("vpns":[])"), std::string::npos);

  TQORDeviceScanHost h;
  j = qjson::Marshal(h);
  for (const char* absent : {"anydesk", "teamviewer", "interfaces"})
    EXPECT_EQ(j.find(absent), std::string::npos) << absent;
}

TEST(JsonRead, WrongTypesLeaveOnlyThatMember) {
  VantaConnectionInfoType rec;
  // The member is given 55 first so that an ignored value can be told from one that was reset to
  // zero. Read still returns true: a value of the wrong type costs its own member and nothing
  // else.
  rec.Cliente.Mutable().Webserver_GID = 55;
  ASSERT_TRUE(
      qjson::Read(R"({"cliente":{"webserver_GID":"1294","id":9,"nome":"Loja <1>","pelto_GID":17,
      "vpns":[{"ipv4":"10.1.2.3","devid":"x","ip16":515}]},
      "conta":1.5,"versao":1e2,"time":99999999999999999999,"sqliteid":-4,
      "age_of_data":"not a time","detector":{"running":"yes"}})",
                  rec));
  EXPECT_EQ(rec.Cliente->Webserver_GID, 55);  // quoted number: unchanged
  EXPECT_EQ(rec.Cliente->Id, 9);
  EXPECT_EQ(rec.Cliente->Nome, "Loja <1>");
  EXPECT_EQ(rec.Cliente->Pelto_GID, 17);
  ASSERT_TRUE(rec.Cliente->Vpns.has_value());
  ASSERT_EQ(rec.Cliente->Vpns->size(), 1u);
  EXPECT_EQ((*rec.Cliente->Vpns)[0].Ipv4, "10.1.2.3");
  EXPECT_EQ((*rec.Cliente->Vpns)[0].Devid, 0);
  EXPECT_EQ((*rec.Cliente->Vpns)[0].Ip16, 515);
  // Integers are accepted in plain integer form alone: 1.5 has a fraction, 1e2 is refused although
  // it equals 100, and the twenty-digit time does not fit in 64 bits. All three members stay at 0,
  // while the valid -4 after them is still read.
  EXPECT_EQ(rec.Conta, 0);
  EXPECT_EQ(rec.Versao, 0);
  EXPECT_EQ(rec.Time, 0);
  EXPECT_EQ(rec.SqliteId, -4);
  EXPECT_TRUE(rec.AgeOfData.IsZero());
  EXPECT_FALSE(rec.Detector.Running);
}

TEST(JsonRead, KeysMatchExactlyThenWithoutCase) {
  TQORLicense l;
  ASSERT_TRUE(
      qjson::Read(R"({"CLIENTEID":5,"IdShowStr":"abc","unknown":{"deep":[1,2]},"ID":7})", l));
  EXPECT_EQ(l.ClienteId, 5);
  EXPECT_EQ(l.IdShowStr, "abc");
  EXPECT_EQ(l.DevId, 7);
  // "idshow" and "idShowStr" differ only by their tail: no confusion between them.
  ASSERT_TRUE(qjson::Read(R"({"idshow":3})", l));
  EXPECT_EQ(l.IdShow, 3);
  EXPECT_EQ(l.IdShowStr, "abc");
}

TEST(JsonRead, BrokenInputChangesNothing) {
  // The third text holds a complete conta member before it breaks off and the fifth has a stray
  // character after a complete object. In both, conta must still be 42, so no member may be stored
  // before the whole text has proved valid.
  for (const char* bad : {"", "{", "{\"conta\":1,", "nul", "{\"conta\":1}x", "[1,2", "\"str"}) {
    VantaConnectionInfoType rec;
    rec.Conta = 42;
    EXPECT_FALSE(qjson::Read(bad, rec)) << bad;
    EXPECT_EQ(rec.Conta, 42) << bad;
  }
  VantaConnectionInfoType rec;
  rec.Conta = 42;
  EXPECT_FALSE(qjson::Read("[1,2,3]", rec));  // JSON, but not an object
  EXPECT_EQ(rec.Conta, 42);
}

TEST(JsonRead, NullEmptiesListsAndOptionals) {
  QORDeviceScanType d;
  d.Port = 5;
  d.Ports = std::vector<TQORDeviceScanPort>{{"http", 80, 0}};
  // Null clears both optionals. For ip, a plain string, it has to be accepted without failing the
  // read.
  ASSERT_TRUE(qjson::Read(R"({"port":null,"ports":null,"ip":null})", d));
  EXPECT_FALSE(d.Port.has_value());
  EXPECT_FALSE(d.Ports.has_value());
  ASSERT_TRUE(qjson::Read(R"({"R40817":{"upgrade":true,"upgrade_status":"ok"},"rtt":250})", d));
  ASSERT_TRUE(d.R40817.has_value());
  EXPECT_TRUE(d.R40817->Upgrade);
  EXPECT_EQ(d.Time.count(), 250);
}

TEST(JsonRead, StrictReadReportsMismatches) {
  // json_fields pairs each key with a pointer to its member, and that is all a type needs here to
  // be readable. An unknown key such as b is no mismatch even for the strict read; a quoted number
  // for a is, and it leaves the 1 from the first read in place.
  struct Cfg {
    int64_t a = 0;
    static constexpr auto json_fields() { return std::make_tuple(qjson::F("a", &Cfg::a)); }
  } c;
  EXPECT_TRUE(qjson::ReadStrict(R"({"a":1,"b":"x"})", c));
  EXPECT_FALSE(qjson::ReadStrict(R"({"a":"1"})", c));
  EXPECT_EQ(c.a, 1);
}

// Gives the members non-default values so that one lost on the way shows up as a zero, an empty
// string or a false in the round-trip test. A member added to the record needs a value here as
// well, or that test's searches for defaults can find it.
VantaConnectionInfoType FullRecord() {
  VantaConnectionInfoType r;
  r.Server_clienteid = 1;
  r.Server_gid = "g";
  r.Server_id = 2;
  r.SqliteId = 3;
  r.Conta = 4;
  auto& c = r.Cliente.Mutable();
  // The times in this record use three different offsets, -03:00, UTC and +01:00, and fractions
  // that need all nine digits or end in zeros, so both offset and nanoseconds have to survive.
  c.TimeOfThisInfo = qor::TTime::FromUnixNano(1709647629123456789, -3 * 3600);
  c.Id = 10, c.Nome = "Cliente <&>", c.Host = "h", c.Server_type = "local";
  c.Updateserver_url = "u", c.Versao = "1.2", c.Vpn = "v", c.Webserver_GID = 11;
  c.WebserverUrl = "web.local", c.Webserver_port = 443, c.Database_acesso_GID = 12;
  c.Database_acesso_ip = "10.0.0.1", c.Database_acesso_name = "acesso",
  c.Database_acesso_port = 5432;
  c.Acesso_ip = "10.0.0.2", c.Acesso_GID = 13, c.Mirvo_GID = 14, c.Mirvo_ip = "10.0.0.3";
  c.Lusko_GID = 15, c.Lusko_server = "10.0.0.4", c.Tarsel_GID = 16, c.Tarsel_ip = "10.0.0.5";
  c.Database_tarsel_GID = 17, c.Database_tarsel_ip = "10.0.0.6", c.Database_tarsel_name = "tarsel";
  c.Database_tarsel_port = 5433, c.Pelto_GID = 18, c.Pelto_ip = "10.0.0.7",
  c.Pelto_ip_vpn = "10.9.0.7";
  c.Pelto_rtsp = 554;
  c.Vpns = std::vector<VantaClientVpnType>{{"10.1.0.0/16", "10.1.2.3", 20, 21, 515, 22, 23},
                                           {"10.2.0.0/16", "10.2.0.9", 24, 25, 9, 26, 27},
                                           {"10.3.0.0/16", "10.3.1.1", 28, 29, 257, 30, 31}};
  auto& u = r.CfgInUse;
  u.Data_Already_Loaded = true, u.ForceRetest = true;
  u.TimeOfThisInfo = qor::TTime::FromUnixNano(1709647000000000000, 0);
  // The client object is assigned to the snapshot after its own members and list are complete;
  // assigned earlier, the nested record would lack whatever was filled in later.
  u.Id = 10, u.Nome = "n", u.Versao = "1.2", u.Server_type = "local", u.Cliente = c;
  u.WebserverUrl = "10.0.0.9", u.Webserver_Ip = "10.0.0.9", u.Webserver_port = 443;
  u.Webserver_contest = 1, u.Webserver_via_proxy = true, u.Webserver_via_vpn = true;
  u.Webserver_test_time = 120, u.Database_acesso_ip = "a", u.Database_acesso_name = "b";
  u.Database_acesso_port = 1, u.Database_acesso_ip_ro = "c", u.Database_acesso_port_ro = 2;
  u.Acesso_ip = "d", u.Acesso_contest = 1, u.Acesso_via_proxy = true, u.Acesso_via_vpn = true;
  u.Mirvo = "e", u.Mirvo_contest = 1, u.Mirvo_via_proxy = true, u.Mirvo_via_vpn = true;
  u.Lusko_server = "f", u.Tarsel_ip = "g", u.Database_tarsel_ip = "h", u.Database_tarsel_name = "i";
  u.Database_tarsel_port = 3, u.Tarsel_contest = 1, u.Tarsel_via_proxy = true,
  u.Tarsel_via_vpn = true;
  u.Database_tarsel_ip_ro = "j", u.Database_tarsel_port_ro = 4, u.Pelto_ip = "k",
  u.Pelto_rtsp = 554;
  u.Pelto_contest = 1, u.Pelto_test_time = 99, u.Pelto_via_proxy = true, u.Pelto_via_vpn = true;
  r.Acesso_strconn = "s1", r.Acesso_strconn_ro = "s2", r.Tarsel_strconn = "s3";
  r.Tarsel_strconn_ro = "s4", r.Time = 5, r.Versao = 6;
  r.AgeOfData = qor::TTime::FromUnixNano(1709647629000000500, 3600);
  r.Detector.Running = true, r.Detector.GetInfoFromWebServerRunning = true;
  r.DebugInfo = "dbg";
  return r;
}

TEST(JsonRoundTrip, FullRecordKeepsEveryField) {
  const VantaConnectionInfoType r = FullRecord();
  const std::string first = qjson::Marshal(r);
  VantaConnectionInfoType back;
  ASSERT_TRUE(qjson::Read(first, back));
  // Comparing the two texts compares every member that is written without naming each one. The
  // checks that follow read a few values directly, since a member dropped by writer and reader
  // alike would leave the texts equal.
  EXPECT_EQ(qjson::Marshal(back), first);
  EXPECT_EQ(back.Cliente->Vpns->at(2).Ip16, 257);
  EXPECT_EQ(back.AgeOfData, r.AgeOfData);
  EXPECT_EQ(back.CfgInUse.Cliente->Nome, "Cliente <&>");
  // Nothing was left at its default: every value above differs from the zero value.
  EXPECT_EQ(first.find(":0,"), std::string::npos) << first;
  EXPECT_EQ(first.find(":\"\""), std::string::npos);
  EXPECT_EQ(first.find(":false"), std::string::npos);
}

TEST(JsonRoundTrip, DeviceResultWithDevices) {
  TQORDeviceScanResult res;
  res.Server_id = 1294;
  QORDeviceScanType d;
  d.Ip = "192.168.0.10", d.Mac = "AA:BB:CC:DD:EE:FF", d.Port = 50000;
  d.Dt = qor::TTime::FromUnixNano(1709647629000000000, -10800);
  // A list of objects inside a list of objects, so the reader has to build elements at two levels.
  // DevCount is set by hand to agree with the list.
  d.Ports = std::vector<TQORDeviceScanPort>{{"rtsp", 554, 0}};
  res.Devices = std::vector<QORDeviceScanType>{d};
  res.DevCount = 1;
  const std::string j = qjson::Marshal(res);
  TQORDeviceScanResult back;
  ASSERT_TRUE(qjson::Read(j, back));
  EXPECT_EQ(qjson::Marshal(back), j);
  EXPECT_EQ(back.Devices->at(0).Port, 50000);
}

}  // namespace
