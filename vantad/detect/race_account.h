// The operator's account of why a client is reached the way it is: per client, the last race
// of each kind (web server, video server, cloud host) with every candidate that was started or
// left out and how it ended, which one won and why, and the last refresh with the fate of each
// configuration endpoint. It lives in memory only, beside the connection table, and nothing of
// it ever reaches the API, the stores or the log.
//
// A race records into a TRaceLog through a few calls at the points where it starts, skips and
// finishes candidates and decides; the log goes into TAccounts once the last probe of the race
// has ended, so late losers are named too. Accounts are kept packed (one small byte string per
// client, addresses shared between its races) so that a hundred thousand clients cost tens of
// megabytes, not hundreds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vantad/base/clock.h"

namespace probe {
struct Result;
}

namespace raceacct {

enum class Server : uint8_t { kWeb = 0, kVideo = 1, kCloud = 2 };
constexpr int kServers = 3;
enum class Kind : uint8_t { kOwn, kDetected, kConfigured, kVpn, kRelay, kCloud };
enum class Result : uint8_t {
  kOk,
  kWrongClient,
  kRefused,
  kTimeout,
  kQueueTimeout,
  kTls,
  kHttpStatus,
  kError,
  kSkipped,
  kNotStarted,
};
enum class Why : uint8_t { kNone, kFirstPass, kDecisionOrder, kSecondProbe };

const char* ServerName(Server s);
const char* KindName(Kind k);
const char* ResultName(Result r);
const char* WhyName(Why w);

// How one probe ended, as far as the account cares.
struct TProbeNote {
  Result result = Result::kError;
  std::string detail;
};
// The note of a request that did not bring an answer (refused, timed out, TLS, bad URL...).
TProbeNote FailedRequest(const probe::Result& r);

// Only the first entries of a client's VPN list are kept one by one; the rest are counted.
constexpr size_t kVpnShown = 16;

// A candidate's planned start when it has none of its own: an entry of a walk starts when the
// one before it failed.
constexpr int64_t kAfterPrevious = -1;

struct TCandidate {
  Kind kind = Kind::kOwn;
  std::string address;
  int64_t start_ms = 0;  // since the race started
  Result result = Result::kNotStarted;
  int64_t duration_ms = 0;
  std::string detail;
  // When the race meant to start it (its delay), or kAfterPrevious; a row that never started
  // shows it in place of a start.
  int64_t planned_ms = 0;
  // Its probe was still running when the race was decided: its outcome changed nothing.
  bool running_at_decision = false;
};

struct TRace {
  int64_t started_ms = 0;  // Unix milliseconds
  int64_t decided_ms = 0;  // 0 while not decided
  std::vector<TCandidate> candidates;
  int winner = -1;  // position in candidates
  // The candidate whose pass woke the race (it may lose to an earlier slot of the decision's
  // order or to a failed second probe); -1 when none passed.
  int first_pass = -1;
  int64_t decided_after_ms = -1;  // since the race started; -1 while not decided
  Why why = Why::kNone;
  uint64_t vpn_more = 0;  // VPN entries beyond the ones shown
  size_t vpn_end = 0;     // the "more" marker goes before this position
};

struct TRefresh {
  int64_t started_ms = 0;
  int64_t finished_ms = 0;  // 0 while running
  std::string endpoint;     // the configuration endpoint that answered for the client
  std::vector<std::string> errors;
  bool accepted = false;
  bool answered = false;  // some endpoint gave an HTTP answer (accepted or not)
};

struct TAccount {
  int64_t clienteid = 0;
  std::optional<TRefresh> refresh;
  std::optional<TRace> races[kServers];
};

// "ok", "fetch_failed", "not_accepted" or "running".
const char* RefreshState(const TRefresh& r);

// The account as JSON text (times in RFC 3339 in the local zone).
std::string AccountJson(const TAccount& a);

// Why the candidate at `row` of `race` never started, as the account shows it: "not needed:
// <kind> <address> passed at N ms" (the pass that woke the race), else when the race was
// decided; empty for a row that started or a race not decided.
std::string NotStartedWhy(const TRace& race, size_t row);

// Every client's account, packed. All calls are safe from any thread.
class TAccounts {
 public:
  TAccounts();
  ~TAccounts();
  TAccounts(const TAccounts&) = delete;
  TAccounts& operator=(const TAccounts&) = delete;

