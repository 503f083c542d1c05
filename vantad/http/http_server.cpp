// HTTP server implementation. Each I/O thread owns its io_context, so a session only ever runs
// on the thread of the context its socket was accepted onto and needs no strand or locking.
#include "vantad/http/http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "vantad/log.h"

namespace vhttp {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// After refusing a request the unread rest is drained so that closing does not turn into a
// reset that could destroy the error answer before the client reads it. Bounded by bytes
// because a client may keep sending.
constexpr std::size_t kDrainLimit = 1024 * 1024;
constexpr std::size_t kDrainChunk = 16 * 1024;
// Accept errors such as EMFILE are retried after a pause rather than in a busy loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kResolveTimeout = std::chrono::seconds(10);

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsHttpCategory(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router) : socket_(std::move(socket)), router_(router) {}

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  void Start() { ReadHeader(); }

 private:
  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(const error_code& ec) {
    if (ec) return Fail(ec);
    if (parser_->is_done()) return Respond();
    const Request& req = parser_->get();
    if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
      net::async_write(socket_, net::buffer(kContinue, sizeof(kContinue) - 1),
                       [self = shared_from_this()](const error_code& wec, std::size_t) {
                         if (wec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (ec) return self->Fail(ec);
                       self->Respond();
                     });
  }

  void Respond() {
    const Request& req = parser_->get();
    keep_alive_ = req.keep_alive();
    res_ = Response{};
    res_.version(req.version());
    bool answered = true;
    try {
      // A deferred answer comes back through the session's own I/O thread.
      answered = router_.Dispatch(req, res_, [self = shared_from_this()] {
        net::post(self->Executor(), [self] { self->Write(); });
      });
    } catch (...) {
      // Whatever the handler left half-done is dropped; the client only learns it failed.
      res_ = Response{};
      res_.version(req.version());
      res_.result(http::status::internal_server_error);
      res_.prepare_payload();
    }
    if (answered) Write();
  }

  void Write() {
    const Request& req = parser_->get();
    res_.keep_alive(keep_alive_);
    serializer_.emplace(res_);
    auto on_write = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnWrite(ec);
    };
    // A HEAD answer carries the headers (with the length the body would have) but no body.
    if (req.method() == http::verb::head) {
      http::async_write_header(socket_, *serializer_, std::move(on_write));
    } else {
      http::async_write(socket_, *serializer_, std::move(on_write));
    }
  }

  void OnWrite(const error_code& ec) {
    serializer_.reset();
    res_ = Response{};  // an idle connection should not keep the last answer's memory
    if (ec) return Close();
    if (!keep_alive_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    ReadHeader();
  }

  void Fail(const error_code& ec) {
    if (ec == http::error::header_limit) {
      return Reject(http::status::request_header_fields_too_large);
    }
    if (ec == http::error::body_limit) return Reject(http::status::payload_too_large);
    if (IsHttpCategory(ec) && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return Reject(http::status::bad_request);
    }
    Close();  // the peer went away or the socket failed
  }

  // Answers a request that cannot be served and ends the connection.
  void Reject(http::status status) {
    res_ = Response{};
    res_.version(11);
    res_.result(status);
    res_.keep_alive(false);
    res_.prepare_payload();
    serializer_.emplace(res_);
    http::async_write(socket_, *serializer_,
                      [self = shared_from_this()](const error_code& ec, std::size_t) {
                        self->serializer_.reset();
                        if (ec) return self->Close();
                        error_code ignored;
                        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                        self->buffer_.clear();
                        self->Drain();
                      });
  }

  void Drain() {
    if (drained_ >= kDrainLimit) return Close();
    // Prepared but never committed: the bytes are read and thrown away.
    socket_.async_read_some(buffer_.prepare(kDrainChunk),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->drained_ += n;
                              self->Drain();
                            });
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Router& router_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool keep_alive_ = false;
  std::size_t drained_ = 0;
};

void RunContext(net::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      // Only the connection whose handler threw is lost; the thread keeps serving the rest.
      vlog::Logf("\nErro: {}", e.what());
    } catch (...) {
      vlog::Logf("\nErro: {}", "unknown exception in HTTP I/O thread");
    }
  }
}

}  // namespace

Server::Server(const Router& router, unsigned io_threads) : router_(router) {
  if (io_threads == 0) io_threads = 1;
  contexts_.reserve(io_threads);
  guards_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    // A hint of 1 tells Asio each context is run by a single thread.
    contexts_.push_back(std::make_unique<Context>(1));
    guards_.push_back(net::make_work_guard(*contexts_.back()));
    // Asio creates a context's reactor (epoll and event descriptors) with its first socket. Doing
    // it now means a later descriptor shortage cannot make handing a connection to this context
    // throw inside the accept loop.
    tcp::socket warm_up(*contexts_.back());
  }
  acceptor_.emplace(*contexts_[0]);
  retry_timer_.emplace(*contexts_[0]);
}

