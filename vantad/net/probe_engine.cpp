// The engine behind every outgoing HTTP(S) request of the agent: one thread, one libcurl multi
// handle, driven with curl_multi_socket_action over epoll. curl_multi_perform/curl_multi_poll
// would walk every transfer and every socket on each wake-up, which with ten thousand probes in
// flight turns each socket event into ten thousand steps; socket_action only touches the sockets
// that have events and the transfers whose timers expired.
//
// Work reaches the thread through a locked queue and an eventfd. A request gets an easy handle
// only when admitted, so a burst of probes waits as small queue entries, each in the queue of its
// scheme://host:port. Hosts take turns, and none holds more than its connection cap or its fair
// share of the admitted requests, so hosts that hang cannot crowd out those that answer; a host
// held back waits without holding a place. The shares are max-min fair: a host that wants less
// than an equal share gets what it wants and the others divide the rest, so the hosts with work
// can use every place between them. How many requests are admitted at once adapts to the
// thread's load: a thread that spreads itself over thousands of TLS handshakes finishes none of
// them in time, while one that takes them in turns finishes most (12000 probes of 1000 loopback
// servers, 5 s limits: under 10% answered with 4096 admitted at once, 65 to 75% this way).
//
// A request's own limit starts when it is admitted: at that moment its host has a connection
// free for it (or, on a host that answered over HTTP/2, a stream on one), so the limit bounds
// its exchange and not its wait in line. The wait has a bound of its own, the queue timeout; a
// request past it fails without having been sent.
#include "vantad/net/probe_engine.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core/string.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/grammar/string_token.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/net/probe_url.h"

namespace probe {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace urls = boost::urls;

// How often requests still waiting for their turn are checked against their limit.
constexpr milliseconds kSweepPeriod{100};
// The load of the engine thread is judged over windows this long.
constexpr milliseconds kLoadWindow{100};
// Admission limits: the start, and the floor the load-driven limit never goes below.
constexpr size_t kStartAdmit = 1024;
constexpr size_t kMinAdmit = 256;
// The smallest share of the admitted requests one host is always allowed.
constexpr size_t kMinShare = 4;
// The shares are worked out again at most this often: with thousands of hosts it is a sort of
// them all, and a share a millisecond old is as good as a fresh one.
constexpr std::chrono::microseconds kSharePeriod{1000};
// Busy fractions of a window above which fewer requests are admitted, below which more.
constexpr double kBusyHigh = 0.85;
constexpr double kBusyLow = 0.6;
// The longest the thread sleeps without a reason to wake; only a safety net.
constexpr milliseconds kMaxSleep{1000};
// How much longer than its limit FetchSync waits for the engine's answer.
constexpr milliseconds kSyncMargin{1000};
constexpr int kMaxEvents = 256;

// A header line as curl hands it: the field's blanks (space, tab) before, and those and the
// line's CR LF after.
std::string_view HeaderTrim(std::string_view s) {
  return u_strings::TrimRight(u_strings::TrimLeft(s, " \t"), " \t\r\n");
}

// curl refuses spaces and some other printable bytes in a path or query that browsers and other
// HTTP clients send percent-encoded; encode them the same way. The authority is left
// alone so a bad host name still fails, and control bytes too so curl rejects them.
constexpr urls::grammar::lut_chars kSentAsTheyStand([](char c) {
  return static_cast<unsigned char>(c) < 0x80 &&
         std::string_view(" \"<>\\^`{|}%").find(c) == std::string_view::npos;
});

std::string PrepareUrl(std::string_view raw) {
  const std::optional<UrlParts> parts = SplitUrl(raw);
  if (!parts || parts->rest.empty()) return std::string(raw);
  std::string out(parts->head);
  // A '%' goes as it stands, escape or not, as browsers send it. Boost.URL's encode may not be
  // told to keep one (its set of kept bytes must not hold '%'), so the text between them is
  // encoded piece by piece.
  std::string_view rest = parts->rest;
  for (size_t pct = rest.find('%');; pct = rest.find('%')) {
    urls::encode(rest.substr(0, pct), kSentAsTheyStand, {}, urls::string_token::append_to(out));
    if (pct == std::string_view::npos) return out;
    out += '%';
    rest.remove_prefix(pct + 1);
  }
}

struct CheckedUrl {
  std::string url;   // as handed to curl
  std::string host;  // "scheme://host:port", the unit of connection reuse
};

// Checks the URL the way curl will read it; nullopt with the reason in *err when it cannot be used.
std::optional<CheckedUrl> CheckUrl(const std::string& raw, std::string* err) {
  const std::string prepared = PrepareUrl(raw);
  CURLU* u = curl_url();
  if (u == nullptr) {
    *err = "out of memory";
    return std::nullopt;
  }
  std::optional<CheckedUrl> out;
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, prepared.c_str(), 0);
  if (rc != CURLUE_OK) {
    *err = fmt::format("parse \"{}\": {}", raw, curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    const std::string s = scheme != nullptr ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https") {
      *err = fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", raw, s);
    } else {
      char* host = nullptr;
      char* port = nullptr;
      curl_url_get(u, CURLUPART_HOST, &host, 0);
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      std::string key =
          s + "://" + (host != nullptr ? host : "") + ":" + (port != nullptr ? port : "");
      for (char& c : key) c = u_strings::LowerChar(c);
      curl_free(host);
      curl_free(port);
      out = CheckedUrl{prepared, std::move(key)};
    }
  }
  curl_url_cleanup(u);
  return out;
}

void RunGuarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    vlog::Logf("probe engine: {} threw: {}", what, e.what());
  } catch (...) {
    vlog::Logf("probe engine: {} threw", what);
  }
}

// The trust store of verified requests, made once: the system store curl would load (its CA
// bundle and directory) plus the certificates of extra_file. curl would otherwise parse the whole
// system bundle again for every new verified connection (milliseconds each, on the one thread),
// and its own cache of that store is off whenever a CA directory is configured, as on Debian.
X509_STORE* MakeTrustStore(const std::string& extra_file) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  if (v->cainfo != nullptr && X509_STORE_load_file(store, v->cainfo) != 1) {
    vlog::Logf("probe engine: cannot load the system CA bundle {}", v->cainfo);
  }
  if (v->capath != nullptr && X509_STORE_load_path(store, v->capath) != 1) {
    vlog::Logf("probe engine: cannot use the system CA directory {}", v->capath);
  }
  if (!extra_file.empty()) {
    size_t added = 0;
    if (BIO* bio = BIO_new_file(extra_file.c_str(), "r")) {
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, x) == 1;
        X509_free(x);
      }
      BIO_free(bio);
    }
    if (added == 0) vlog::Logf("probe engine: no CA certificate read from {}", extra_file);
  }
  // As curl sets up its own stores: intermediates in the store may anchor a chain.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();  // the end of a PEM file reads as an error
  return store;
}

}  // namespace

std::string Result::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return {};
}

namespace {

struct HostQueue;

// One request from admission to completion. Owned by the engine; curl's callbacks get a pointer.
struct Transfer {
  Request req;
  std::function<void(Result)> done;
  Clock::time_point queue_deadline;  // the latest it may still be admitted
  std::string curl_url;              // as handed to curl
  HostQueue* host = nullptr;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool too_big = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// The requests of one scheme://host:port.
struct HostQueue {
  std::string key;
  size_t active = 0;  // admitted and not finished
  // Its last answer came over HTTP/2, so its connections carry several requests at once.
  bool multiplexed = false;
  std::deque<std::unique_ptr<Transfer>> waiting;
  bool listed = false;  // in the engine's list of hosts with a request ready to go
  size_t share = 0;     // requests it may have admitted at once, from the last sharing out
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len > t->req.max_body - t->body.size()) {
    t->too_big = true;
    return 0;  // anything but len aborts the transfer
  }
  try {
    t->body.append(data, len);
  } catch (...) {
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line = HeaderTrim(std::string_view(data, len));
  try {
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer (after a redirect or an interim 1xx): only the final one's headers count.
      t->headers.clear();
      t->body.clear();
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      t->headers.emplace_back(HeaderTrim(line.substr(0, colon)),
                              HeaderTrim(line.substr(colon + 1)));
    }
  } catch (...) {
    return 0;
  }
  return len;
}

// Called for each new TLS connection. Buffers are released while a connection idles (thousands of
// kept-alive connections would otherwise hold two 16 KiB buffers each), and verified requests get
// the shared trust store: the system CAs with the extra ones added.
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (auto* store = static_cast<X509_STORE*>(user)) SSL_CTX_set1_cert_store(ctx, store);
  return CURLE_OK;
}

}  // namespace

