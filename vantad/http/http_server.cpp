// HTTP server implementation. Each I/O thread owns its io_context, so a session only ever runs
// on the thread of the context its socket was accepted onto and needs no strand or locking.
#include "vantad/http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"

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
// The most a header read asks for at once.
constexpr std::size_t kReadChunk = 16 * 1024;
// Accept errors such as EMFILE are retried after a pause rather than in a busy loop.
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr auto kResolveTimeout = std::chrono::seconds(10);

constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool IsHttpCategory(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

class Session;

// Why the server closed a connection of its own accord, as vantad_http_connections_closed_total
// counts it.
enum class Closed {
  kCap,
  kPerAddress,
  kEvictedIdle,
  kEvictedIncomplete,
  kRequestTimeout,
  kIdleTimeout,
  kCount
};
constexpr const char* kClosedReason[] = {
    "cap", "per_address", "evicted_idle", "evicted_incomplete", "request_timeout", "idle_timeout"};
static_assert(std::size(kClosedReason) == static_cast<std::size_t>(Closed::kCount));
constexpr const char* kClosedTotal = "vantad_http_connections_closed_total";
constexpr const char* kClosedHelp =
    "Connections the server closed of its own accord: refused at the cap or over the "
    "per-address bound, closed for a newer one, or timed out.";

// Where a connection stands, as the cap looks at it: waiting for a request (idle), in the middle
// of one (reading), or with a whole request in hand (busy: being answered).
enum Phase : std::uint8_t { kIdle, kReading, kBusy };

}  // namespace

// The server's open connections and the count of each peer address, across every I/O thread:
// what the connection cap needs to pick the one to close, and the per-address bound.
class Registry {
 public:
  using Clock = std::chrono::steady_clock;
  using Addr = std::array<unsigned char, 16>;  // IPv4 peers as ::ffff:a.b.c.d
  struct Entry {
    Session* raw;  // its destructor waits for the lock before it takes itself off the list
    std::weak_ptr<Session> session;
    int fd;  // for a look at whether a request has begun to arrive
    Addr addr;
  };
  using Pos = std::list<Entry>::iterator;
  enum class Verdict { kListed, kCap, kPerAddress };

  Registry(Limits l, std::optional<HostCheck> h);

  // Lists a new connection. At the cap it first takes one off the list and gives it back to be
  // closed: the longest idle one, else the one whose request began longest ago (*evicted_idle
  // tells which). Past half the cap, a connection from an address that holds its share already
  // is not listed unless `exempt`; nor is one at the cap when nothing could be taken off.
  Verdict Admit(const std::shared_ptr<Session>& s, int fd, const Addr& addr, bool exempt, Pos* pos,
                std::shared_ptr<Session>* evicted, bool* evicted_idle);
  // More than half the cap is open (read without the lock: only the acceptor adds).
  bool Busy() const {
    return limits.max_connections > 0 &&
           count_.load(std::memory_order_relaxed) > limits.max_connections / 2;
  }
  // With mu held.
  void Remove(Pos pos);

  void Count(Closed why) const {
    if (!limits.name.empty())
      vmetrics::Count(kClosedTotal, kClosedHelp, labels_[static_cast<std::size_t>(why)]);
  }

  const Limits limits;
  const std::optional<HostCheck> host_check;
  std::mutex mu;

