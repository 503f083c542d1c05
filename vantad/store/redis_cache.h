// The Redis client of the connection store: one process-wide client with a small pool of
// connections, shared by request tasks, refresh tasks and host-program threads. Every call is
// bounded by the client's time-outs: 5 s to connect, 3 s to read or write, and at most three
// retries with a back-off of 8 to 512 ms after a connection failure. A connection that failed
// is dropped; the next call dials again, so calls succeed again once the server is back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct redisContext;

// A Redis address as the settings give it: "host:port", "[v6]:port" or a bare host (port
// 6379); an empty host is "localhost", a port that is not a number is -1 (refused at dial).
struct TRedisEndpoint {
  std::string host;
  int port = 6379;
};
TRedisEndpoint ParseRedisAddress(const std::string& address);

class TRedisCache {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds io_timeout{3000};
    int max_retries = 3;
    std::chrono::milliseconds min_backoff{8};
    std::chrono::milliseconds max_backoff{512};
    size_t pool_size = 10;
  };

  // `address` is "host:port"; database 0, no password. Nothing is dialled here.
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

 private:
  struct Reply;
  // Runs one command with the retries; `args` are the command's words.
  bool Command(const std::vector<std::string>& args, Reply& out, std::string& err);
  redisContext* Acquire(std::string& err);
  void Release(redisContext* c, bool healthy);

  std::string host_;
  int port_ = 6379;
  Options opt_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<redisContext*> idle_;
  size_t open_ = 0;  // connections in use or idle
};