struct Engine::Impl {
  explicit Impl(const Settings& s) : settings(s) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }
  ~Impl();

  bool EnsureStarted();
  void Submit(std::function<void()> fn);
  void Wake();

  // ---- engine thread only ----
  void Run();
  int SleepMs(Clock::time_point now) const;
  bool RunQueue();
  void RunTimers();
  void StartFetch(Request req, std::function<void(Result)> done, Clock::time_point submitted);
  void Admit();
  void Sweep();
  size_t HostCap(const HostQueue& h) const;
  size_t ConnectionCap(const HostQueue& h) const;
  void ShareOut();
  void FailQueued(Transfer& t);
  void Listed(HostQueue* h);  // lists h when it has a request it may start
  void Forget(HostQueue* h);  // drops h once nothing refers to it
  void Judge(Clock::time_point now);
  CURLcode Setup(Transfer& t);
  void Reap();
  void Finish(CURL* easy, CURLcode code);
  void Complete(std::function<void(Result)>& done, Result r);
  void Shutdown();

  static int OnSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp);
  static int OnTimer(CURLM*, long ms, void* user);
  static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr);
  static int OnCloseSocket(void* user, curl_socket_t s);

  // Guarded by mu.
  mutable std::mutex mu;
  Settings settings;
  std::vector<std::function<void()>> queue;
  bool started = false;
  bool broken = false;
  bool stop = false;

  std::thread thread;
  std::atomic<std::thread::id> thread_id{};
  std::atomic<size_t> in_flight{0};
  std::atomic<size_t> open_sockets{0};
  int epfd = -1;
  int wakefd = -1;

  // Engine thread only.
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  X509_STORE* trust = nullptr;  // made on the first verified request
  std::optional<Clock::time_point> curl_due;
  std::multimap<Clock::time_point, std::function<void()>> timers;
  // Node-based, so the HostQueue pointers held elsewhere stay valid.
  std::unordered_map<std::string, HostQueue> hosts;
  std::deque<HostQueue*> ready;  // hosts in turn order
  size_t waiting_count = 0;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active;
  size_t admit_limit = 0;
  // The shares are stale: a host's wants or the limit changed since they were last worked out.
  bool reshare = true;
  Clock::time_point last_share{};
  // What the hosts could have admitted at once within their connection caps, from the last
  // sharing out: more than admit_limit means the limit, not the hosts, holds requests back.
  size_t wanted = 0;
  size_t host_cap = 0;  // 0: none
  size_t idle_cap = 0;
  Clock::time_point last_sweep{};
  Clock::time_point window_start{};
  Clock::duration window_idle{};
  bool stopping = false;
};

Engine::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  Wake();
  if (thread.joinable()) thread.join();
  // The thread cleans up curl on its way out; an engine that never got its thread does it here.
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (share != nullptr) curl_share_cleanup(share);
  if (epfd >= 0) ::close(epfd);
  if (wakefd >= 0) ::close(wakefd);
  if (trust != nullptr) X509_STORE_free(trust);
}

