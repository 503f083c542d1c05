// A private LAN for the agent's discovery traffic: a "switch" network namespace holding a
// bridge, and hosts (fresh namespaces, each plugged into the bridge with a veth pair ("lan0") and
// an address 10.9.0.<n>/24) for agents and for the test's own sockets. Broadcasts stay on this LAN,
// so tests that run side by side never hear each other's agents.
//
// Every namespace is held by a process of ours and goes away with it; nothing is named, and
// nothing is added to the test's own namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {

// Moves the calling thread into the network namespace of process `pid`; throws when it cannot.
void EnterNetns(pid_t pid);

// Runs `fn` on a thread of its own that entered the network namespace of process `pid`, and
// returns its result (or rethrows its exception). Sockets opened by `fn` stay in that
// namespace after it returns, whichever thread uses them later. `fn` must itself be bounded.
template <class F>
auto InNetns(pid_t pid, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    std::thread t([&] {
      try {
        EnterNetns(pid);
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    std::thread t([&] {
      try {
        EnterNetns(pid);
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }
}

// Http() to 127.0.0.1:port of the namespace of process `ns`.
HttpReply HttpIn(pid_t ns, uint16_t port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {},
                 std::chrono::milliseconds limit = std::chrono::seconds(5));
// Waits until an agent's API answers on `port` in the namespace of process `ns`.
bool WaitServingIn(pid_t ns, uint16_t port,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

struct Datagram {
  std::string bytes;
  std::string from_ip;
  uint16_t from_port = 0;
  std::string to_ip;  // the destination address of the packet: tells broadcast from direct
};

// A UDP socket of the namespace of process `ns`, bound to 0.0.0.0:port (0: any port), allowed
// to broadcast.
class UdpSocket {
 public:
  UdpSocket(pid_t ns, uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  uint16_t Port() const { return port_; }
  bool SendTo(const std::string& ip, uint16_t port, std::string_view bytes) const;
  // The next datagram, or none within `limit`.
  std::optional<Datagram> Receive(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Runs a shell command to its end (at most `limit`); throws with its output when it fails.
void RunShell(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// A child process of ours running `words` (found on PATH): standard output to `out_fd` (or
// nowhere), standard error nowhere. EndProcess ends it (politely first) and collects it.
pid_t SpawnQuiet(const std::vector<std::string>& words, int out_fd = -1);
void EndProcess(pid_t pid);

// Runs `words` in the network namespace of process `ns` to its end (at most `limit`) and gives
// its standard output, whatever its exit status; throws when it does not end in time.
std::string OutputIn(pid_t ns, std::vector<std::string> words, std::chrono::milliseconds limit);

// A fresh network namespace held by an idle process of ours, for building test networks of
// any shape: interfaces named as a test needs, bridges, addresses.
class Netns {
 public:
  Netns();
  ~Netns();  // ends the holder; the namespace goes with it
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  pid_t Pid() const { return pid_; }
  // Runs a shell command inside the namespace (bounded as RunShell).
  void Sh(const std::string& cmd) const;

 private:
  pid_t pid_ = -1;
};

// Runs a shell command inside the network namespace of process `ns`.
void ShIn(pid_t ns, const std::string& cmd);

// A veth pair between two namespaces, named `a_name` in the first and `b_name` in the second,
// both up.
void Veth(pid_t a, const std::string& a_name, pid_t b, const std::string& b_name);

// Starts the agent in a fresh namespace of its own; `wire` runs with the namespace's pid
// (Agent::Pid()) before the program starts, to give it its interfaces.
void StartAgentWired(Agent& a, const std::vector<std::string>& args,
                     const std::function<void(pid_t)>& wire);

class Lan {
 public:
  // Starts the switch; throws when the namespace or the bridge cannot be made.
  Lan();
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // The address of host n (1..254).
  static std::string Address(int n);

  // A host held by an idle process of ours, for the test's own sockets; its pid.
  pid_t AddHost(int n);

  // Starts the agent in a fresh namespace plugged in as host n, whose network is up before
  // the program runs; `before` runs between the two with the namespace's pid (Agent::Pid()).
  void StartAgent(Agent& a, int n, const std::vector<std::string>& args = {},
                  const std::function<void(pid_t)>& before = {});

  // Starts the agent in the existing namespace of process `ns`, without changing it.
  static void StartAgentIn(Agent& a, pid_t ns, const std::vector<std::string>& args = {});

 private:
  // Connects the namespace of `ns` to the bridge as host n.
  void Plug(pid_t ns, int n);

  pid_t switch_ = -1;
  std::vector<pid_t> holders_;
};

}  // namespace e2e
