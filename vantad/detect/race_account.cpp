// The races' accounts: how a probe's failure is named, the per-race log, the packed per-client
// store and the JSON an operator reads.
//
// Packing: a client's account is one byte string. It starts with the table of the addresses
// its races probed (each once, with its kind: IPv4 literals as 4 or 6 bytes, other texts through
// a small process-wide pool of the texts that repeat, such as relay hosts and error reasons),
// then the refresh, then each race as its candidates: a byte of result and flags, the address's
// place in the table, start and duration as variable-length integers (a start is left out when
// the candidate began as the one before it ended, as in a VPN walk). Changing an account unpacks
// it, changes it and packs it again: a few dozen rows, once per race.
#include "vantad/detect/race_account.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "qorlibs/vtime.h"
#include "vantad/detect/detect_metrics.h"
#include "vantad/net/probe_engine.h"

namespace raceacct {

const char* ServerName(Server s) {
  switch (s) {
    case Server::kWeb:
      return "web";
    case Server::kVideo:
      return "video";
    case Server::kCloud:
      return "cloud";
  }
  return "";
}

// The table is indexed by the enum's number, so its order must follow the enum. The packed address
// entries also keep the kind as a number, in the six bits above the two-bit form.
const char* KindName(Kind k) {
  static constexpr const char* kNames[] = {"own", "detected", "configured",
                                           "vpn", "relay",    "cloud"};
  return kNames[static_cast<size_t>(k)];
}

// Indexed by the enum's number, like KindName. A packed row keeps the result in four bits, so
// there is room for sixteen results at most; "ok" is 0.
const char* ResultName(Result r) {
  static constexpr const char* kNames[] = {
      "ok",  "wrong_client", "refused", "timeout", "queue_timeout",
      "tls", "http_status",  "error",   "skipped", "not_started"};
  return kNames[static_cast<size_t>(r)];
}

const char* WhyName(Why w) {
  static constexpr const char* kNames[] = {"", "first_pass", "decision_order", "second_probe"};
  return kNames[static_cast<size_t>(w)];
}

namespace {

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// `Get "URL": reason` -> reason: the address is in the row already.
std::string Reason(const std::string& error) {
  // Cuts at the first quote, colon and space, and skips just those three characters. An error
  // without that mark is returned whole.
  const size_t at = error.find("\": ");
  return at == std::string::npos ? error : error.substr(at + 3);
}

int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t UnixMsOf(const vclock::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Wall().time_since_epoch())
      .count();
}

}  // namespace

// Sorts a failed request by its flags first and then by fragments of its error text. The first
// match wins, so the order of the tests matters: a queue timeout that is also marked timed_out
// stays a queue timeout, and a timeout whose text mentions TLS stays a timeout. It never returns
// kOk, so callers must know already that the request failed.
TProbeNote FailedRequest(const probe::Result& r) {
  TProbeNote n;
  n.detail = Reason(r.error);
  if (r.bad_url) {
    n.result = Result::kError;
  } else if (r.queue_timeout || Contains(r.error, "waiting for its turn") ||
             Contains(r.error, "no turn within")) {
    // Timed out in the engine's queue before a connection was even tried.
    n.result = Result::kQueueTimeout;
  } else if (r.timed_out) {
    n.result = Result::kTimeout;
  } else if (Contains(r.error, "Couldn't connect") || Contains(r.error, "onnection refused")) {
    n.result = Result::kRefused;
  } else if (Contains(r.error, "SSL") || Contains(r.error, "TLS") ||
             Contains(r.error, "certificate")) {
    n.result = Result::kTls;
  } else {
    n.result = Result::kError;
  }
  return n;
}

// A finish time of 0 means the refresh is still going, whatever the flags say. Once it has
// finished, acceptance by one endpoint outweighs the errors of others, and "fetch_failed" is left
// for the case where no endpoint answered at all.
const char* RefreshState(const TRefresh& r) {
  if (r.finished_ms == 0) return "running";
  if (r.accepted) return "ok";
  return r.answered ? "not_accepted" : "fetch_failed";
}

// ---- JSON ----