bool Engine::Impl::EnsureStarted() {
  // Called with mu held.
  if (started) return !broken;
  started = true;
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  multi = curl_multi_init();
  share = curl_share_init();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakefd;
  if (epfd < 0 || wakefd < 0 || multi == nullptr || share == nullptr ||
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
    vlog::Logf("probe engine: cannot start: {}", std::strerror(errno));
    broken = true;
    return false;
  }
  // TLS sessions are resumed across probes of the same server; one thread, so no lock callbacks.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  const size_t cap = std::max<size_t>(1, settings.max_connections);
  settings.max_connections = cap;
  settings.max_requests = std::clamp<size_t>(settings.max_requests, 1, cap);
  admit_limit = std::min(settings.max_requests, kStartAdmit);
  host_cap = settings.max_host_connections;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(cap));
  // Idle connections kept for reuse: what the busy ones leave of the cap (each idle TLS one still
  // holds some 25 KiB).
  idle_cap = std::max<size_t>(1, cap - std::min(settings.max_requests, cap / 2));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(idle_cap));
  // The engine keeps to the host cap itself; curl's copy covers redirects to a busy host.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(settings.max_host_connections));
  // Relays and cloud hosts that offer HTTP/2 carry many probes on one connection.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(kStreamsPerConnection));
  thread = std::thread([this] { Run(); });
  thread_id = thread.get_id();
  return true;
}

void Engine::Impl::Wake() {
  if (wakefd < 0) return;
  const uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong with an eventfd.
  [[maybe_unused]] const ssize_t n = ::write(wakefd, &one, sizeof one);
}

void Engine::Impl::Submit(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stop) return;
    wake = queue.empty();
    queue.push_back(std::move(fn));
  }
  if (wake) Wake();
}

void Engine::Impl::Run() {
  pthread_setname_np(pthread_self(), "probe-engine");
  // Every completion of the process runs here: a slow log file must not hold them all up.
  vlog::HandOffThisThread();
  epoll_event events[kMaxEvents];
  last_sweep = window_start = Clock::now();
  for (;;) {
    const Clock::time_point before = Clock::now();
    const int n = ::epoll_wait(epfd, events, kMaxEvents, SleepMs(before));
    window_idle += Clock::now() - before;
    int running = 0;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakefd) {
        uint64_t count;
        [[maybe_unused]] const ssize_t r = ::read(wakefd, &count, sizeof count);
        continue;
      }
      const uint32_t e = events[i].events;
      int mask = 0;
      if (e & EPOLLIN) mask |= CURL_CSELECT_IN;
      if (e & EPOLLOUT) mask |= CURL_CSELECT_OUT;
      if (e & (EPOLLERR | EPOLLHUP)) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, fd, mask, &running);
    }
    if (curl_due && *curl_due <= Clock::now()) {
      curl_due.reset();  // the call below may set the next one
      curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    Reap();
    if (!RunQueue()) break;
    RunTimers();
    const Clock::time_point now = Clock::now();
    if (now - last_sweep >= kSweepPeriod) Sweep();
    if (now - window_start >= kLoadWindow) Judge(now);
    Admit();
  }
  Shutdown();
}

int Engine::Impl::SleepMs(Clock::time_point now) const {
  Clock::time_point next = now + kMaxSleep;
  if (curl_due) next = std::min(next, *curl_due);
  if (!timers.empty()) next = std::min(next, timers.begin()->first);
  if (waiting_count > 0) next = std::min(next, last_sweep + kSweepPeriod);
  if (waiting_count > 0 && reshare) {
    next = std::min(next, last_share + kSharePeriod);
  }
  if (next <= now) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(next - now).count());
}

bool Engine::Impl::RunQueue() {
  std::vector<std::function<void()>> batch;
  bool quit;
  {
    std::lock_guard<std::mutex> lock(mu);
    batch.swap(queue);
    quit = stop;
  }
  stopping = quit;  // fetches still queued then fail instead of starting
  for (auto& fn : batch) RunGuarded("posted task", fn);
  return !quit;
}

void Engine::Impl::RunTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers.empty() && timers.begin()->first <= now) {
    std::function<void()> fn = std::move(timers.begin()->second);
    timers.erase(timers.begin());
    RunGuarded("timer", fn);
  }
}

void Engine::Impl::Complete(std::function<void(Result)>& done, Result r) {
  // Counted out first, so whoever the callback wakes sees the request as finished.
  in_flight.fetch_sub(1);
  RunGuarded("completion callback", [&] { done(std::move(r)); });
}