 private:
  struct AddrHash {
    std::size_t operator()(const Addr& a) const noexcept {
      std::uint64_t hi, lo;
      std::memcpy(&hi, a.data(), 8);
      std::memcpy(&lo, a.data() + 8, 8);
      return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ULL ^ lo);
    }
  };

  std::list<Entry> list_;
  std::atomic<std::size_t> count_{0};
  // One entry per address with a connection open: never more entries than connections.
  std::unordered_map<Addr, std::uint32_t, AddrHash> per_address_;
  std::string labels_[static_cast<std::size_t>(Closed::kCount)];
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Clock = Registry::Clock;

  Session(tcp::socket socket, const Router& router, std::shared_ptr<Registry> registry)
      : socket_(std::move(socket)),
        router_(router),
        registry_(std::move(registry)),
        limits_(registry_->limits),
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

  // What the cap looks at, read by the acceptor's thread under the registry's lock (while the
  // session is listed it is alive) and written by the session's own thread without it.
  Phase PhaseNow() const { return static_cast<Phase>(phase_.load(std::memory_order_relaxed)); }
  Clock::time_point Since() const {
    return Clock::time_point(Clock::duration(since_.load(std::memory_order_relaxed)));
  }
  bool Used() const { return used_.load(std::memory_order_relaxed); }
  // An idle connection seen to have a request waiting, by the acceptor.
  void MarkReading(Clock::time_point now) {
    std::uint8_t idle = kIdle;
    if (phase_.compare_exchange_strong(idle, kReading, std::memory_order_relaxed))
      since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void SetPhase(Phase p, Clock::time_point now) {
    since_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    phase_.store(p, std::memory_order_relaxed);
  }

  void Start() {
    accepted_ = Clock::now();
    if (registry_->host_check) {
      error_code ec;
      local_ = PlainAddress(socket_.local_endpoint(ec).address());
    }
    Arm(limits_.header_timeout, Closed::kRequestTimeout);
    WaitRequest(true);
  }

  // Closed for a newer connection at the cap.
  void Evict() { Close(); }

 private:
  // Closes the connection when `limit` passes before the next Arm or Disarm.
  void Arm(std::chrono::milliseconds limit, Closed why) {
    if (limit.count() <= 0) return Disarm();
    ArmUntil(Clock::now() + limit, why);
  }
  void ArmUntil(Clock::time_point deadline, Closed why) {
    ++timer_gen_;
    timer_.cancel();
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen = timer_gen_, why](const error_code& ec) {
      if (ec || gen != self->timer_gen_) return;
      self->registry_->Count(why);
      self->Close();
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  // The first byte of a request: the connection stops being idle, and the time to read the
  // request runs (for the first request, also the time from the accept).
  void RequestBegun(bool first) {
    const auto now = Clock::now();
    SetPhase(kReading, now);
    auto deadline = Clock::time_point::max();
    if (limits_.header_timeout.count() > 0)
      deadline = (first ? accepted_ : now) + limits_.header_timeout;
    if (limits_.request_timeout.count() > 0)
      deadline = std::min(deadline, now + limits_.request_timeout);
    if (deadline == Clock::time_point::max()) return Disarm();
    ArmUntil(deadline, Closed::kRequestTimeout);
  }

  // Idle until the next request's first byte: that is when the connection stops being one the
  // cap closes first, and when the time to read the request starts.
  void WaitRequest(bool first) {
    if (buffer_.size() > 0) {
      RequestBegun(first);
      return ReadHeader();
    }
    // A new connection was listed idle, or reading when its request was already there.
    if (!first) {
      SetPhase(kIdle, Clock::now());
      Arm(limits_.idle_timeout, Closed::kIdleTimeout);
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), first](const error_code& ec) {
                         if (ec) return self->Close();
                         self->RequestBegun(first);
                         self->ReadHeader();
                       });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    scanned_ = 0;
    CollectHeader();
  }

  // The header is fed to the parser as it arrives (so that what is not HTTP is refused at
  // once), but every byte of it is looked at before the parser sees it: Beast joins a folded
  // line into the field before it, and a folded line is to be refused. The parser takes a
  // field only once the byte after its line end is there, so no fold gets past the look.
  void CollectHeader() {
    const auto data = buffer_.data();
    const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    const std::size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    const std::size_t end = bytes.find("\r\n\r\n", from);
    const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end + 2);
    if (HasFoldedLine(head.substr(from))) return Reject(http::status::bad_request);
    scanned_ = head.size();
    error_code ec;
    const std::size_t used = parser_->put(data, ec);
    buffer_.consume(used);
    scanned_ -= std::min(scanned_, used);
    if (!ec && parser_->is_header_done()) return OnHeader();
    if (ec && ec != http::error::need_more) return Fail(ec);
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kReadChunk)),
                            [self = shared_from_this()](const error_code& rec, std::size_t n) {
                              if (rec) return self->Close();  // gone before the header's end
                              self->buffer_.commit(n);
                              self->CollectHeader();
                            });
  }

  void OnHeader() {
    if (!NormalizeRequest(parser_->get())) return Reject(http::status::bad_request);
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
    SetPhase(kBusy, Clock::now());
    const Request& req = parser_->get();
    keep_alive_ = req.keep_alive();
    res_ = Response{};
    res_.version(req.version());
    // A request under a name that is not the listener's own (a rebound DNS name) is refused
    // before any route sees it. An HTTP/1.0 request without Host comes from no browser, and
    // so from no rebinding page: it is answered.
    if (registry_->host_check && req.count(http::field::host) > 0 &&
        !HostAllowed(req[http::field::host], local_, registry_->host_check->allowed)) {
      res_.result(http::status::forbidden);
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = registry_->host_check->refusal;
      res_.prepare_payload();
      return Write();
    }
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
    Arm(limits_.idle_timeout, Closed::kIdleTimeout);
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
    used_.store(true, std::memory_order_relaxed);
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
    // Still a request that does not end, for the cap and for the time limits: the rest of it
    // is drained for no longer than a request may take.
    phase_.store(kReading, std::memory_order_relaxed);
    Arm(limits_.request_timeout.count() > 0 ? limits_.request_timeout : limits_.header_timeout,
        Closed::kRequestTimeout);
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
  std::shared_ptr<Registry> registry_;
  const Limits& limits_;  // the registry's, which the session keeps alive
  Registry::Pos pos_{};
  bool listed_ = false;  // guarded by the registry's lock
  std::atomic<std::uint8_t> phase_{kIdle};
  std::atomic<Clock::rep> since_{0};  // idle: of the accept or the last reply; else of the request
  std::atomic<bool> used_{false};     // it has had a request answered
  Clock::time_point accepted_{};
  boost::asio::ip::address local_;  // for the Host check
  std::size_t scanned_ = 0;         // bytes of the header block looked through for its end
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

std::vector<net::ip::address> Addresses(const std::vector<std::string>& texts) {
  std::vector<net::ip::address> out;
  for (const auto& t : texts) {
    error_code ec;
    const auto a = net::ip::make_address(t, ec);
    if (!ec) out.push_back(PlainAddress(a));
  }
  return out;
}

Registry::Registry(Limits l, std::optional<HostCheck> h)
    : limits(std::move(l)), host_check(std::move(h)) {
  for (std::size_t i = 0; i < std::size(labels_); ++i) {
    labels_[i] = "listener=\"" + vmetrics::LabelValue(limits.name) + "\",reason=\"" +
                 kClosedReason[i] + "\"";
    if (!limits.name.empty()) vmetrics::Declare(kClosedTotal, kClosedHelp, labels_[i]);
  }
}

Registry::Verdict Registry::Admit(const std::shared_ptr<Session>& s, int fd, const Addr& addr,
                                  bool exempt, Pos* pos, std::shared_ptr<Session>* evicted,
                                  bool* evicted_idle) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> g(mu);
  const std::size_t max = limits.max_connections;
  const std::size_t count = count_.load(std::memory_order_relaxed);
  if (max > 0 && limits.max_per_address > 0 && !exempt && count > max / 2) {
    const auto it = per_address_.find(addr);
    if (it != per_address_.end() && it->second >= limits.max_per_address)
      return Verdict::kPerAddress;
  }
  if (max > 0 && count >= max) {
    Pos victim = list_.end();
    for (;;) {
      Pos idle = list_.end(), reading = list_.end();
      for (Pos it = list_.begin(); it != list_.end(); ++it) {
        const Session& c = *it->raw;
        const Phase phase = c.PhaseNow();
        if (phase == kIdle) {
          // Never-used connections go first (a flood's), then kept-alive ones: a client that
          // has had its answers loses its connection only when no stranger's is left to close.
          if (idle == list_.end() ||
              (c.Used() != idle->raw->Used() ? !c.Used() : c.Since() < idle->raw->Since()))
            idle = it;
        } else if (phase == kReading) {
          if (reading == list_.end() || c.Since() < reading->raw->Since()) reading = it;
        }
      }
      // During a flood the I/O threads may lag behind the acceptor: a connection whose next
      // request is already waiting is not idle.
      if (idle != list_.end() && Readable(idle->fd)) {
        idle->raw->MarkReading(now);
        continue;
      }
      victim = idle != list_.end() ? idle : reading;
      *evicted_idle = idle != list_.end();
      break;
    }
    if (victim == list_.end()) return Verdict::kCap;
    victim->raw->Unlisted();
    *evicted = victim->session.lock();  // empty when it is going away already
    Remove(victim);
  }
  s->SetPhase(Readable(fd) ? kReading : kIdle, now);
  list_.push_front(Entry{s.get(), s, fd, addr});
  ++per_address_[addr];
  count_.fetch_add(1, std::memory_order_relaxed);
  *pos = list_.begin();
  s->Listed(*pos);
  return Verdict::kListed;
}