namespace {

namespace json = boost::json;

// Zero stands for "has not happened" and becomes null. Other times are printed with the local
// offset in force at that instant rather than now, so a time from before a clock change keeps its
// own offset.
json::value Time(int64_t unix_ms) {
  if (unix_ms == 0) return nullptr;
  const int64_t sec = unix_ms / 1000;
  std::string s;
  qor::AppendRFC3339Nano(s, qor::TTime::FromUnixNano(unix_ms * 1000000, qor::LocalOffsetAt(sec)));
  return json::string(s);
}

json::object RaceJson(const TRace& r) {
  json::array cands;
  cands.reserve(r.candidates.size() + 1);
  // Runs one step past the last candidate, because the entry for the VPNs not shown belongs before
  // row vpn_end, and that may be the end of the list. With 3 candidates and vpn_end 3 it is added
  // at i = 3, just before the break.
  for (size_t i = 0; i <= r.candidates.size(); ++i) {
    if (i == r.vpn_end && r.vpn_more > 0) {
      json::object more;
      more["kind"] = "vpn";
      more["more"] = r.vpn_more;
      cands.emplace_back(std::move(more));
    }
    if (i == r.candidates.size()) break;
    const TCandidate& c = r.candidates[i];
    json::object o;
    o["kind"] = KindName(c.kind);
    o["address"] = c.address;
    o["start_ms"] = c.start_ms;
    o["result"] = ResultName(c.result);
    o["duration_ms"] = c.duration_ms;
    // An explanation is worked out only for rows that never started and have no detail of their
    // own. It is not stored in the account.
    o["detail"] =
        c.result == Result::kNotStarted && c.detail.empty() ? NotStartedWhy(r, i) : c.detail;
    o["planned_start_ms"] =
        c.planned_ms == kAfterPrevious ? json::value(nullptr) : json::value(c.planned_ms);
    o["running_at_decision"] = c.running_at_decision;
    cands.emplace_back(std::move(o));
  }
  json::object o;
  o["started"] = Time(r.started_ms);
  o["decided"] = Time(r.decided_ms);
  o["decided_after_ms"] =
      r.decided_after_ms < 0 ? json::value(nullptr) : json::value(r.decided_after_ms);
  o["candidates"] = std::move(cands);
  // The winner is an index into the candidates. Anything out of range, such as -1 for no winner,
  // becomes null.
  if (r.winner >= 0 && static_cast<size_t>(r.winner) < r.candidates.size()) {
    json::object w;
    w["kind"] = KindName(r.candidates[static_cast<size_t>(r.winner)].kind);
    w["address"] = r.candidates[static_cast<size_t>(r.winner)].address;
    o["winner"] = std::move(w);
  } else {
    o["winner"] = nullptr;
  }
  o["why"] = r.why == Why::kNone ? json::value(nullptr) : json::value(WhyName(r.why));
  return o;
}

}  // namespace

// Names the first candidate that passed as the reason a row was never tried, at its start plus its
// duration: one that began at 120 ms and took 80 gives "passed at 200 ms". Without a first pass it
// falls back to the moment of the decision. The result is empty for a row that did start, a row
// out of range, or a race with neither a pass nor a decision.
std::string NotStartedWhy(const TRace& race, size_t row) {
  if (row >= race.candidates.size() || race.candidates[row].result != Result::kNotStarted)
    return {};
  if (race.first_pass >= 0 && static_cast<size_t>(race.first_pass) < race.candidates.size()) {
    const TCandidate& p = race.candidates[static_cast<size_t>(race.first_pass)];
    return std::string("not needed: ") + KindName(p.kind) + " " + p.address + " passed at " +
           std::to_string(p.start_ms + p.duration_ms) + " ms";
  }
  if (race.decided_after_ms >= 0)
    return "not needed: the race was decided at " + std::to_string(race.decided_after_ms) + " ms";
  return {};
}

// A missing refresh is written as an explicit null, while a server without a race is simply left
// out of "races".
std::string AccountJson(const TAccount& a) {
  json::object o;
  o["clienteid"] = a.clienteid;
  if (a.refresh) {
    json::object r;
    r["started"] = Time(a.refresh->started_ms);
    r["finished"] = Time(a.refresh->finished_ms);
    r["endpoint"] = a.refresh->endpoint;
    json::array errors;
    for (const auto& e : a.refresh->errors) errors.emplace_back(json::string(e));
    r["errors"] = std::move(errors);
    r["accepted"] = a.refresh->accepted;
    o["refresh"] = std::move(r);
  } else {
    o["refresh"] = nullptr;
  }
  json::object races;
  for (int s = 0; s < kServers; ++s)
    if (a.races[s]) races[ServerName(static_cast<Server>(s))] = RaceJson(*a.races[s]);
  o["races"] = std::move(races);
  return json::serialize(o);
}

// ---- packing ----

namespace {

// Texts that repeat across clients (relay and cloud hosts, error reasons) are kept once. The
// pool is bounded; past it, texts go into the accounts themselves.
class TPool {
 public:
  // With 4096 texts the largest tagged position is 4095 * 4 + 1 = 16381, which still fits the 14
  // bits of a two-byte integer.
  static constexpr size_t kMax = 4096;
  // Position of `s`, adding it while there is room; -1 when it has to go inline.
  int64_t Find(const std::string& s) {
    auto it = index_.find(s);
    if (it != index_.end()) return it->second;
    if (texts_.size() >= kMax) return -1;
    texts_.push_back(s);
    index_.emplace(s, static_cast<uint32_t>(texts_.size() - 1));
    return static_cast<int64_t>(texts_.size() - 1);
  }
  const std::string& At(size_t i) const { return texts_.at(i); }