void Engine::Impl::StartFetch(Request req, std::function<void(Result)> done,
                              Clock::time_point submitted) {
  Result failed;
  if (stopping) {
    failed.error = fmt::format("Get \"{}\": engine stopped", req.url);
    Complete(done, std::move(failed));
    return;
  }
  std::string err;
  std::optional<CheckedUrl> url = CheckUrl(req.url, &err);
  if (!url) {
    failed.bad_url = true;
    failed.error = std::move(err);
    Complete(done, std::move(failed));
    return;
  }
  auto t = std::make_unique<Transfer>();
  t->queue_deadline = submitted + settings.queue_timeout;
  t->req = std::move(req);
  t->done = std::move(done);
  t->curl_url = std::move(url->url);
  HostQueue& h = hosts[url->host];
  if (h.key.empty()) h.key = url->host;
  t->host = &h;
  h.waiting.push_back(std::move(t));
  ++waiting_count;
  reshare = true;
  Listed(&h);
}

// A host gets at most its fair share of the admitted requests, so that hosts which hold their
// requests for the whole limit (hanging, or stalling the handshake) cannot take every place.
size_t Engine::Impl::HostCap(const HostQueue& h) const {
  return std::min(ConnectionCap(h), std::max(kMinShare, h.share));
}

size_t Engine::Impl::ConnectionCap(const HostQueue& h) const {
  if (host_cap == 0) return SIZE_MAX;
  return h.multiplexed ? host_cap * kStreamsPerConnection : host_cap;
}