Server::~Server() {
  for (auto& ctx : contexts_) ctx->stop();
  for (auto& t : threads_) t.join();
  retry_timer_.reset();
  acceptor_.reset();
  guards_.clear();
  // Pending accepts on the first context hold sockets of the other contexts, so it goes first.
  for (auto& ctx : contexts_) ctx.reset();
}

bool Server::BindAndListen(const tcp::endpoint& ep, error_code& ec) {
  tcp::acceptor acceptor(*contexts_[0]);
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
  // SO_REUSEADDR only, so a restart can rebind over TIME_WAIT while a second live instance
  // still fails to bind.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return false;
  if (ep.address().is_v6() && ep.address().is_unspecified()) {
    acceptor.set_option(net::ip::v6_only(false), ec);
    if (ec) return false;
  }
  acceptor.bind(ep, ec);
  if (ec) return false;
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return false;
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return false;
  port_ = local.port();
  acceptor_.emplace(std::move(acceptor));
  return true;
}

bool Server::Listen(const std::string& host, uint16_t port, error_code& ec) {
  ec.clear();
  if (host.empty()) {
    if (BindAndListen(tcp::endpoint(net::ip::address_v6::any(), port), ec)) return true;
    if (ec == net::error::address_in_use || ec == net::error::access_denied) return false;
    return BindAndListen(tcp::endpoint(net::ip::address_v4::any(), port), ec);
  }

  std::string name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  error_code addr_ec;
  const net::ip::address addr = net::ip::make_address(name, addr_ec);
  if (!addr_ec) return BindAndListen(tcp::endpoint(addr, port), ec);

  // The name is resolved on the first context, which nothing runs yet, so its completion can be
  // waited for here with a bound. If the bound passes, the late completion only touches the
  // shared state.
  struct Pending {
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  auto pending = std::make_shared<Pending>();
  tcp::resolver resolver(*contexts_[0]);
  resolver.async_resolve(name, std::to_string(port), tcp::resolver::numeric_service,
                         [pending](const error_code& rec, tcp::resolver::results_type results) {
                           pending->done = true;
                           pending->ec = rec;
                           pending->results = std::move(results);
                         });
  const auto deadline = std::chrono::steady_clock::now() + kResolveTimeout;
  while (!pending->done) {
    if (contexts_[0]->run_one_until(deadline) == 0) break;
  }
  if (!pending->done) {
    resolver.cancel();
    ec = net::error::timed_out;
    return false;
  }
  if (pending->ec) {
    ec = pending->ec;
    return false;
  }
  ec = net::error::host_not_found;
  for (const auto& entry : pending->results) {
    if (BindAndListen(entry.endpoint(), ec)) return true;
  }
  return false;
}

void Server::Start() {
  if (!threads_.empty()) return;
  if (acceptor_->is_open()) net::post(*contexts_[0], [this] { Accept(); });
  threads_.reserve(contexts_.size());
  for (auto& ctx : contexts_) {
    threads_.emplace_back([c = ctx.get()] { RunContext(*c); });
  }
}

void Server::StopAccepting(std::chrono::milliseconds limit) {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  // The acceptor and its retry timer belong to the first context's thread.
  net::post(*contexts_[0], [this, closed] {
    error_code ignored;
    retry_timer_->cancel();
    acceptor_->close(ignored);
    closed->set_value();
  });
  if (threads_.empty()) return;  // nothing runs the context: it never accepted either
  done.wait_for(limit);
}

void Server::Accept() {
  Context& target = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  try {
    acceptor_->async_accept(target, [this](const error_code& ec, tcp::socket socket) {
      OnAccept(ec, std::move(socket));
    });
  } catch (const std::exception& e) {
    vlog::Logf("\nErro: {}", e.what());
    RetryAccept();
  }
}

void Server::RetryAccept() {
  retry_timer_->expires_after(kAcceptRetry);
  retry_timer_->async_wait([this](const error_code& ec) {
    if (!ec) Accept();
  });
}

void Server::OnAccept(const error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;  // the acceptor was closed
  if (ec) return RetryAccept();
  try {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), router_);
    net::dispatch(session->Executor(), [session] { session->Start(); });
  } catch (const std::exception& e) {
    // Losing this one connection is fine; losing the accept loop is not.
    vlog::Logf("\nErro: {}", e.what());
  }
  Accept();
}

}  // namespace vhttp
