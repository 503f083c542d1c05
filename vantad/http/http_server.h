// The agent's HTTP/1.1 server: one io_context per I/O thread, one acceptor spreading accepted
// connections round-robin over those contexts, and asynchronous sessions that hand each request
// to a Router. Idle keep-alive connections cost memory only, never a thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vantad/http/local_addresses.h"
#include "vantad/http/request_checks.h"
#include "vantad/http/router.h"

namespace vhttp {

// Bounds on what clients may hold of the server; a 0 is no bound.
struct Limits {
  // Connections open at once. One accepted at the cap closes the connection idle longest (no
  // request in progress: never used, or kept alive after its reply), a never-used one before
  // any that has had a request answered; when none is idle, the one whose request has been
  // arriving longest; when every connection has a whole request in hand, the new one is closed
  // at once, without a reply.
  std::size_t max_connections = 0;
  // The time to read a connection's first request (header and body), from the accept; for a
  // later request, from its first byte.
  std::chrono::milliseconds header_timeout{0};
  // The time to read any request, from its first byte: a request still incomplete this long
  // after it began is closed (a client that sends a header slowly holds its slot no longer).
  std::chrono::milliseconds request_timeout{0};
  // A kept-alive connection with no request is closed after this long; it also bounds writing
  // one reply to a client that does not read it.
  std::chrono::milliseconds idle_timeout{0};
  // Once more than half of max_connections are open, one address may hold at most this many;
  // a connection over it is closed at once, without a reply. The machine's own addresses
  // (loopback and those of its interfaces) and the trusted ones (a site's load balancer) are
  // not bounded so.
  std::size_t max_per_address = 0;
  std::vector<boost::asio::ip::address> trusted;
  // The listener's name in vantad_http_connections_closed_total ("api", "operator"); empty:
  // not counted.
  std::string name;
};

// A listener that answers only requests whose Host names it (the connection's local address,
// localhost, 127.0.0.1, [::1], or one of `allowed`); the others get 403 with `refusal` as a
// plain-text body.
struct HostCheck {
  HostNames allowed;
  std::string refusal;
};

// The addresses among `texts` (IPv4 or IPv6), IPv4 written as IPv6 taken as IPv4; the others are
// passed over (the settings reject them).
std::vector<boost::asio::ip::address> Addresses(const std::vector<std::string>& texts);

class Registry;

class Server {
 public:
  // router must outlive the server. io_threads of 0 is taken as 1.
  Server(const Router& router, unsigned io_threads, Limits limits = {},
         std::optional<HostCheck> host_check = std::nullopt);
  // The agent never stops its server; the destructor exists so tests and an orderly exit can
  // join the I/O threads.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; call before Start. host "" listens on every local address (dual-stack
  // [::], or 0.0.0.0 where IPv6 is unavailable); otherwise host is resolved and the first
  // address that binds is used. Returns false with ec set when nothing could be bound.
  bool Listen(const std::string& host, uint16_t port, boost::system::error_code& ec);

  // The bound port, 0 before a successful Listen.
  uint16_t Port() const { return port_; }

  // Starts the I/O threads (and accepting, when Listen succeeded) and returns.
  void Start();

  // Closes the listening socket, so that no further connection is accepted, and returns once
  // it is closed (or after `limit`). Connections already accepted keep being served.
  void StopAccepting(std::chrono::milliseconds limit);

 private:
  using Context = boost::asio::io_context;
  using WorkGuard = boost::asio::executor_work_guard<Context::executor_type>;

  bool BindAndListen(const boost::asio::ip::tcp::endpoint& ep, boost::system::error_code& ec);
  void Accept();
  void RetryAccept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

  const Router& router_;
  // Shared with the sessions, which may outlive the server's own last reference.
  std::shared_ptr<Registry> registry_;
  std::vector<std::unique_ptr<Context>> contexts_;  // contexts_[0] also runs the acceptor
  std::vector<WorkGuard> guards_;
  // Optional so the destructor can drop them before the context they live on.
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::size_t next_context_ = 0;
  LocalAddresses own_;  // used by the acceptor's thread only
  uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace vhttp