 private:
  std::vector<std::string> texts_;
  std::unordered_map<std::string, uint32_t> index_;
};

// Writes seven bits a byte, the lowest first, with the high bit set while more follow. 300 becomes
// the bytes 0xAC 0x02; values below 128 take one byte.
void PutVar(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A negative number cast to unsigned would take ten bytes, so it is stored as 0 and reads back as
// 0.
uint64_t Clamp(int64_t v) {
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// Knows only where it stands, not where the blob ends. Each read must therefore match a write of
// Pack in order and kind; change the two sides together.
struct TReader {
  const uint8_t* p;
  uint64_t Var() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t b = *p++;
      v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
  }
  uint8_t Byte() { return *p++; }
};

// Pack and Unpack are mirror images and share prev_ipv4_, the address that the next one is coded
// against. Both reset it before the address table, because Change runs Unpack and then Pack on the
// same codec. Without the reset Pack would code its first address as a difference from one the
// next reader has not seen.
class TCodec {
 public:
  explicit TCodec(TPool& pool) : pool_(pool) {}

  std::string Pack(const TAccount& a) {
    // The address table: every (kind, address) of the races, once.
    std::vector<std::pair<Kind, const std::string*>> addrs;
    // For each server, the table position of each of its candidates in row order. The table itself
    // holds pointers into the account, which must stay unchanged until packing ends. An address
    // used under two kinds gets two entries.
    std::vector<std::vector<uint32_t>> refs(kServers);
    for (int s = 0; s < kServers; ++s) {
      if (!a.races[s]) continue;
      for (const TCandidate& c : a.races[s]->candidates) {
        uint32_t at = 0;
        while (at < addrs.size() && !(addrs[at].first == c.kind && *addrs[at].second == c.address))
          ++at;
        if (at == addrs.size()) addrs.emplace_back(c.kind, &c.address);
        refs[s].push_back(at);
      }
    }
    std::string out;
    PutVar(out, addrs.size());
    prev_ipv4_.reset();
    for (const auto& [kind, addr] : addrs) PutAddress(out, kind, *addr);
    // Times as offsets from the earliest of them.
    int64_t base = INT64_MAX;
    if (a.refresh) base = a.refresh->started_ms;
    for (int s = 0; s < kServers; ++s)
      if (a.races[s]) base = std::min(base, a.races[s]->started_ms);
    if (base == INT64_MAX || base < 0) base = 0;
    PutVar(out, static_cast<uint64_t>(base));
    // Bit 0 marks a refresh and bit s + 1 the race of server s, so one byte has room for seven
    // servers.
    uint8_t present = a.refresh ? 1 : 0;
    for (int s = 0; s < kServers; ++s)
      if (a.races[s]) present |= static_cast<uint8_t>(2u << s);
    out.push_back(static_cast<char>(present));
    if (a.refresh) {
      const TRefresh& r = *a.refresh;
      // A separate bit says whether the refresh has finished, so one that ended in the millisecond
      // it began is not mistaken for one still running.
      out.push_back(static_cast<char>((r.finished_ms != 0 ? 1 : 0) | (r.accepted ? 2 : 0) |
                                      (r.answered ? 4 : 0)));
      PutVar(out, Clamp(r.started_ms - base));
      if (r.finished_ms != 0) PutVar(out, Clamp(r.finished_ms - r.started_ms));
      PutText(out, r.endpoint);
      PutVar(out, r.errors.size());
      for (const auto& e : r.errors) PutText(out, e);
    }
    for (int s = 0; s < kServers; ++s) {
      if (!a.races[s]) continue;
      const TRace& r = *a.races[s];
      PutVar(out, Clamp(r.started_ms - base));
      // Fields that may be unset are shifted by one so that 0 can mean "none". A race decided 250
      // ms after its start stores 251, and an undecided one stores 0; the winner and the first
      // pass turn -1 into 0 and row 0 into 1.
      PutVar(out, r.decided_ms == 0 ? 0 : Clamp(r.decided_ms - r.started_ms) + 1);
      PutVar(out, static_cast<uint64_t>(r.winner + 1));
      PutVar(out, static_cast<uint64_t>(r.first_pass + 1));
      PutVar(out, static_cast<uint64_t>(std::max<int64_t>(r.decided_after_ms, -1) + 1));
      out.push_back(static_cast<char>(r.why));
      PutVar(out, r.vpn_more);
      PutVar(out, r.vpn_end);
      PutVar(out, r.candidates.size());
      int64_t end = 0;        // where the row before ended
      // All bits set, so last + 1 wraps to 0 and a first row that uses the table's first address
      // needs no position.
      uint64_t last = ~0ull;  // the address of the row before
      for (size_t i = 0; i < r.candidates.size(); ++i) {
        const TCandidate& c = r.candidates[i];
        // Since end begins at 0, a first row that starts at 0 counts as contiguous too. This only
        // saves space: start and duration are each rounded down to milliseconds, so a row may
        // begin a millisecond after the computed end, and its start is then written out.
        const bool contiguous = c.start_ms == end;
        const bool detail = !c.detail.empty();
        const bool next = refs[s][i] == last + 1;  // rows mostly follow the table's order
        // Rows that started at once and were not running at the decision (most of them) need
        // no byte of extras.
        const bool extras = c.planned_ms != 0 || c.running_at_decision;
        // The low four bits are the result, the upper four say which fields follow. A row that
        // passed after 85 ms, began at 0, used the first address and has no detail or extras is
        // just two bytes: 0x50 and 85. For rows without extras Unpack leaves planned_ms and
        // running_at_decision at TCandidate's defaults, which must therefore be 0 and false.
        out.push_back(static_cast<char>(static_cast<uint8_t>(c.result) | (contiguous ? 0x10 : 0) |
                                        (detail ? 0x20 : 0) | (next ? 0x40 : 0) |
                                        (extras ? 0x80 : 0)));
        if (extras) {
          // kAfterPrevious gets a bit of its own and no number, since Clamp could not be relied on
          // to carry a marker value.
          const bool after = c.planned_ms == kAfterPrevious;
          out.push_back(static_cast<char>((c.running_at_decision ? 1 : 0) | (after ? 2 : 0)));
          if (!after) PutVar(out, Clamp(c.planned_ms));
        }
        if (!next) PutVar(out, refs[s][i]);
        last = refs[s][i];
        if (!contiguous) PutVar(out, Clamp(c.start_ms));
        PutVar(out, Clamp(c.duration_ms));
        if (detail) PutText(out, c.detail);
        end = c.start_ms + c.duration_ms;
      }
    }
    return out;
  }

  // Reads the fields in the very order Pack wrote them. The client's id is not in the blob, so the
  // caller supplies it. The account returned has its own copies of all texts and does not depend
  // on the blob or the pool afterwards.
  TAccount Unpack(int64_t clienteid, const uint8_t* blob) {
    TAccount a;
    a.clienteid = clienteid;
    TReader in{blob};
    std::vector<std::pair<Kind, std::string>> addrs(in.Var());
    prev_ipv4_.reset();
    for (auto& [kind, addr] : addrs) GetAddress(in, kind, addr);
    const int64_t base = static_cast<int64_t>(in.Var());
    const uint8_t present = in.Byte();
    if (present & 1) {
      TRefresh r;
      const uint8_t f = in.Byte();
      r.accepted = f & 2;
      r.answered = f & 4;
      r.started_ms = base + static_cast<int64_t>(in.Var());
      if (f & 1) r.finished_ms = r.started_ms + static_cast<int64_t>(in.Var());
      r.endpoint = GetText(in);
      r.errors.resize(in.Var());
      for (auto& e : r.errors) e = GetText(in);
      a.refresh = std::move(r);
    }
    for (int s = 0; s < kServers; ++s) {
      if (!(present & (2u << s))) continue;
      TRace r;
      r.started_ms = base + static_cast<int64_t>(in.Var());
      const uint64_t decided = in.Var();
      r.decided_ms = decided == 0 ? 0 : r.started_ms + static_cast<int64_t>(decided - 1);
      r.winner = static_cast<int>(in.Var()) - 1;
      r.first_pass = static_cast<int>(in.Var()) - 1;
      r.decided_after_ms = static_cast<int64_t>(in.Var()) - 1;
      r.why = static_cast<Why>(in.Byte());
      r.vpn_more = in.Var();
      r.vpn_end = in.Var();
      r.candidates.resize(in.Var());
      int64_t end = 0;
      uint64_t last = ~0ull;
      for (TCandidate& c : r.candidates) {
        const uint8_t head = in.Byte();
        c.result = static_cast<Result>(head & 0x0F);
        if (head & 0x80) {
          const uint8_t x = in.Byte();
          c.running_at_decision = x & 1;
          c.planned_ms = (x & 2) ? kAfterPrevious : static_cast<int64_t>(in.Var());
        }
        // Must run for each row, in order, because the next row may be coded as the position after
        // this one. At the first row last + 1 wraps to 0, as in Pack.
        last = (head & 0x40) ? last + 1 : in.Var();
        const auto& [kind, addr] = addrs.at(last);
        c.kind = kind;
        c.address = addr;
        c.start_ms = (head & 0x10) ? end : static_cast<int64_t>(in.Var());
        c.duration_ms = static_cast<int64_t>(in.Var());
        if (head & 0x20) c.detail = GetText(in);
        end = c.start_ms + c.duration_ms;
      }
      a.races[s] = std::move(r);
    }
    return a;
  }

 private:
  // A text, by its two low bits: 1, a pool position; 2, a decimal number without leading
  // zeros (client ids, HTTP statuses), kept as the number; 0, the length, then the bytes.
  void PutText(std::string& out, const std::string& s) {
    // Only digits that std::to_string gives back exactly may be stored as a number, so "007" is
    // kept as text. Fewer than 16 digits leaves room for the factor of four. "404" becomes 404 * 4
    // + 2 = 1618, two bytes.
    if (!s.empty() && s.size() < 16 && (s == "0" || s[0] != '0') &&
        s.find_first_not_of("0123456789") == std::string::npos) {
      PutVar(out, std::stoull(s) * 4 + 2);
      return;
    }
    // An empty text never enters the pool; it is written as length 0, a single byte.
    const int64_t at = s.empty() ? -1 : pool_.Find(s);
    if (at >= 0) {
      PutVar(out, static_cast<uint64_t>(at) * 4 + 1);
    } else {
      PutVar(out, s.size() * 4);
      out += s;
    }
  }
  std::string GetText(TReader& in) {
    const uint64_t v = in.Var();
    if ((v & 3) == 1) return pool_.At(v / 4);
    if ((v & 3) == 2) return std::to_string(v / 4);
    std::string s(reinterpret_cast<const char*>(in.p), v / 4);
    in.p += v / 4;
    return s;
  }
  // The IPv4 entry before, for the next one's difference: a client's VPN addresses differ
  // from each other in a byte or two.
  struct TIpv4 {
    uint8_t b[4];
    bool has_port;
    unsigned port;
  };
  std::optional<TIpv4> prev_ipv4_;

  // Kind in the high bits; 0: IPv4, 1: IPv4 and port, 2: text, 3: IPv4 as the IPv4 entry
  // before with a mask byte (bits 0-3: the address bytes that follow; bit 4: a port follows,
  // bit 5: no port) and the bytes that differ.
  void PutAddress(std::string& out, Kind kind, const std::string& addr) {
    const size_t colon = addr.find(':');
    const std::string host = addr.substr(0, colon);
    in_addr a4{};
    char back[INET_ADDRSTRLEN];
    unsigned port = 0;
    // The reader rebuilds the text with inet_ntop, so an address counts as IPv4 only when it
    // prints back exactly as it was given. Everything else, IPv6 and host names included, is kept
    // as text.
    bool ipv4 = inet_pton(AF_INET, host.c_str(), &a4) == 1 &&
                inet_ntop(AF_INET, &a4, back, sizeof back) != nullptr && host == back;
    if (ipv4 && colon != std::string::npos) {
      const std::string p = addr.substr(colon + 1);
      // The same rule for the port: no leading zero and at most 65535, or the whole address is
      // kept as text. The length and digit tests come before std::stoul so that it can neither
      // throw nor overflow.
      ipv4 = !p.empty() && p.size() <= 5 &&
             p.find_first_not_of("0123456789") == std::string::npos && p[0] != '0' &&
             (port = static_cast<unsigned>(std::stoul(p))) <= 65535;
    }
    const uint8_t k = static_cast<uint8_t>(static_cast<uint8_t>(kind) << 2);
    if (!ipv4) {
      out.push_back(static_cast<char>(k | 2));
      PutText(out, addr);
      return;
    }
    TIpv4 cur{};
    std::memcpy(cur.b, &a4.s_addr, 4);
    cur.has_port = colon != std::string::npos;
    cur.port = port;
    if (prev_ipv4_) {
      const TIpv4& p = *prev_ipv4_;
      uint8_t mask = 0;
      for (int i = 0; i < 4; ++i)
        if (cur.b[i] != p.b[i]) mask |= static_cast<uint8_t>(1u << i);
      // A port is written whenever the entry before had none, even if an earlier one matches. The
      // reader may still hold an old port number after an entry without a port, and this keeps it
      // from being used.
      if (cur.has_port && (!p.has_port || cur.port != p.port)) mask |= 0x10;
      if (!cur.has_port && p.has_port) mask |= 0x20;
      out.push_back(static_cast<char>(k | 3));
      out.push_back(static_cast<char>(mask));
      for (int i = 0; i < 4; ++i)
        if (mask & (1u << i)) out.push_back(static_cast<char>(cur.b[i]));
      if (mask & 0x10) {
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port & 0xFF));
      }
    } else {
      out.push_back(static_cast<char>(k | (cur.has_port ? 1 : 0)));
      out.append(reinterpret_cast<const char*>(cur.b), 4);
      if (cur.has_port) {
        out.push_back(static_cast<char>(port >> 8));
        out.push_back(static_cast<char>(port & 0xFF));
      }
    }
    prev_ipv4_ = cur;
  }
  void GetAddress(TReader& in, Kind& kind, std::string& addr) {
    const uint8_t head = in.Byte();
    kind = static_cast<Kind>(head >> 2);
    if ((head & 3) == 2) {
      addr = GetText(in);
      return;
    }
    TIpv4 cur{};
    const auto port = [&in] {
      const unsigned v = (static_cast<unsigned>(in.p[0]) << 8) | in.p[1];
      in.p += 2;
      return v;
    };
    if ((head & 3) == 3) {
      // Form 3 is never the first IPv4 entry of a table; value() throws if there is none before
      // it.
      cur = prev_ipv4_.value();
      const uint8_t mask = in.Byte();
      for (int i = 0; i < 4; ++i)
        if (mask & (1u << i)) cur.b[i] = in.Byte();
      if (mask & 0x10) cur.has_port = true, cur.port = port();
      if (mask & 0x20) cur.has_port = false;
    } else {
      std::memcpy(cur.b, in.p, 4);
      in.p += 4;
      cur.has_port = head & 1;
      if (cur.has_port) cur.port = port();
    }
    prev_ipv4_ = cur;
    in_addr a4{};
    std::memcpy(&a4.s_addr, cur.b, 4);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a4, text, sizeof text);
    addr = text;
    if (cur.has_port) addr += ":" + std::to_string(cur.port);
  }
  TPool& pool_;
};

}  // namespace

