// HTTP server implementation. Each I/O thread owns its io_context, so a session only ever runs
// on the thread of the context its socket was accepted onto and needs no strand or locking.
#include "vantad/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <list>
#include <mutex>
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

class Session;

}  // namespace

// The server's open connections and which of them are idle, across every I/O thread: what the
// connection cap needs to pick the one to close.
class Registry {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Session* raw;  // its destructor waits for the lock before it takes itself off the list
    std::weak_ptr<Session> session;
    int fd;  // for a look at whether a request has begun to arrive
    bool idle = true;
    Clock::time_point since;  // of the accept, or of the end of the last reply
    bool used = false;        // it has had a request answered
  };
  using Pos = std::list<Entry>::iterator;

  explicit Registry(std::size_t max) : max_(max) {}

  // Lists a new connection; at the cap first takes the longest idle one off the list and gives
  // it back to be closed. false: none is idle, the new one is not listed and must be closed.
  bool Admit(const std::shared_ptr<Session>& s, int fd, Pos* pos,
             std::shared_ptr<Session>* evicted);
  // With mu held.
  void Remove(Pos pos);
  void SetIdle(Pos pos, bool idle);

  std::mutex mu;

 private:
  const std::size_t max_;
  std::list<Entry> list_;
  std::size_t count_ = 0;
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Router& router, const Limits& limits,
          std::shared_ptr<Registry> registry)
      : socket_(std::move(socket)),
        router_(router),
        limits_(limits),
        registry_(std::move(registry)),
        timer_(socket_.get_executor()) {}
  ~Session() {
    std::lock_guard<std::mutex> g(registry_->mu);
    if (listed_) registry_->Remove(pos_);
  }

  tcp::socket::executor_type Executor() { return socket_.get_executor(); }

  // Called by the registry under its lock.
  void Listed(Registry::Pos pos) {
    pos_ = pos;
    listed_ = true;
  }
  void Unlisted() { listed_ = false; }

  void Start() {
    Arm(limits_.header_timeout);
    WaitRequest(true);
  }

  // Closed for a newer connection at the cap.
  void Evict() { Close(); }

 private:
  void SetIdle(bool idle) {
    std::lock_guard<std::mutex> g(registry_->mu);
    if (listed_) registry_->SetIdle(pos_, idle);
  }

  // Closes the connection when `limit` passes before the next Arm or Disarm.
  void Arm(std::chrono::milliseconds limit) {
    ++timer_gen_;
    timer_.cancel();
    if (limit.count() <= 0) return;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_](const error_code& ec) {
      if (!ec && gen == self->timer_gen_) self->Close();
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  // Idle until the next request's first byte: that is when the connection stops being one the
  // cap may close, and when the time to read the request starts (the first request's time
  // started at the accept).
  void WaitRequest(bool first) {
    if (buffer_.size() > 0) {
      SetIdle(false);
      if (!first) Arm(limits_.header_timeout);
      return ReadHeader();
    }
    // A new connection was listed idle, or busy when its request was already there.
    if (!first) {
      SetIdle(true);
      Arm(limits_.idle_timeout);
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), first](const error_code& ec) {
                         if (ec) return self->Close();
                         self->SetIdle(false);
                         if (!first) self->Arm(self->limits_.header_timeout);
                         self->ReadHeader();
                       });
  }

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
    Disarm();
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
    Arm(limits_.idle_timeout);
    const Request& req = parser_->get();
    res_.keep_alive(keep_alive_);
    serializer_.emplace(res_);
    auto on_write = [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnWrite(ec);
    };
    // A HEAD answer carries the headers (with the length the body would have) but no body.
    if (req.method() != http::verb::head && CanSendFile()) {
      // Corked until the file is out: the header and the file's pages leave in full segments
      // instead of one short segment per write (the socket is TCP_NODELAY).
      Cork(true);
      http::async_write_header(socket_, *serializer_,
                               [self = shared_from_this()](const error_code& ec, std::size_t) {
                                 if (ec) return self->OnWrite(ec);
                                 self->file_sent_ = 0;
                                 self->SendFile();
                               });
      return;
    }
    if (req.method() == http::verb::head) {
      http::async_write_header(socket_, *serializer_, std::move(on_write));
    } else {
      http::async_write(socket_, *serializer_, std::move(on_write));
    }
  }

  // A body held in a file goes out with sendfile (no copy of it into the socket), as long as a
  // peer that went away cannot raise SIGPIPE: the program ignores it, a library host may not.
  bool CanSendFile() {
    const auto& file = res_.body().File();
    if (!file || file->Fd() < 0 || file->Text().empty() || !SigpipeIgnored()) return false;
    error_code ec;
    socket_.native_non_blocking(true, ec);
    return !ec;
  }

  static bool SigpipeIgnored() {
    static const bool ignored = [] {
      struct sigaction sa {};
      return ::sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN;
    }();
    return ignored;
  }

  void Cork(bool on) {
    const int v = on ? 1 : 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  void SendFile() {
    const auto& file = res_.body().File();
    const std::size_t size = file->Text().size();
    while (file_sent_ < size) {
      off_t off = static_cast<off_t>(file_sent_);
      const ssize_t n = ::sendfile(socket_.native_handle(), file->Fd(), &off, size - file_sent_);
      if (n > 0) {
        file_sent_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const error_code& ec) {
                             if (ec) return self->OnWrite(ec);
                             self->SendFile();
                           });
        return;
      }
      return OnWrite(n < 0 ? error_code(errno, boost::system::system_category())
                           : error_code(net::error::eof));
    }
    Cork(false);
    OnWrite({});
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
    {
      std::lock_guard<std::mutex> g(registry_->mu);
      if (listed_) {
        pos_->since = Registry::Clock::now();
        pos_->used = true;
      }
    }
    WaitRequest(false);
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
    Arm(limits_.header_timeout);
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
    Disarm();
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  const Router& router_;
  const Limits limits_;
  std::shared_ptr<Registry> registry_;
  Registry::Pos pos_{};
  bool listed_ = false;  // guarded by the registry's lock
  net::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
  std::optional<http::response_serializer<ReplyBody>> serializer_;
  bool keep_alive_ = false;
  std::size_t drained_ = 0;
  std::size_t file_sent_ = 0;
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

