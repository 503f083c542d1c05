// The agent's asynchronous HTTP(S) client. One engine thread drives every outgoing request of the
// process through libcurl's multi interface, so thousands of probes in flight cost sockets and
// memory, not threads, and keep-alive connections, looked-up names and TLS sessions are reused
// across probes. Callers start requests from any thread and get their answer in a callback on the
// engine thread, or wait for it with FetchSync from a thread of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace probe {

// false: accept any server certificate. Probes address LAN/VPN servers by bare IP and judge them
// by what they answer, so a certificate check would only get in the way.
struct TlsPolicy {
  bool verify = false;
};

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"clienteid", "17"}
  // Bounds the request's own exchange: name lookup, connect, TLS handshake, redirects and body.
  // It starts when the request is admitted to a connection (or an HTTP/2 stream on one), not
  // while it waits for its turn behind other requests to the same host.
  std::chrono::milliseconds limit{5000};
  // true: the cloud policy (Settings::tls_verify_cloud and tls_ca_file apply).
  bool verify_tls = false;
  int max_redirects = 10;  // 3xx answers with a Location are followed, same headers kept
  size_t max_body = 16 * 1024 * 1024;  // a larger body fails the request
  // false: the connection is closed after this request instead of being kept for later ones.
  bool keep_alive = true;
};

struct Result {
  bool ok = false;         // an HTTP answer arrived in full (any status)
  bool bad_url = false;    // the URL could not be made into a request
  bool timed_out = false;  // the limit ran out first
  // The request never got its turn within the engine's queue bound (Settings::queue_timeout);
  // nothing was sent.
  bool queue_timeout = false;
  // The status line and headers arrived but the peer ended the body early; body holds what came.
  bool cut_short = false;
  std::string error;  // when !ok: `Get "URL": reason`
  long status = 0;    // of the last answer received, also when !ok
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order

  // The first value of a reply header of the final answer, case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
};

struct Settings {
  bool tls_verify_cloud = true;  // verify certificates of verify_tls requests
  std::string tls_ca_file;       // PEM file of CAs trusted in addition to the system store
  // Cap on the engine's open sockets, busy and kept-alive ones together.
  size_t max_connections = 4096;
  // Cap on requests in progress at once (at most max_connections); the rest wait in a queue. A
  // request busy on a TLS connection holds about 80 KiB, so this also bounds memory. While its
  // thread is saturated the engine takes on fewer (down to 256), so that the requests it has
  // finish within their limits instead of all of them failing together.
  size_t max_requests = 2048;
  // Cap on connections to one scheme://host:port: further requests to it wait (without taking a
  // place among max_requests) for one of them and reuse it. 0: no cap. When many hosts have work,
  // each also gets no more than a fair share (at least 4) of the requests in progress. A host
  // that has answered over HTTP/2 takes up to kStreamsPerConnection requests per connection.
  size_t max_host_connections = 1024;
  // The longest a request waits for its turn; past it, it fails with queue_timeout set.
  std::chrono::milliseconds queue_timeout{60000};
};

// Streams asked of one HTTP/2 connection (servers commonly offer 100 or more).
inline constexpr size_t kStreamsPerConnection = 100;

// What the races, the refresh and the configuration fetch need of an engine: requests, delayed
// starts and posted steps, each completion on one thread at a time. They are handed one (the
// agent's, or in tests a scripted one on a clock the test moves), never reach for it.
class IEngine {
 public:
  virtual ~IEngine() = default;
  // Starts a request. `done` runs exactly once, on the engine's thread; it must not block.
  virtual void Fetch(Request req, std::function<void(Result)> done) = 0;
  // Runs fn on the engine's thread once the delay has passed.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Runs fn on the engine's thread soon.
  virtual void Post(std::function<void()> fn) = 0;
};

class Engine final : public IEngine {
 public:
  // The process-wide engine: never destroyed, its thread started on first use.
  static Engine& Get();

  // An engine of its own (tests). The thread starts on first use; the destructor fails whatever
  // is still in flight ("engine stopped") and joins the thread.
  explicit Engine(const Settings& s = Settings{});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes effect when called before the first request; later calls are logged and ignored.
  void Configure(const Settings& s);

  // Starts a request from any thread. `done` runs exactly once, on the engine thread; it must
  // not block (parse, decide, post more work). An exception it throws is logged and dropped.
  void Fetch(Request req, std::function<void(Result)> done) override;
  // Runs fn on the engine thread once the delay has passed (staggered starts).
  void After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Runs fn on the engine thread soon.
  void Post(std::function<void()> fn) override;
  // Blocks until the result, at most the queue bound plus req.limit plus a second. Never call it on
  // the engine thread (it then fails at once instead of deadlocking).
  Result FetchSync(Request req);

  size_t InFlight() const;     // requests started and not yet completed
  size_t OpenSockets() const;  // sockets the engine holds open, idle keep-alive ones included

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace probe
