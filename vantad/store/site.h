// A site: agents whose settings name the same site_id and the same Redis share their refresh
// work, so that a client due for a refresh is refreshed once by the site, not once per agent.
//
// The lease of a client (vantad:site:<site>:lease:<id>, the agent's token, set NX with a time
// to live, renewed while the refresh runs) picks the one agent that refreshes; one script reads
// the shared record's facts and takes the lease in the same step, so a refresh that ends between
// a read and a lease is never done twice. The result goes through a script too: it checks the
// token and takes only a record whose age_of_data is not older than the stored one's (a late
// refresh never overwrites a newer one), gives the lease back and publishes the client id on
// vantad:site:<site>:refreshed, on which the other agents reload the client. The facts the
// scripts compare (the stored record's age, whether its web server was reached, the site's next
// try after a failure) live beside the record in a hash (vantad:site:<site>:meta:<id>):
// conn:cliente:<id> stays the plain JSON other programs read.
//
// The lease is an efficiency lock, not a guarantee: a lease that lapses (a refresh slower than
// its renewals, a Redis failover) costs at most one duplicate refresh, and the age rule of the
// write keeps the newer result whichever lands last. An agent cut off from Redis refreshes
// alone and converges when it is back.
//
// Every Redis wait is on one of two threads of the site's own, each bounded by short
// time-outs: the site's worker (claims, results, renewals, presence, reloads) and the
// subscriber. Nothing here is ever waited for by a lookup.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TSiteSettings {
  std::string site_id;  // empty: no site, the agent refreshes alone
  std::string redis_address;
  std::string password;  // AUTH of every connection of the site's (empty: none)
  // A record's write counts once this many replicas hold it (WAIT, at most 1 s); 0: once the
  // master took it.
  int ack_replicas = 0;
  // The time a refresh may take before its lease lapses; renewed every third of it.
  std::chrono::milliseconds lease{10000};
  int64_t refresh_age_ms = 120000;
  int64_t retry_max_ms = 60000;
  std::string agent;  // how the peers see this agent (host and identity)
};

struct TSitePeer {
  std::string token, agent;
  uint64_t refreshes = 0, leases_lost = 0;
  int64_t seen_ms = 0;
};

struct TSiteState {
  bool on = false;
  std::string site_id, token, agent, redis;
  bool apart = false;  // Redis did not answer the last call: refreshing alone
  std::string reason;
  uint64_t refreshes = 0, leases_lost = 0, reloads = 0;
  std::vector<TSitePeer> peers;  // seen in the last presence period, this agent included
};

class TSite {
 public:
  enum class Claim {
    kWon,    // this agent holds the lease: refresh
    kFresh,  // the shared record is fresh: take it, no refresh
    kBusy,   // a peer holds the lease: wait for its result
    kHeld,   // the site's last refresh failed and its next try is later
    kApart,  // Redis did not answer: refresh alone
  };
  struct ClaimResult {
    Claim kind = Claim::kApart;
    std::string record;   // the shared record when not older than the local copy
    int64_t hold_ms = 0;  // how long no refresh of the client is worth trying
  };
  enum class Wrote { kWritten, kStale, kFailed };
  // Where the site's Redis is now (a Sentinel's master may move); the setting by default.
  using Address = std::function<std::string()>;

  explicit TSite(TSiteSettings s, Address address = {});
  ~TSite();
  TSite(const TSite&) = delete;
  TSite& operator=(const TSite&) = delete;

  const TSiteSettings& Settings() const { return settings_; }
  const std::string& Token() const { return token_; }
  static std::string Key(const std::string& site, const std::string& kind, int64_t id);

  // Starts the worker and the subscriber. `refreshed` gets each client id published on the
  // site's channel, on the subscriber's thread; it must not wait.
  void Start(std::function<void(int64_t)> refreshed);
  void Stop();

  // A refresh of the client is due here: the shared record's facts and the lease in one step,
  // on the worker; `done` is called there. `local_age_ms` is the local copy's age_of_data.
  void ClaimRefresh(int64_t id, int64_t now_ms, int64_t local_age_ms,
                    std::function<void(ClaimResult)> done);
  // A forced retest runs whoever holds the lease; its writes are taken at an equal age.
  void Forced(int64_t id);
  // A write of the client's record during or outside a refresh (the store's Redis writer):
  // never published, never gives the lease back. On the caller's thread, bounded.
  Wrote Write(int64_t id, const std::string& json, int64_t age_ms, bool web_reached);
  // The end of a refresh of this agent: `record` gives the record as it is when the write has
  // its turn (false: nothing to write); written, the site's next try after a failure set or
  // cleared, the lease given back, the id published. `done` on the worker.
  using RecordNow = std::function<bool(std::string& json, int64_t& age_ms, bool& web_reached)>;
  void Finish(int64_t id, bool failed, int64_t now_ms, RecordNow record,
              std::function<void(Wrote)> done);
  // The shared record of a client, on the worker (false when there is none or Redis did not
  // answer).
  void Read(int64_t id, std::function<void(bool, std::string)> done);
  void CountReload();

  TSiteState State() const;

 private:
  class Link;
  void Post(std::function<void()> task);
  void Run();
  void Tick();
  void Subscribe();
  void NoteResult(bool ok, const std::string& err);
  bool Apart() const;
  // After a record's write on `link`: true once the replicas asked for hold it.
  bool Acked(Link& link, std::string& err);

  const TSiteSettings settings_;
  const Address address_;
  const std::string token_;
  std::unique_ptr<Link> worker_link_, writer_link_;
  std::mutex writer_mu_;  // writer_link_ is the writers' (one at a time)

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<int64_t, bool> running_;  // refreshes of this agent: true forced, false leased
  bool stop_ = false;
  std::chrono::steady_clock::time_point apart_until_{};
  bool apart_ = false;
  std::string reason_;
  std::vector<TSitePeer> peers_;
  std::chrono::steady_clock::time_point next_presence_{};  // the worker's only
  std::atomic<uint64_t> refreshes_{0}, leases_lost_{0}, reloads_{0};
  std::function<void(int64_t)> refreshed_;
  std::atomic<bool> sub_stop_{false};
  std::thread worker_, subscriber_;
};