namespace {

// Bytes wait on the socket: a request has begun, even if its thread has not seen it yet. (The
// look may, rarely, land on a descriptor just closed and reused; it only ever spares a
// connection from being closed.)
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace

bool Registry::Admit(const std::shared_ptr<Session>& s, int fd, Pos* pos,
                     std::shared_ptr<Session>* evicted) {
  std::lock_guard<std::mutex> g(mu);
  if (max_ > 0 && count_ >= max_) {
    Pos oldest = list_.end();
    for (;;) {
      oldest = list_.end();
      // Never-used connections go first (a flood's), then kept-alive ones: a client that has
      // had its answers loses its connection only when no stranger's is left to close.
      for (Pos it = list_.begin(); it != list_.end(); ++it) {
        if (!it->idle) continue;
        if (oldest == list_.end() ||
            (it->used != oldest->used ? !it->used : it->since < oldest->since))
          oldest = it;
      }
      // During a flood the I/O threads may lag behind the acceptor: a connection whose next
      // request is already waiting is not idle.
      if (oldest == list_.end() || !Readable(oldest->fd)) break;
      oldest->idle = false;
    }
    if (oldest == list_.end()) return false;
    oldest->raw->Unlisted();
    *evicted = oldest->session.lock();  // empty when it is going away already
    list_.erase(oldest);
    --count_;
  }
  list_.push_front(Entry{s.get(), s, fd, !Readable(fd), Clock::now(), false});
  ++count_;
  *pos = list_.begin();
  s->Listed(*pos);
  return true;
}

void Registry::Remove(Pos pos) {
  list_.erase(pos);
  --count_;
}

void Registry::SetIdle(Pos pos, bool idle) {
  pos->idle = idle;
}

Server::Server(const Router& router, unsigned io_threads, Limits limits)
    : router_(router),
      limits_(limits),
      registry_(std::make_shared<Registry>(limits.max_connections)) {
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
    const int fd = socket.native_handle();
    auto session = std::make_shared<Session>(std::move(socket), router_, limits_, registry_);
    Registry::Pos pos;
    std::shared_ptr<Session> evicted;
    if (!registry_->Admit(session, fd, &pos, &evicted)) {
      // Every connection has a request in progress: this one is dropped without a word.
      session.reset();
      return Accept();
    }
    if (evicted) net::post(evicted->Executor(), [evicted] { evicted->Evict(); });
    net::dispatch(session->Executor(), [session] { session->Start(); });
  } catch (const std::exception& e) {
    // Losing this one connection is fine; losing the accept loop is not.
    vlog::Logf("\nErro: {}", e.what());
  }
  Accept();
}

}  // namespace vhttp
