// A real redis-server for a test: its own port on loopback and its own data directory,
// started with nothing persisted and stopped (by its pid) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

class RedisServer {
 public:
  explicit RedisServer(uint16_t port);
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
  std::string dir_;
  pid_t pid_ = -1;
};

// Reads a whole file; empty when it cannot be read.
std::string Slurp(const std::string& path);
// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command);

}  // namespace testsupport