// Client id -> packed account, open addressing in one flat array: 16 bytes a slot.
struct TAccounts::Impl {
  struct Slot {
    int64_t id = 0;
    uint8_t* blob = nullptr;  // null: free
  };
  // Guards everything in this struct, the pool included, since packing adds texts to it.
  mutable std::mutex mu;
  TPool pool;
  TAccounts::TLastError last_error;
  std::unordered_set<int64_t> refused;  // see RefusedClients
  // The size must stay a power of two, because Find and Place use size - 1 as a mask. Growth
  // doubles it.
  std::vector<Slot> slots = std::vector<Slot>(64);
  size_t used = 0;

  // Slots are plain values that get copied when the table grows, so they do not free their blobs;
  // the table owns them and frees them here.
  ~Impl() {
    for (Slot& s : slots) delete[] s.blob;
  }
  // Unpacks the client's account (or a new one), lets `fn` change it, packs it again.
  template <class F>
  void Change(int64_t clienteid, F&& fn);
  // The low bits of the product depend only on the low bits of the id, and the mask keeps just low
  // bits. The shift folds higher ones into them.
  static size_t Hash(int64_t id) {
    uint64_t x = static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(x ^ (x >> 29));
  }
  // Stops at the first free slot, so at least one must exist; Insert's load limit sees to that.
  // Slots are never freed again, so a free one proves that the id is not further along. The
  // pointer is good only until the next Insert.
  Slot* Find(int64_t id) {
    const size_t mask = slots.size() - 1;
    for (size_t i = Hash(id) & mask;; i = (i + 1) & mask) {
      if (slots[i].blob == nullptr) return nullptr;
      if (slots[i].id == id) return &slots[i];
    }
  }
  const Slot* Find(int64_t id) const { return const_cast<Impl*>(this)->Find(id); }
  Slot& Insert(int64_t id) {
    // Linear probing stays quick at this load; the slots are most of the fixed cost a client.
    if ((used + 1) * 20 > slots.size() * 17) {
      std::vector<Slot> old(slots.size() * 2);
      old.swap(slots);
      for (const Slot& s : old)
        if (s.blob != nullptr) Place(s);
    }
    ++used;
    // The slot still has no blob, and Find would take it for free. The caller has to store one
    // before it lets go of the mutex.
    return Place(Slot{id, nullptr});
  }
  // Does not look for the same id, so callers must have made sure with Find that it is absent.
  Slot& Place(const Slot& s) {
    const size_t mask = slots.size() - 1;
    size_t i = Hash(s.id) & mask;
    while (slots[i].blob != nullptr) i = (i + 1) & mask;
    slots[i] = s;
    return slots[i];
  }
};