// Shares admit_limit out between the hosts by what each wants (its admitted and waiting
// requests, within its connection cap), max-min fair: in order of want, a host wanting no more
// than an equal share of what is left gets all it wants; the hosts that want more split the
// rest evenly, the odd places going first to those already holding them. Counting what hosts
// want, not how many there are, lets a few busy hosts use every place, and a host with little
// to do leaves its unused share to the others. Run before admitting whenever something changed,
// so a host's share is never more than one round old.
void Engine::Impl::ShareOut() {
  reshare = false;
  last_share = Clock::now();
  std::vector<std::pair<size_t, HostQueue*>> wants;
  wants.reserve(hosts.size());
  wanted = 0;
  for (auto& [key, h] : hosts) {
    const size_t want = std::min(ConnectionCap(h), h.active + h.waiting.size());
    wants.emplace_back(want, &h);
    wanted = want > SIZE_MAX - wanted ? SIZE_MAX : wanted + want;
  }
  if (wanted <= admit_limit) {
    // Everyone fits: only the connection caps and the limit itself bound a host.
    for (auto& [want, h] : wants) h->share = SIZE_MAX;
  } else {
    std::sort(wants.begin(), wants.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    size_t left = admit_limit;
    size_t i = 0;
    for (; i < wants.size() && wants[i].first <= left / (wants.size() - i); ++i) {
      wants[i].second->share = wants[i].first;
      left -= wants[i].first;
    }
    const size_t rest = wants.size() - i;
    const size_t level = left / rest;
    size_t odd = left % rest;
    for (size_t j = i; j < wants.size(); ++j) {
      HostQueue* h = wants[j].second;
      h->share = level;
      if (odd > 0 && h->active > level) {
        ++h->share;
        --odd;
      }
    }
    for (size_t j = i; j < wants.size() && odd > 0; ++j) {
      HostQueue* h = wants[j].second;
      if (h->share == level) {
        ++h->share;
        --odd;
      }
    }
  }
  // A host whose share grew gets back in line (the others rejoin when a request of theirs ends).
  for (auto& [want, h] : wants) Listed(h);
}

void Engine::Impl::FailQueued(Transfer& t) {
  Result r;
  r.queue_timeout = true;
  r.error =
      fmt::format("Get \"{}\": no turn within {} ms", t.req.url, settings.queue_timeout.count());
  Complete(t.done, std::move(r));
}

void Engine::Impl::Listed(HostQueue* h) {
  if (!h->listed && !h->waiting.empty() && h->active < HostCap(*h)) {
    h->listed = true;
    ready.push_back(h);
  }
}

void Engine::Impl::Forget(HostQueue* h) {
  if (!h->listed && h->active == 0 && h->waiting.empty()) {
    const std::string key = h->key;  // not a reference into the node being erased
    hosts.erase(key);
  }
}

void Engine::Impl::Judge(Clock::time_point now) {
  const double window = std::chrono::duration<double>(now - window_start).count();
  const double busy = 1.0 - std::chrono::duration<double>(window_idle).count() / window;
  window_start = now;
  window_idle = Clock::duration::zero();
  const size_t floor = std::min(kMinAdmit, settings.max_requests);
  if (busy > kBusyHigh) {
    // Gently: a window can look busy because the thread was merely descheduled.
    const size_t base = std::min(admit_limit, active.size());
    admit_limit = std::max(floor, base - base / 8);
  } else if (busy < kBusyLow && waiting_count > 0 && wanted > admit_limit) {
    // Requests that hold a place while waiting on the network cost the thread nothing: an idle
    // thread doubles the limit, a moderately busy one raises it by a quarter. Only when the
    // limit is what holds requests back, however few hosts they are for: requests waiting for
    // a connection of their host would gain nothing from a higher one.
    const size_t step = busy < kBusyLow / 2 ? admit_limit : std::max(kMinAdmit, admit_limit / 4);
    admit_limit = std::min(settings.max_requests, admit_limit + step);
  }
  // Shares follow the limit.
  reshare = true;
}

void Engine::Impl::Sweep() {
  last_sweep = Clock::now();
  std::vector<std::unique_ptr<Transfer>> expired;
  for (auto it = hosts.begin(); it != hosts.end();) {
    HostQueue& h = it->second;
    std::deque<std::unique_ptr<Transfer>> keep;
    for (auto& t : h.waiting) {
      if (t->queue_deadline <= last_sweep) {
        expired.push_back(std::move(t));
      } else {
        keep.push_back(std::move(t));
      }
    }
    h.waiting.swap(keep);
    it = !h.listed && h.active == 0 && h.waiting.empty() ? hosts.erase(it) : std::next(it);
  }
  waiting_count -= expired.size();
  if (!expired.empty()) reshare = true;
  for (auto& t : expired) FailQueued(*t);
}

void Engine::Impl::Admit() {
  if (reshare && waiting_count > 0 && Clock::now() - last_share >= kSharePeriod) ShareOut();
  while (active.size() < admit_limit && !ready.empty()) {
    HostQueue* h = ready.front();
    ready.pop_front();
    h->listed = false;
    if (h->waiting.empty() || h->active >= HostCap(*h)) {
      Forget(h);
      continue;
    }
    std::unique_ptr<Transfer> t = std::move(h->waiting.front());
    h->waiting.pop_front();
    --waiting_count;
    Listed(h);  // its next request goes to the back of the line
    if (t->queue_deadline <= Clock::now()) {
      reshare = true;
      Forget(h);
      FailQueued(*t);
      continue;
    }
    Result r;
    if (const CURLcode rc = Setup(*t); rc != CURLE_OK) {
      r.bad_url = rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL;
      r.error = fmt::format("Get \"{}\": {}", t->req.url, curl_easy_strerror(rc));
    } else if (const CURLMcode mc = curl_multi_add_handle(multi, t->easy); mc != CURLM_OK) {
      r.error = fmt::format("Get \"{}\": {}", t->req.url, curl_multi_strerror(mc));
    } else {
      ++h->active;
      CURL* easy = t->easy;
      active.emplace(easy, std::move(t));
      continue;
    }
    reshare = true;
    Forget(h);
    Complete(t->done, std::move(r));
  }
}

CURLcode Engine::Impl::Setup(Transfer& t) {
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return CURLE_OUT_OF_MEMORY;
  CURL* e = t.easy;
  CURLcode rc = CURLE_OK;
  // Remembers the first failure; later options are still set, which is harmless.
  auto check = [&rc](CURLcode c) {
    if (rc == CURLE_OK) rc = c;
  };
  for (const auto& [name, value] : t.req.headers) {
    // curl drops a header given as "Name:" and sends "Name;" as an empty one.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t.header_list, line.c_str());
    if (next == nullptr) return CURLE_OUT_OF_MEMORY;
    t.header_list = next;
  }
  check(curl_easy_setopt(e, CURLOPT_URL, t.curl_url.c_str()));
  check(curl_easy_setopt(e, CURLOPT_PRIVATE, &t));
  check(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf));
  check(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  // Admitted now: the request's whole limit is its own.
  check(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.req.limit.count())));
  check(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t.req.max_redirects > 0 ? 1L : 0L));
  check(
      curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, t.req.max_redirects))));
  // Probes go straight to the address they test; a proxy from the environment would test the
  // proxy instead.
  check(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  // HTTP/2 where a TLS server offers it, so that one connection carries many probes; HTTP/1.1
  // otherwise. A request to a host whose first connection is still being made waits for it to
  // tell whether it multiplexes, rather than opening a connection of its own at once.
  check(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  check(curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L));
  check(curl_easy_setopt(e, CURLOPT_USERAGENT, "vantad"));
  check(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list));
  check(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody));
  check(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  check(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader));
  check(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  check(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.req.max_body)));
  check(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, t.req.keep_alive ? 0L : 1L));
  check(curl_easy_setopt(e, CURLOPT_MAXCONNECTS, static_cast<long>(idle_cap)));
  check(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket));
  check(curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this));
  check(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnCloseSocket));
  check(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this));
  check(curl_easy_setopt(e, CURLOPT_SHARE, share));
  check(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext));
  if (t.req.verify_tls && settings.tls_verify_cloud) {
    if (trust == nullptr) trust = MakeTrustStore(settings.tls_ca_file);
    if (trust == nullptr) return CURLE_OUT_OF_MEMORY;
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    // curl loads nothing itself; the connection gets the trust store in OnSslContext.
    check(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    check(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L));
    check(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, trust));
  } else {
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L));
    check(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
    // Nothing is verified, so the system store need not be parsed for every connection.
    check(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    check(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr));
  }
  return rc;
}