void Registry::Remove(Pos pos) {
  const auto it = per_address_.find(pos->addr);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  list_.erase(pos);
  count_.fetch_sub(1, std::memory_order_relaxed);
}

Server::Server(const Router& router, unsigned io_threads, Limits limits,
               std::optional<HostCheck> host_check)
    : router_(router),
      registry_(std::make_shared<Registry>(std::move(limits), std::move(host_check))) {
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
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) return Accept();  // gone already
    const net::ip::address from = PlainAddress(peer.address());
    // Who is bound only matters once the listener is busy; the machine's own programs and
    // the trusted addresses never are.
    const Limits& limits = registry_->limits;
    const bool exempt =
        registry_->Busy() &&
        (std::find(limits.trusted.begin(), limits.trusted.end(), from) != limits.trusted.end() ||
         own_.Contains(from));
    const auto v6 =
        from.is_v4() ? net::ip::make_address_v6(net::ip::v4_mapped, from.to_v4()) : from.to_v6();
    auto session = std::make_shared<Session>(std::move(socket), router_, registry_);
    Registry::Pos pos;
    std::shared_ptr<Session> evicted;
    bool evicted_idle = false;
    const Registry::Verdict verdict =
        registry_->Admit(session, fd, v6.to_bytes(), exempt, &pos, &evicted, &evicted_idle);
    if (verdict != Registry::Verdict::kListed) {
      // Every connection has a whole request in hand, or this address holds its share: this
      // one is dropped without a word.
      registry_->Count(verdict == Registry::Verdict::kCap ? Closed::kCap : Closed::kPerAddress);
      session.reset();
      return Accept();
    }
    if (evicted) {
      registry_->Count(evicted_idle ? Closed::kEvictedIdle : Closed::kEvictedIncomplete);
      net::post(evicted->Executor(), [evicted] { evicted->Evict(); });
    }
    net::dispatch(session->Executor(), [session] { session->Start(); });
  } catch (const std::exception& e) {
    // Losing this one connection is fine; losing the accept loop is not.
    vlog::Logf("\nErro: {}", e.what());
  }
  Accept();
}

}  // namespace vhttp