template <class F>
void TAccounts::Impl::Change(int64_t clienteid, F&& fn) {
  std::lock_guard<std::mutex> g(mu);
  TCodec codec(pool);
  Slot* slot = Find(clienteid);
  TAccount a;
  if (slot != nullptr)
    a = codec.Unpack(clienteid, slot->blob);
  else
    a.clienteid = clienteid;
  fn(a);
  const std::string packed = codec.Pack(a);
  auto* blob = new uint8_t[packed.size()];
  std::memcpy(blob, packed.data(), packed.size());
  if (slot == nullptr) {
    // Inserting may move the slots; a placeholder marks the slot taken until the blob is in.
    slot = &Insert(clienteid);
  }
  delete[] slot->blob;
  slot->blob = blob;
}

// Shared, because each TRaceLog keeps a reference to the store and writes to it when it is
// destroyed, which may be after this object is gone.
TAccounts::TAccounts() : impl_(std::make_shared<Impl>()) {}
TAccounts::~TAccounts() = default;

void TAccounts::PutRace(int64_t clienteid, Server server, const TRace& race) {
  impl_->Change(clienteid, [&](TAccount& a) { a.races[static_cast<int>(server)] = race; });
}

void TAccounts::RefreshStarted(int64_t clienteid) {
  impl_->Change(clienteid, [](TAccount& a) {
    // Starts from a blank refresh, dropping the errors and flags of the last one. The refused set
    // is left alone, so a refused client stays in it until the new refresh finishes.
    a.refresh = TRefresh{};
    a.refresh->started_ms = UnixMs();
  });
}