void Engine::Impl::Reap() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not survive removing its handle.
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    Finish(easy, code);
  }
}

void Engine::Impl::Finish(CURL* easy, CURLcode code) {
  auto it = active.find(easy);
  if (it == active.end()) return;
  std::unique_ptr<Transfer> t = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, easy);
  HostQueue* h = t->host;
  --h->active;
  reshare = true;
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK && version != 0)
    h->multiplexed = version == CURL_HTTP_VERSION_2_0;
  Listed(h);
  Forget(h);

  Result r;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &r.status);
  long redirects = 0;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
  r.ok = code == CURLE_OK;
  r.body = std::move(t->body);
  r.headers = std::move(t->headers);
  if (!r.ok) {
    r.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    r.cut_short =
        r.status > 0 && !t->too_big && (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR);
    r.bad_url = code == CURLE_URL_MALFORMAT && redirects == 0 && r.status == 0;
    std::string reason;
    if (t->too_big || code == CURLE_FILESIZE_EXCEEDED) {
      reason = fmt::format("response body larger than {} bytes", t->req.max_body);
    } else if (t->errbuf[0] != '\0') {
      reason = t->errbuf;
    } else {
      reason = curl_easy_strerror(code);
    }
    r.error = fmt::format("Get \"{}\": {}", t->req.url, reason);
  }
  std::function<void(Result)> done = std::move(t->done);
  t.reset();  // the handle goes back before the callback can start more work
  Complete(done, std::move(r));
}

void Engine::Impl::Shutdown() {
  // Whatever was queued since the last round fails too.
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu);
    batch.swap(queue);
  }
  stopping = true;
  for (auto& fn : batch) RunGuarded("posted task", fn);
  timers.clear();
  auto fail = [this](Transfer& t) {
    Result r;
    r.error = fmt::format("Get \"{}\": engine stopped", t.req.url);
    Complete(t.done, std::move(r));
  };
  for (auto& [key, h] : hosts) {
    for (auto& t : h.waiting) fail(*t);
  }
  ready.clear();
  hosts.clear();
  waiting_count = 0;
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi, easy);
    fail(*t);
  }
  active.clear();
  curl_multi_cleanup(multi);
  multi = nullptr;
  curl_share_cleanup(share);
  share = nullptr;
}

