// Settings file and command-line options: the commented example must describe the built-in
// defaults exactly, bad values are refused, and the option parser follows the single-dash
// conventions the suite's programs share.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "qorlibs/ini.h"
#include "vantad/cmdline.h"
#include "vantad/settings.h"

#ifndef VANTAD_SOURCE_DIR
// Used when the build gives no source directory: the paths are then relative, so the tests must
// run from the source root. It has to stay a string literal, because the tests join it to the rest
// of a path by literal concatenation.
#define VANTAD_SOURCE_DIR "."
#endif

namespace {

// Puts the text in a new file under /tmp and returns its path; the caller removes it with unlink.
// The checks are EXPECT and not ASSERT because the fatal form returns without a value, which a
// function returning a string cannot do.
std::string WriteTemp(const std::string& text) {
  // A writable array and not a pointer to a literal: mkstemp replaces the six X characters in
  // place, and the array then holds the name that is returned.
  char path[] = "/tmp/vantad-settings-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

// Compares field by field, so a setting takes part only once it is added to the chain below. List
// entries and database rows must also agree in order.
bool SameSettings(const TSettings& a, const TSettings& b) {
  // Copies the four fields of a row into a tuple, which brings its own comparison, so the row type
  // needs no operator== for this.
  auto rows = [](const TSettings& s) {
    std::vector<std::tuple<int64_t, std::string, std::string, int64_t>> out;
    for (const auto& r : s.nuvem_database) out.emplace_back(r.DevId, r.Label, r.Host, r.Port);
    return out;
  };
  return a.root == b.root && a.seal.key == b.seal.key && a.seal.marker == b.seal.marker &&
         a.seal.seed == b.seal.seed && a.seal.mask == b.seal.mask &&
         a.cloud_config_endpoints == b.cloud_config_endpoints &&
         a.webserver_proxy_hosts == b.webserver_proxy_hosts &&
         a.webserver_cloud_hosts == b.webserver_cloud_hosts &&
         a.pelto_proxy_hosts == b.pelto_proxy_hosts && a.cloud_machine_ids == b.cloud_machine_ids &&
         a.mac_vendors_download_url == b.mac_vendors_download_url &&
         a.zmq_endpoint == b.zmq_endpoint && a.dns_server == b.dns_server &&
         a.redis_address == b.redis_address && a.pprof_address == b.pprof_address &&
         a.log_check_seconds == b.log_check_seconds &&
         a.cloud_config_timeout_ms == b.cloud_config_timeout_ms &&
         a.max_reply_bytes == b.max_reply_bytes && a.tls_verify_cloud == b.tls_verify_cloud &&
         a.tls_ca_file == b.tls_ca_file && a.events_redis_channel == b.events_redis_channel &&
         a.events_zmq_bind == b.events_zmq_bind && a.events_queue_size == b.events_queue_size &&
         a.max_devices == b.max_devices && a.probe_host_connections == b.probe_host_connections &&
         a.probe_queue_timeout_ms == b.probe_queue_timeout_ms &&
         a.max_concurrent_refreshes == b.max_concurrent_refreshes &&
         a.refresh_age_ms == b.refresh_age_ms && a.refresh_retry_max_ms == b.refresh_retry_max_ms &&
         a.api_max_connections == b.api_max_connections &&
         a.api_header_timeout_ms == b.api_header_timeout_ms &&
         a.api_idle_timeout_ms == b.api_idle_timeout_ms &&
         a.api_request_timeout_ms == b.api_request_timeout_ms &&
         a.operator_max_connections == b.operator_max_connections &&
         a.api_max_connections_per_address == b.api_max_connections_per_address &&
         a.api_trusted_addresses == b.api_trusted_addresses &&
         a.operator_allowed_hosts == b.operator_allowed_hosts && rows(a) == rows(b);
}

TEST(Settings, ExampleFileStatesTheDefaults) {
  TSettings s = TSettings::Defaults();
  // A value that differs from the default makes the load prove itself. A missing file also loads
  // without error when it is not marked as named, and without this change the comparison below
  // would then pass with nothing read.
  s.root = "changed";
  std::string err;
  ASSERT_TRUE(LoadSettings(VANTAD_SOURCE_DIR "/etc/vantad.ini.example", s, &err)) << err;
  EXPECT_TRUE(SameSettings(s, TSettings::Defaults()));
  // Every key the agent reads is written out there with its default; the secret one (the
  // sealing key) only in a comment, so that no installation ships the example's value.
  const std::string example = VANTAD_SOURCE_DIR "/etc/vantad.ini.example";
  // The example is read a second time as plain ini, since the loaded settings cannot tell a key
  // written with its default from a key left out.
  const auto file = qor::ini::File::Load(example, qor::ini::Options{}, &err);
  ASSERT_TRUE(file) << err;
  std::ifstream in(example);
  // The extra parentheses around the first iterator keep the line from being parsed as the
  // declaration of a function.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto keys = SettingsKeys();
  // Guards the loop below: with an empty or badly shortened key list it would pass while checking
  // next to nothing.
  ASSERT_GT(keys.size(), 40u);
  for (const TSettingKey& k : keys) {
    SCOPED_TRACE(std::string(k.key));
    if (k.secret) {
      // A secret key must be absent as a live key yet present in the raw text as a comment,
      // spelled with one space after the hash sign and one before the equals sign.
      EXPECT_FALSE(file->Get("vantad", k.key));
      EXPECT_NE(text.find("# " + std::string(k.key) + " ="), std::string::npos);
      continue;
    }
    // Only the key's presence is checked here; its value is compared by name on the next line, so
    // a wrong default in the example is reported under the key being traced.
    EXPECT_TRUE(file->Get("vantad", k.key));
    EXPECT_TRUE(SameSetting(s, TSettings::Defaults(), k.key));
  }
  // An unknown name gives false even when an object is compared with itself, so a mistyped key
  // cannot pass for an equal setting.
  EXPECT_FALSE(SameSetting(s, s, "no_such_key"));
}

TEST(Settings, ExampleFileNamesOnlyKnownKeys) {
  TSettings s = TSettings::Defaults();
  std::string err;
  std::vector<std::string> notes;
  ASSERT_TRUE(LoadSettings(VANTAD_SOURCE_DIR "/etc/vantad.ini.example", s, &err, &notes)) << err;
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  // The final true marks the file as named, so etc/vantad.ini has to exist in the source tree. It
  // is loaded over the settings and notes left by the first load.
  ASSERT_TRUE(LoadSettings(VANTAD_SOURCE_DIR "/etc/vantad.ini", s, &err, &notes, true)) << err;
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  EXPECT_EQ(s.seal.key, TSettings::Defaults().seal.key);  // the installed file sets no key
}

// What a settings file can get wrong: names the agent does not know are reported with their
// line, the file (%F below) and the known key they probably meant, and do not stop it; a file
// named but missing, and values out of their range, do.
TEST(Settings, ProblemsTable) {
  // Notes are compared whole, in order and in number, while error_part need only occur somewhere
  // in the reason. Rows that do not load also state which notes they expect, here none.
  struct Case {
    const char* text;  // nullptr: the named file does not exist
    bool loads;
    std::vector<std::string> notes;
    const char* error_part;  // in the reason when it does not load
  } cases[] = {
      {"[vantad]\nroot = /tmp/r\n# typo below\n\n\n\nredis_adress = 127.0.0.1:6379\n",
       true,
       {"settings: unknown key redis_adress at line 7 of %F; did you mean redis_address?"},
       ""},
      {"stray = 1\n[vantad]\n[x]\nkey = 1\n[NUVEM_DATABASE]\n1294 = a, 127.0.0.1, 5401\n",
       true,
       {"settings: unknown key stray at line 1 of %F",
        "settings: unknown section [x] at line 3 of %F"},
       ""},
      {"[vantad]\nrefresh_age = 1000\nRedis_Adres = x\nzzzzzzzz = 1\n",
       true,
       {"settings: unknown key refresh_age at line 2 of %F; did you mean refresh_age_ms?",
        "settings: unknown key Redis_Adres at line 3 of %F; did you mean redis_address?",
        "settings: unknown key zzzzzzzz at line 4 of %F"},
       ""},
      {"redis_address = 127.0.0.1:6380\n[vantad]\n",
       true,
       {"settings: unknown key redis_address at line 1 of %F (the agent's keys go under "
        "[vantad])"},
       ""},
      {"[vantad]\nRedis_Address = 127.0.0.1:6380\n", true, {}, ""},
      {nullptr, false, {}, "does not exist"},
      {"[vantad]\nredis_address = 127.0.0.1:99999\n", false, {}, "redis_address"},
      {"[vantad]\noperator_address = 127.0.0.1:99999\n", false, {}, "operator_address"},
      {"[vantad]\npprof_address = localhost:0\n", false, {}, "pprof_address"},
      // The API's address has no port of its own (that is -port).
      {"[vantad]\napi_address = 127.0.0.1:9101\n", false, {}, "api_address"},
      {"[vantad]\napi_address = [::1]:9101\n", false, {}, "api_address"},
      {"[vantad]\napi_address = 127.0.0.2\n", true, {}, ""},
      {"[vantad]\napi_address = ::1\n", true, {}, ""},
      {"[vantad]\napi_address = [::1]\n", true, {}, ""},
      {"[vantad]\napi_address = localhost\n", true, {}, ""},
      {"[vantad]\ndns_server = 127.0.0.1:\n", false, {}, "dns_server"},
      {"[vantad]\nwebserver_proxy_hosts = a.test:8443, b.test:70000\n",
       false,
       {},
       "webserver_proxy_hosts"},
      {"[nuvem_database]\n1294 = a, 127.0.0.1, 0\n", false, {}, "[nuvem_database] 1294"},
      {"[vantad]\narp_pause_ms = -1\n", false, {}, "arp_pause_ms"},
      {"[vantad]\nicmp_wait_ms = -5\n", false, {}, "icmp_wait_ms"},
      {"[vantad]\ncloud_config_timeout_ms = 0\n", false, {}, "cloud_config_timeout_ms"},
      {"[vantad]\nmax_reply_bytes = 0\n", false, {}, "max_reply_bytes"},
      {"[vantad]\nlog_check_seconds = 0\n", false, {}, "log_check_seconds"},
      {"[vantad]\napi_trusted_addresses = 10.0.0.5, lb.site.example\n",
       false,
       {},
       "api_trusted_addresses: not an IPv4 or IPv6 address: lb.site.example"},
      {"[vantad]\napi_trusted_addresses = 10.0.0.5, fd00::7\noperator_allowed_hosts = ops.site\n",
       true,
       {},
       ""},
      {"[vantad]\napi_max_connections_per_address = 0\n",
       false,
       {},
       "api_max_connections_per_address"},
      {"[vantad]\napi_request_timeout_ms = 0\n", false, {}, "api_request_timeout_ms"},
      {"[vantad]\nrefresh_age_ms = 0\n", false, {}, "refresh_age_ms"},
      {"[vantad]\nrefresh_age_ms = 99999999999999\n",
       false,
       {},
       "refresh_age_ms: not a number from 1 to 31622400000"},
      {"[vantad]\nrefresh_retry_max_ms = -1\n", false, {}, "refresh_retry_max_ms"},
      {"[vantad]\nrefresh_age_ms = 1\nrefresh_retry_max_ms = 0\n", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(missing file)");
    const std::string path = c.text ? WriteTemp(c.text) : "/nonexistent/named.ini";
    // Each row starts from the defaults, so a value accepted in one row cannot affect the next.
    TSettings s = TSettings::Defaults();
    std::string err;
    std::vector<std::string> notes;
    EXPECT_EQ(LoadSettings(path, s, &err, &notes, true), c.loads) << err;
    // The file can go before the comparisons: from here on only the text of its path is used.
    if (c.text) unlink(path.c_str());
    std::vector<std::string> want;
    // The temporary path is known only now, so it is put in for %F on a copy of the note. Each
    // expected note must contain %F, because replace throws when find returns npos; only the first
    // one is replaced.
    for (std::string n : c.notes) want.push_back(n.replace(n.find("%F"), 2, path));
    EXPECT_EQ(notes, want);
    if (!c.loads) {
      EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
    }
  }
  // The default path missing is no error: the built-in defaults apply.
  TSettings s = TSettings::Defaults();
  // The same kind of missing path that fails as a named file is accepted with false as the last
  // argument. The null pointers show that the reason and the notes can both be left out here.
  EXPECT_TRUE(LoadSettings("/nonexistent/vantad.ini", s, nullptr, nullptr, false));
}

TEST(Settings, MissingFileKeepsDefaults) {
  TSettings s = TSettings::Defaults();
  // With the last two arguments left out, a missing file is accepted just as with an explicit
  // false.
  EXPECT_TRUE(LoadSettings("/nonexistent/vantad.ini", s, nullptr));
  EXPECT_TRUE(SameSettings(s, TSettings::Defaults()));
}

TEST(Settings, ValuesListsAndRows) {
  // The input carries its edge cases on purpose: uneven blanks around list and row separators, a
  // comment between keys, a hexadecimal number and a zero.
  const std::string path = WriteTemp(
      "[vantad]\n"
      "# a comment\n"
      "root = /tmp/r\n"
      "webserver_proxy_hosts =  a.test:8443 ,b.test  \n"
      "seal_seed = 0x0102\n"
      "refresh_age_ms = 5000\n"
      "refresh_retry_max_ms = 0\n"
      "[nuvem_database]\n"
      "11067 = cloud-x , 127.0.0.2 , 5402\n");
  TSettings s = TSettings::Defaults();
  std::string err;
  ASSERT_TRUE(LoadSettings(path, s, &err)) << err;
  unlink(path.c_str());
  EXPECT_EQ(s.root, "/tmp/r");
  // Blanks around the comma and at the end of the line are dropped, and a port stays part of its
  // entry's text.
  EXPECT_EQ(s.webserver_proxy_hosts, (std::vector<std::string>{"a.test:8443", "b.test"}));
  // The 0x prefix is honoured: 0x0102 is 258, not an error and not 102.
  EXPECT_EQ(s.seal.seed, 0x0102);
  ASSERT_EQ(s.nuvem_database.size(), 1u);  // the section replaces the built-in rows
  EXPECT_EQ(s.nuvem_database[0].DevId, 11067);
  EXPECT_EQ(s.nuvem_database[0].Label, "cloud-x");
  EXPECT_EQ(s.nuvem_database[0].Host, "127.0.0.2");
  EXPECT_EQ(s.nuvem_database[0].Port, 5402);
  // A key the file does not mention keeps the value the settings had before the load.
  EXPECT_EQ(s.cloud_machine_ids, TSettings::Defaults().cloud_machine_ids);
  // What the detection is handed of them.
  EXPECT_EQ(s.Detect().refresh_age, std::chrono::milliseconds(5000));
  // Zero is a value of its own and is passed on as 0 ms; it does not fall back to the default of
  // 60000 ms checked below.
  EXPECT_EQ(s.Detect().refresh_retry_max, std::chrono::milliseconds(0));
  EXPECT_EQ(TSettings::Defaults().Detect().refresh_age, std::chrono::milliseconds(120000));
  EXPECT_EQ(TSettings::Defaults().Detect().refresh_retry_max, std::chrono::milliseconds(60000));
}

TEST(Settings, RefusesUnusableValues) {
  // The two sealing keys have 15 and 17 characters, one either side of 16, and 0x10000 is 65536,
  // one more than 16 bits hold. The others are a word in a list of numbers, a row without host and
  // port, and a section header that is never closed.
  for (const char* text :
       {"[vantad]\nseal_key = K7Q2M9X4T1B8W5Z\n", "[vantad]\nseal_key = K7Q2M9X4T1B8W5Z33\n",
        "[vantad]\nseal_seed = 0x10000\n", "[vantad]\ncloud_machine_ids = 1, two\n",
        "[nuvem_database]\n1294 = only-a-label\n", "[vantad\nroot=/x\n"}) {
    const std::string path = WriteTemp(text);
    TSettings s = TSettings::Defaults();
    std::string err;
    EXPECT_FALSE(LoadSettings(path, s, &err)) << text;
    // Refusing is not enough: the caller must also get a reason to show.
    EXPECT_FALSE(err.empty()) << text;
    unlink(path.c_str());
  }
}

// One command line and what it should give. The port, flag and rest are compared only when the
// result is kOk; in the error and help rows they are fillers.
struct ParseCase {
  std::vector<std::string> words;
  TFlagSet::Result result;
  int64_t port;
  bool flag;
  std::vector<std::string> rest;
};

TEST(CommandLine, SingleDashConventions) {
  // Options end at the first plain word or after a double dash. In -flag=false eth0 -port 1 the
  // word eth0 ends them, so the port stays 9101 and all three words are left over. A switch does
  // not take the next word as its value, so -flag -port 1 sets both. 0x2454 is 9300 in
  // hexadecimal.
  const ParseCase cases[] = {
      {{}, TFlagSet::Result::kOk, 9101, false, {}},
      {{"-port", "9300"}, TFlagSet::Result::kOk, 9300, false, {}},
      {{"-port=9300"}, TFlagSet::Result::kOk, 9300, false, {}},
      {{"--port", "0x2454"}, TFlagSet::Result::kOk, 9300, false, {}},
      {{"-flag", "-port", "1"}, TFlagSet::Result::kOk, 1, true, {}},
      {{"-flag=false", "eth0", "-port", "1"},
       TFlagSet::Result::kOk,
       9101,
       false,
       {"eth0", "-port", "1"}},
      {{"--", "-port", "1"}, TFlagSet::Result::kOk, 9101, false, {"-port", "1"}},
      {{"-log_max_size", "50", "eth1"}, TFlagSet::Result::kOk, 9101, false, {"eth1"}},
      {{"-nope"}, TFlagSet::Result::kError, 9101, false, {}},
      {{"-port"}, TFlagSet::Result::kError, 9101, false, {}},
      {{"-port", "abc"}, TFlagSet::Result::kError, 9101, false, {}},
      {{"-flag=maybe"}, TFlagSet::Result::kError, 9101, false, {}},
      {{"-h"}, TFlagSet::Result::kHelp, 9101, false, {}},
      {{"-help"}, TFlagSet::Result::kHelp, 9101, false, {}},
  };
  for (const auto& c : cases) {
    // A new set for each row, since parsed values are read back from the set and registering a
    // name twice throws.
    TFlagSet f("vantad");
    f.Int("port", 9101, "webserver port");
    f.Bool("flag", false, "a switch");
    // Registered so that -log_max_size 50 eth1 parses: the option takes 50 and eth1 is left over.
    // An unregistered name is an error, as the -nope row shows.
    f.Int("log_max_size", 0, "ignored");
    EXPECT_EQ(f.Parse(c.words), c.result) << ::testing::PrintToString(c.words);
    if (c.result != TFlagSet::Result::kOk) continue;
    EXPECT_EQ(f.GetInt("port"), c.port) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f.GetBool("flag"), c.flag);
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

TEST(CommandLine, ValuesOutsideTheirRangeAreMalformed) {
  // Both ends of the range are allowed: 1 and 65535 pass, while 0, 70000 and -1 are errors and are
  // not clamped to the nearest limit.
  for (const auto& [word, result] :
       std::vector<std::pair<std::string, TFlagSet::Result>>{{"1", TFlagSet::Result::kOk},
                                                             {"65535", TFlagSet::Result::kOk},
                                                             {"0", TFlagSet::Result::kError},
                                                             {"70000", TFlagSet::Result::kError},
                                                             {"-1", TFlagSet::Result::kError}}) {
    TFlagSet f("vantad");
    f.Int("port", 9101, "webserver port", 1, 65535);
    EXPECT_EQ(f.Parse({"-port", word}), result) << word;
  }
}

TEST(CommandLine, UsageListsEveryOptionWithDefaults) {
  TFlagSet f("vantad");
  f.Int("port", 9101, "webserver port");
  f.Int("debug", 0, "-debug 1 = modo debug");
  // The expected text lists debug before port although port was registered first. A default of 0
  // is left out, while 9101 is shown in parentheses.
  EXPECT_EQ(f.Usage(),
            "Usage of vantad:\n"
            "  -debug int\n"
            "    \t-debug 1 = modo debug\n"
            "  -port int\n"
            "    \twebserver port (default 9101)\n");
  // A second registration of a name throws and does not quietly replace the first.
  EXPECT_THROW(f.Int("port", 1, "again"), std::logic_error);
}

// The manual page an operator reads: both listeners with their routes, the diagnostic mode,
// the settings' environment, and the files as the operator types them (no doubled slash).
TEST(Words, ManualPageCoversListenersRoutesAndFiles) {
  std::ifstream in(std::string(VANTAD_SOURCE_DIR) + "/packaging/vantad.8");
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A page that cannot be opened reads as an empty string; stopping here reports that once, not as
  // a failure for every word below.
  ASSERT_FALSE(page.empty());
  // The search runs over the page's source, not its rendered form, where a hyphen is written as a
  // backslash and a hyphen. The doubled backslash in these literals stands for that single one.
  for (const char* word : {"operator_address",
                           "/healthz",
                           "/readyz",
                           "/metrics",
                           "/clients",
                           "/status.json",
                           "POST /scan",
                           "/events",
                           "operator_allowed_hosts",
                           "/zebdevs/DevicesConInfo.QORT",
                           "/zebdevs/DevicesConInfos.QORT",
                           "/zebdevs/DevicesFound.QORT",
                           "/zebdevs/RefreshScan.QORT",
                           "Nuvem1DbRo.QORT",
                           "Nuvem2DbRo.QORT",
                           "vantad\\-teste",
                           "VANTAD_SETTINGS",
                           "\\-\\-version",
                           "\\-teste\\-pcap",
                           "did you mean redis_address?",
                           "/var/qort/log/QORT\\-vantad\\-console.log",
                           "/var/qort/.data/vantad.db"})
    EXPECT_NE(page.find(word), std::string::npos) << word;
  // Every double slash in the source counts, including the one in a web address. The message,
  // built only on failure, shows 80 characters starting 40 before the first match.
  EXPECT_EQ(page.find("//"), std::string::npos) << page.substr(page.find("//") - 40, 80);
}

}  // namespace