void TAccounts::RefreshEndpoint(int64_t clienteid, const std::string& endpoint,
                                const std::string& error, bool answered, bool accepted) {
  impl_->Change(clienteid, [&](TAccount& a) {
    // A report may come without RefreshStarted; the refresh then counts from this moment.
    if (!a.refresh) {
      a.refresh = TRefresh{};
      a.refresh->started_ms = UnixMs();
    }
    TRefresh& r = *a.refresh;
    r.answered = r.answered || answered;
    if (accepted) {
      r.accepted = true;
      r.endpoint = endpoint;
    } else {
      // A few endpoints at most; each error names its endpoint.
      std::string text = endpoint + ": " + error;
      // Copied before the text is moved below. It is updated even when the account already has its
      // 16 errors and drops this one.
      impl_->last_error = {UnixMs(), clienteid, text};
      if (r.errors.size() < 16) r.errors.push_back(std::move(text));
    }
  });
}

void TAccounts::RefreshFinished(int64_t clienteid) {
  impl_->Change(clienteid, [this, clienteid](TAccount& a) {
    if (!a.refresh) {
      a.refresh = TRefresh{};
      a.refresh->started_ms = UnixMs();
    }
    // The wall clock can step back, so the finish is never put before the start.
    a.refresh->finished_ms = std::max<int64_t>(UnixMs(), a.refresh->started_ms);
    // Refused means that an endpoint answered and none was accepted. A refresh in which nobody
    // answered takes the client out of the set again.
    if (a.refresh->answered && !a.refresh->accepted)
      impl_->refused.insert(clienteid);
    else
      impl_->refused.erase(clienteid);
  });
}

