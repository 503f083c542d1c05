// A real redis-server for a test: its own port on loopback and its own data directory,
// started with nothing persisted and stopped (by its pid) when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class RedisServer {
 public:
  // `extra` are further words of redis-server's command line (--requirepass, --replicaof ...);
  // `password` is what redis-cli and the start's PING authenticate with. A non-empty
  // `sentinel_conf` starts a Sentinel instead, from that text (its port line is added). `host`
  // is the address it listens on: another than loopback serves namespaces beside the test's
  // own, and the server is then started (and redis-cli run) from a thread inside the namespace
  // that has that address.
  explicit RedisServer(uint16_t port, std::vector<std::string> extra = {},
                       std::string password = "", std::string sentinel_conf = "",
                       std::string host = "127.0.0.1");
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
  std::string Address() const { return host_ + ":" + std::to_string(port_); }
  // Runs redis-cli against the server and returns its output without the final newline.
  std::string Cli(const std::string& args) const;

 private:
  uint16_t port_;
  std::vector<std::string> extra_;
  std::string password_;
  std::string sentinel_conf_;
  std::string host_;
  std::string dir_;
  pid_t pid_ = -1;
};

// A Redis group as a site runs it: a master and two replicas, all with a password, and three
// Sentinels (with the same password) watching them as the master "vantad", quick to act: a
// master that has not answered for 1 s is replaced. Ports: `base` to base+2 the servers,
// base+10 to base+12 the Sentinels, all on `host` (see RedisServer for another than loopback:
// Start, Master and the servers' Cli are then called from inside its namespace).
class SentinelGroup {
 public:
  SentinelGroup(uint16_t base, std::string password, std::string host = "127.0.0.1");
  bool Start();  // true once the Sentinels agree on the master and know both replicas
  RedisServer& Server(size_t i) { return *servers_[i]; }
  RedisServer& Sentinel(size_t i) { return *sentinels_[i]; }
  std::vector<std::string> SentinelAddresses() const;
  // The master the Sentinels name now, "host:port" ("" when they name none).
  std::string Master();
  // The server of that address (nullptr when none).
  RedisServer* ServerAt(const std::string& address);

 private:
  std::vector<std::unique_ptr<RedisServer>> servers_, sentinels_;
};

// Reads a whole file; empty when it cannot be read.
std::string Slurp(const std::string& path);
// Runs a shell command and returns its standard output.
std::string Shell(const std::string& command);

}  // namespace testsupport