  void PutRace(int64_t clienteid, Server server, const TRace& race);
  // The refresh of a client: started (forgetting the previous one's endpoint and errors), one
  // call per endpoint tried, and its end.
  void RefreshStarted(int64_t clienteid);
  void RefreshEndpoint(int64_t clienteid, const std::string& endpoint, const std::string& error,
                       bool answered, bool accepted);
  void RefreshFinished(int64_t clienteid);

  std::optional<TAccount> Get(int64_t clienteid) const;
  // The state of the client's last refresh, or null when none ran.
  const char* RefreshStateOf(int64_t clienteid) const;
  size_t Size() const;
  // The last error of any client's configuration fetch: when (Unix ms, 0 for never), whose,
  // and what.
  struct TLastError {
    int64_t at_ms = 0;
    int64_t clienteid = 0;
    std::string text;
  };
  TLastError LastFetchError() const;
  // The clients whose last finished refresh got an answer but no configuration accepted (the
  // service refused it); few, so a copy is cheap for a view over every client.
  std::unordered_set<int64_t> RefusedClients() const;

 private:
  friend class TRaceLog;
  struct Impl;
  // Shared with the races still running: a late probe may end after the table it reports to
  // is gone (in tests), and must then write into memory that still exists.
  std::shared_ptr<Impl> impl_;
};

// What a race records while it runs. Every call is safe from any thread; the race goes into
// `accounts` (when given) when the log is destroyed, which is when the race's last probe has
// ended. The probe durations and the winner are counted in the metrics in any case. Its times
// (start, durations, decision) are read from `clock`, the race's own, which outlives it.
class TRaceLog {
 public:
  TRaceLog(TAccounts* accounts, int64_t clienteid, Server server,
           const vclock::Clock& clock = vclock::Real());
  ~TRaceLog();
  TRaceLog(const TRaceLog&) = delete;
  TRaceLog& operator=(const TRaceLog&) = delete;

  // The row of a VPN entry past the ones shown: its probe is only counted in the metrics.
  static constexpr int kHidden = -2;
  // A candidate not yet started, planned `planned_ms` after the race's start (kAfterPrevious:
  // when the entry before it in its walk fails); returns its row. Every call taking a row
  // ignores -1.
  int Add(Kind kind, const std::string& address, int64_t planned_ms = 0);
  // A VPN list: one row per entry shown, the rest counted. Returns the row of each entry:
  // kHidden for those not shown. The race skips the entries it leaves out itself.
  // The first entry is planned `planned_ms` after the start, of a walk (`in_turn`) the others
  // after the one before them, else all at that time.
  std::vector<int> AddVpns(const std::vector<std::string>& all, int64_t planned_ms = 0,
                           bool in_turn = true);
  void Skip(int row, std::string why);
  void Start(int row);
  void Finish(int row, TProbeNote note);
  // A second probe of an earlier candidate, made by the decision: a row of its own.
  int Again(int row);
  // The pass that woke the race (only the first call counts).
  void FirstPass(int row);
  // The outcome; every row then still probing is marked as running at the decision.
  void Decide(int row, Why why);

 private:
  int64_t SinceStart() const;    // ms, as the account shows times
  int64_t SinceStartUs() const;  // µs, for the metrics' lowest buckets
  const char* MetricServer() const;
  void ObserveProbe(Kind kind, int64_t us);
  std::mutex mu_;
  std::shared_ptr<TAccounts::Impl> accounts_;
  int64_t clienteid_;
  Server server_;
  const vclock::Clock& clock_;
  std::chrono::steady_clock::time_point started_steady_;
  TRace race_;
  std::vector<int64_t> started_at_;  // per row, µs since start, -1 while not started
  std::vector<bool> again_;          // per row: a second probe of the decision
  std::vector<bool> finished_;       // per row: its probe ended
  int64_t hidden_start_ = 0;         // µs; the VPN walk probes one entry at a time
};

}  // namespace raceacct