std::unordered_set<int64_t> TAccounts::RefusedClients() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->refused;
}

std::optional<TAccount> TAccounts::Get(int64_t clienteid) const {
  std::lock_guard<std::mutex> g(impl_->mu);
  const Impl::Slot* slot = impl_->Find(clienteid);
  if (slot == nullptr) return std::nullopt;
  TCodec codec(impl_->pool);
  return codec.Unpack(clienteid, slot->blob);
}

const char* TAccounts::RefreshStateOf(int64_t clienteid) const {
  const auto a = Get(clienteid);
  // Null means no refresh is known, which differs from the states RefreshState names. Those are
  // string literals, so the pointer outlives the local copy of the account.
  if (!a || !a->refresh) return nullptr;
  return RefreshState(*a->refresh);
}

TAccounts::TLastError TAccounts::LastFetchError() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->last_error;
}

size_t TAccounts::Size() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->used;
}

// ---- the log of one race ----

TRaceLog::TRaceLog(TAccounts* accounts, int64_t clienteid, Server server,
                   const vclock::Clock& clock)
    : accounts_(accounts == nullptr ? nullptr : accounts->impl_),
      clienteid_(clienteid),
      server_(server),
      clock_(clock),
      started_steady_(clock.Steady()) {
  race_.started_ms = UnixMsOf(clock);
}

// The race reaches the client's account here, replacing the earlier one for this server. race_ is
// read without mu_, so no probe may still be using the log.
TRaceLog::~TRaceLog() {
  if (accounts_ == nullptr) return;
  try {
    accounts_->Change(clienteid_,
                      [this](TAccount& a) { a.races[static_cast<int>(server_)] = race_; });
  } catch (...) {
    // An account is a courtesy to operators; losing one must not take a probe's thread down.
  }
}

int64_t TRaceLog::SinceStartUs() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock_.Steady() - started_steady_)
      .count();
}

int64_t TRaceLog::SinceStart() const {
  return SinceStartUs() / 1000;
}

// Returns the row number that the other methods take. started_at_, again_ and finished_ run
// parallel to the candidates and must grow with them; -1 marks a row not started.
int TRaceLog::Add(Kind kind, const std::string& address, int64_t planned_ms) {
  std::lock_guard<std::mutex> g(mu_);
  TCandidate c;
  c.kind = kind;
  c.address = address;
  c.planned_ms = planned_ms;
  race_.candidates.push_back(std::move(c));
  started_at_.push_back(-1);
  again_.push_back(false);
  finished_.push_back(false);
  return static_cast<int>(race_.candidates.size() - 1);
}