int Engine::Impl::OnSocket(CURL*, curl_socket_t s, int what, void* user, void* socketp) {
  auto* self = static_cast<Impl*>(user);
  if (what == CURL_POLL_REMOVE) {
    // Fails harmlessly when curl closed the socket first (closing drops it from the set).
    ::epoll_ctl(self->epfd, EPOLL_CTL_DEL, s, nullptr);
    return 0;
  }
  epoll_event ev{};
  ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  ev.data.fd = s;
  int op = socketp != nullptr ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(self->epfd, op, s, &ev) != 0) {
    // The socket's number may have been reused behind curl's back; try the other operation.
    op = errno == ENOENT ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(self->epfd, op, s, &ev) != 0) {
      vlog::Logf("probe engine: epoll_ctl on socket {}: {}", s, std::strerror(errno));
    }
  }
  curl_multi_assign(self->multi, s, self);  // any non-null mark: "registered"
  return 0;
}

int Engine::Impl::OnTimer(CURLM*, long ms, void* user) {
  auto* self = static_cast<Impl*>(user);
  if (ms < 0) {
    self->curl_due.reset();
  } else {
    self->curl_due = Clock::now() + milliseconds(ms);
  }
  return 0;
}

curl_socket_t Engine::Impl::OnOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Impl*>(user)->open_sockets.fetch_add(1);
  return fd;
}

int Engine::Impl::OnCloseSocket(void* user, curl_socket_t s) {
  static_cast<Impl*>(user)->open_sockets.fetch_sub(1);
  return ::close(s);
}

// ---- Engine ----

Engine& Engine::Get() {
  static Engine* const engine = new Engine(Settings{});
  return *engine;
}

Engine::Engine(const Settings& s) : impl_(std::make_unique<Impl>(s)) {}

Engine::~Engine() = default;

void Engine::Configure(const Settings& s) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->started) {
    vlog::Logf("probe engine: already running, new settings ignored");
    return;
  }
  impl_->settings = s;
}

void Engine::Fetch(Request req, std::function<void(Result)> done) {
  impl_->in_flight.fetch_add(1);
  const Clock::time_point submitted = Clock::now();
  bool running;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    running = impl_->EnsureStarted();
  }
  if (!running) {
    Result r;
    r.error = fmt::format("Get \"{}\": the request engine could not start", req.url);
    impl_->Complete(done, std::move(r));
    return;
  }
  Impl* impl = impl_.get();
  impl_->Submit([impl, req = std::move(req), done = std::move(done), submitted]() mutable {
    impl->StartFetch(std::move(req), std::move(done), submitted);
  });
}

void Engine::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  const Clock::time_point at = Clock::now() + delay;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->EnsureStarted()) return;
  }
  Impl* impl = impl_.get();
  impl_->Submit(
      [impl, at, fn = std::move(fn)]() mutable { impl->timers.emplace(at, std::move(fn)); });
}

void Engine::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->EnsureStarted()) return;
  }
  impl_->Submit(std::move(fn));
}

Result Engine::FetchSync(Request req) {
  if (std::this_thread::get_id() == impl_->thread_id.load()) {
    Result r;
    r.error = fmt::format("Get \"{}\": FetchSync called on the engine thread", req.url);
    return r;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result result;
  };
  auto w = std::make_shared<Wait>();
  milliseconds queue_bound;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    queue_bound = impl_->settings.queue_timeout;
  }
  const auto bound = queue_bound + req.limit + kSyncMargin;
  const std::string url = req.url;
  Fetch(std::move(req), [w](Result r) {
    std::lock_guard<std::mutex> lock(w->mu);
    w->result = std::move(r);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(w->mu);
  if (!w->cv.wait_for(lock, bound, [&] { return w->done; })) {
    Result r;
    r.timed_out = true;
    r.error = fmt::format("Get \"{}\": no answer from the request engine in time", url);
    return r;
  }
  return std::move(w->result);
}

size_t Engine::InFlight() const {
  return impl_->in_flight.load();
}

size_t Engine::OpenSockets() const {
  return impl_->open_sockets.load();
}

}  // namespace probe
