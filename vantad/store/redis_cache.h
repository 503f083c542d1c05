// The Redis client of the connection store: one process-wide client with a small pool of
// connections, shared by request tasks, refresh tasks and host-program threads. Every call is
// bounded by the client's time-outs: 5 s to connect, 3 s to read or write, and at most three
// retries with a back-off of 8 to 512 ms after a connection failure. A connection that failed
// is dropped; the next call dials again, so calls succeed again once the server is back.
//
// Every connection it opens, to Redis or to a Sentinel, authenticates first when a password is
// set. With Sentinels the server is the master they name: asked of them (then confirmed with
// ROLE) when none is known or the one in use failed, and followed through the "+switch-master"
// announcements a thread of the client listens to on one of them; connections to a master no
// longer in use are dropped as they come back to the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct redisContext;

// A Redis address as the settings give it: "host:port", "[v6]:port" or a bare host (port
// 6379); an empty host is "localhost", a port that is not a number is -1 (refused at dial).
struct TRedisEndpoint {
  std::string host;
  int port = 6379;
};
TRedisEndpoint ParseRedisAddress(const std::string& address);

// A reply of Redis as a script or a command gives it.
struct TRedisValue {
  enum class Kind { kNil, kString, kStatus, kInteger, kArray, kError };
  Kind kind = Kind::kNil;
  std::string str;  // kString, kStatus, kError
  long long integer = 0;
  std::vector<TRedisValue> elements;  // kArray
};

// One command on a connection the caller owns (a subscriber's, a site's): false with `err` when
// the connection broke (then `c->err` is set) or the server answered with an error.
bool RedisCommandOn(redisContext* c, const std::vector<std::string>& args, TRedisValue& out,
                    std::string& err);

class TRedisCache {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{3000};
    int max_retries = 3;
    std::chrono::milliseconds min_backoff{8};
    std::chrono::milliseconds max_backoff{512};
    size_t pool_size = 10;
    std::string password;                // AUTH on every connection, Sentinels' too; "": none
    std::vector<std::string> sentinels;  // "host:port" each; empty: the address is the server
    std::string master_name;             // the master the Sentinels are asked for
    // A write (Set, Eval) succeeds only once this many replicas hold it (WAIT, at most
    // ack_timeout); 0: once the master took it.
    int ack_replicas = 0;
    std::chrono::milliseconds ack_timeout{1000};
  };

  // `address` is "host:port" (unused with Sentinels); database 0. Only the Sentinel listener,
  // when there are Sentinels, dials here, on its own thread.
  explicit TRedisCache(std::string address);
  TRedisCache(std::string address, Options opt);
  ~TRedisCache();
  TRedisCache(const TRedisCache&) = delete;
  TRedisCache& operator=(const TRedisCache&) = delete;

  // Sets a key without expiry. False with the client's error text on failure.
  bool Set(const std::string& key, const std::string& value, std::string& err);
  // Gets a key. A missing key is a failure with the error kNil ("redis: nil").
  static constexpr const char* kNil = "redis: nil";
  bool Get(const std::string& key, std::string& value, std::string& err);
  // Runs a Lua script (EVALSHA of its digest, EVAL when the server does not know it yet). A
  // reply of the script's own error is a failure with that text; any other reply is `reply`.
  // Counts as a write for ack_replicas.
  bool Eval(const std::string& script, const std::vector<std::string>& keys,
            const std::vector<std::string>& args, TRedisValue& reply, std::string& err);
  bool Publish(const std::string& channel, const std::string& message, std::string& err);

  // The server in use, "host:port": with Sentinels the master last found ("" before the first).
  std::string CurrentMaster();
  // Grows by one each time the master in use changes: a long-lived connection of its own (a
  // subscriber's) compares it to the one it was opened at, and opens again when it grew.
  uint64_t MasterEpoch() const { return epoch_.load(); }
  // A new connection of the caller's own to the server in use, authenticated, with the
  // client's time-outs (nullptr and `err` when that fails); free it with redisFree. For
  // SUBSCRIBE, which ties its connection up. Bounded as a dial of the pool.
  redisContext* OpenConnection(std::string& err);
  const std::string& Password() const { return opt_.password; }

 private:
  struct Conn {
    redisContext* c;
    uint64_t epoch;
  };
  bool Command(const std::vector<std::string>& args, TRedisValue& out, std::string& err,
               bool write = false);
  bool Acquire(Conn& out, std::string& err);
  void Release(const Conn& c, bool healthy);
  // A connection to the server in use: asks the Sentinels first when none is known.
  redisContext* Dial(uint64_t& epoch, std::string& err);
  // Asks the Sentinels for the master and confirms it; true when one was found. The connection
  // that confirmed it goes to `keep` when given (else it is closed). Between BeginResolve
  // and EndResolve only.
  bool Resolve(std::string& err, redisContext** keep);
  // Waits for the round under way, if any, at most as long as one takes, and starts one;
  // false when the wait ran out.
  bool BeginResolve();
  void EndResolve();
  void SetMaster(const std::string& host, int port);
  void Forget(uint64_t epoch);  // the master of that epoch failed: ask again at the next dial
  void Listen();                // the Sentinel listener's thread

  std::string host_;  // the server in use, under mu_
  int port_ = 6379;
  bool known_ = true;  // false with Sentinels until they named one, or after it failed
  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> idle_;
  size_t open_ = 0;  // connections in use or idle
  std::atomic<uint64_t> epoch_{0};
  std::vector<std::pair<std::string, std::string>> scripts_;  // script, digest; under mu_
  size_t preferred_ = 0;    // the Sentinel that named the master last; while resolving_
  bool resolving_ = false;  // a Sentinel round is under way (one at a time); under mu_
  std::atomic<bool> stop_{false};
  std::thread listener_;
};