std::vector<int> TRaceLog::AddVpns(const std::vector<std::string>& all, int64_t planned_ms,
                                   bool in_turn) {
  // Entries past kVpnShown get kHidden instead of a row. When taken in turn, the first has the
  // planned time and the others kAfterPrevious.
  std::vector<int> rows(all.size(), kHidden);
  for (size_t i = 0; i < all.size() && i < kVpnShown; ++i)
    rows[i] = Add(Kind::kVpn, all[i], i > 0 && in_turn ? kAfterPrevious : planned_ms);
  // Taken only now because Add locks the same mutex. vpn_end is the number of rows so far, so rows
  // added later appear after the "more" entry.
  std::lock_guard<std::mutex> g(mu_);
  race_.vpn_end = race_.candidates.size();
  race_.vpn_more = all.size() > kVpnShown ? all.size() - kVpnShown : 0;
  return rows;
}

void TRaceLog::Skip(int row, std::string why) {
  std::lock_guard<std::mutex> g(mu_);
  if (row < 0) return;
  TCandidate& c = race_.candidates[static_cast<size_t>(row)];
  c.result = Result::kSkipped;
  c.detail = std::move(why);
  // Only the displayed start is set. started_at_ stays -1, so Decide does not count the row as
  // running.
  c.start_ms = SinceStart();
}

void TRaceLog::Start(int row) {
  std::lock_guard<std::mutex> g(mu_);
  if (row == kHidden) hidden_start_ = SinceStartUs();
  if (row < 0) return;
  started_at_[static_cast<size_t>(row)] = SinceStartUs();
  race_.candidates[static_cast<size_t>(row)].start_ms =
      started_at_[static_cast<size_t>(row)] / 1000;
}

void TRaceLog::Finish(int row, TProbeNote note) {
  std::lock_guard<std::mutex> g(mu_);
  if (row == kHidden) {  // a VPN entry past the ones shown: only the metrics see it
    ObserveProbe(Kind::kVpn, SinceStartUs() - hidden_start_);
    return;
  }
  if (row < 0) return;
  TCandidate& c = race_.candidates[static_cast<size_t>(row)];
  const int64_t began = started_at_[static_cast<size_t>(row)];
  finished_[static_cast<size_t>(row)] = true;
  // Measured in microseconds, which the metrics need for short probes; the row keeps whole
  // milliseconds. A row finished without a start gets 0.
  const int64_t took_us = began < 0 ? 0 : SinceStartUs() - began;
  c.duration_ms = took_us / 1000;
  c.result = note.result;
  if (again_[static_cast<size_t>(row)])
    c.detail = note.detail.empty() ? "second probe" : "second probe: " + note.detail;
  else
    c.detail = std::move(note.detail);
  ObserveProbe(c.kind, took_us);
}

// Cloud hosts are web servers: their probes count under server "web", kind "cloud".
const char* TRaceLog::MetricServer() const {
  return server_ == Server::kVideo ? "video" : "web";
}

void TRaceLog::ObserveProbe(Kind kind, int64_t us) {
  dmetrics::ObserveProbe(MetricServer(), KindName(kind), static_cast<double>(us) / 1e6);
}

// Adds a second row for the same address and leaves the first with its own result. The new row is
// already running, so the caller needs only Finish for it, which puts "second probe" in its
// detail. A negative row gives -1, which Start and Finish ignore.
int TRaceLog::Again(int row) {
  std::lock_guard<std::mutex> g(mu_);
  if (row < 0) return -1;
  TCandidate c;
  c.kind = race_.candidates[static_cast<size_t>(row)].kind;
  c.address = race_.candidates[static_cast<size_t>(row)].address;
  const int64_t now_us = SinceStartUs();
  c.start_ms = now_us / 1000;
  race_.candidates.push_back(std::move(c));
  started_at_.push_back(now_us);
  again_.push_back(true);
  finished_.push_back(false);
  return static_cast<int>(race_.candidates.size() - 1);
}

void TRaceLog::FirstPass(int row) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the earliest pass is kept. It need not be the winner, and NotStartedWhy builds its
  // explanation on it.
  if (row >= 0 && race_.first_pass < 0) race_.first_pass = row;
}

void TRaceLog::Decide(int row, Why why) {
  std::lock_guard<std::mutex> g(mu_);
  race_.decided_ms = std::max<int64_t>(UnixMsOf(clock_), race_.started_ms);
  race_.decided_after_ms = std::max<int64_t>(SinceStart(), 0);
  // Must be recorded at the decision: probes that finish later still update their rows, and the
  // rows would no longer show who was running.
  for (size_t i = 0; i < race_.candidates.size(); ++i)
    race_.candidates[i].running_at_decision = started_at_[i] >= 0 && !finished_[i];
  race_.winner = row;
  // Without a winner there is no reason to give, and no win is counted.
  race_.why = row < 0 ? Why::kNone : why;
  if (row < 0) return;
  dmetrics::CountWinner(MetricServer(), KindName(race_.candidates[static_cast<size_t>(row)].kind));
}

}  // namespace raceacct
