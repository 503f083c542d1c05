// A real redis-server for a test: its own port on loopback and its own data directory,
// started with nothing persisted and stopped (by its pid) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RedisServer {
 public:
  // `extra` are further words of redis-server's command line (--requirepass, --replicaof ...);
  // `password` is what redis-cli and the start's PING authenticate with. A non-empty
  // `sentinel_conf` starts a Sentinel instead, from that text (its port line is added).
  explicit RedisServer(uint16_t port, std::vector<std::string> extra = {},
                       std::string password = "", std::string sentinel_conf = "");
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Start();  // true once it answers PING
  void Stop();
  // SIGSTOP and SIGCONT: a paused server still accepts connections (the kernel's backlog) but
  // answers nothing, as a hung Redis does.
  void Pause();
  void Resume();
  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }  // -1 while not started
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs redis-cli against the server and returns its output without the final newline.
  std::string Cli(const std::string& args) const;

 private:
  uint16_t port_;
  std::vector<std::string> extra_;
  std::string password_;
  std::string sentinel_conf_;
  std::string dir_;
  pid_t pid_ = -1;
};

// Reads a whole file; empty when it cannot be read.
std::string Slurp(const std::string& path);
// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command);

}  // namespace testsupport
