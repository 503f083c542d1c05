// The request engine against real HTTPS servers on loopback addresses: answers and their
// headers, redirects, the ways a server fails, the body and redirect caps, the certificate
// policies, connection reuse and thread use under concurrency, timers, callers waiting on
// several threads, and the GET client built on the engine.
#include "vantad/net/probe_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_server.h"
#include "vantad/base/log.h"
#include "vantad/net/http_get.h"

namespace {

using namespace std::chrono_literals;
using probe::Engine;
using probe::Request;
using probe::Result;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using testsupport::Mode;
using Clock = std::chrono::steady_clock;
using Headers = std::map<std::string, std::string>;

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process, leaving out "." and "..". The figure covers the whole process, not just the engine, and
// is 0 when the directory can't be opened.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// Gives "-" for an absent header, so that a handler echoing it shows the difference between a
// header that never came and one that came empty. The map compares names exactly, so the case of
// the letters counts.
std::string HeaderOr(const Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "-" : it->second;
}

// Waits, bounded, for a number of asynchronous results.
class Collector {
 public:
  // `expected` has to equal the number of different slots that will be filled; with fewer, Wait
  // runs to its limit and gives false.
  explicit Collector(size_t expected) : expected_(expected) {}
  // Makes the completion callback for request i. It keeps a bare pointer to the collector, which
  // therefore has to live until the last callback has run. Results are keyed by index, so they may
  // arrive in any order, and a second call for the same slot replaces the first result without
  // raising the count.
  std::function<void(Result)> Slot(size_t i) {
    return [this, i](Result r) {
      std::lock_guard<std::mutex> lock(mu_);
      results_[i] = std::move(r);
      // Notified with mu_ still held: the waiter needs the same mutex to leave Wait, so the
      // collector can't be destroyed while this call is using cv_.
      if (results_.size() == expected_) cv_.notify_all();
    };
  }
  bool Wait(std::chrono::seconds limit = 20s) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before sleeping, so results that all came in before Wait was called
    // are not missed. False means the limit passed with slots still empty.
    return cv_.wait_for(lock, limit, [this] { return results_.size() == expected_; });
  }
  // Meant for use after Wait has returned true. The lock covers only the lookup, not the later
  // reading through the reference, and asking for an index with no result inserts an empty one,
  // which would count towards expected_.
  const Result& operator[](size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return results_[i];
  }

 private:
  const size_t expected_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<size_t, Result> results_;
};

// The request most tests start from. Its clienteid of 17 is what the echoing handlers send back,
// so a body ending in "clienteid=17" shows that the header arrived.
Request Get(const std::string& url, std::chrono::milliseconds limit = 5000ms) {
  Request r;
  r.url = url;
  r.limit = limit;
  r.headers = {{"clienteid", "17"}};
  return r;
}

// ---- answers, redirects and caps, against two servers ----

constexpr size_t kBig = 64 * 1024;

// Two servers shared by all tests of a suite, since starting them for each test is not needed.
// Their request counters run on from test to test, so a test has to compare counts before and
// after its own fetch.
class EngineAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The second server comes first because the handler of main_ copies its host and port to build
    // the redirect of /elsewhere.
    other_ = new HttpsServer("127.0.0.151", 0);
    other_->SetHandler([](const std::string& target, const Headers& h) {
      return HttpsReply{200, target + " clienteid=" + HeaderOr(h, "clienteid"), {}, 0ms};
    });
    ASSERT_TRUE(other_->Start());
    main_ = new HttpsServer("127.0.0.150", 0);
    main_->SetHandler([other = other_->HostPort()](const std::string& target, const Headers& h) {
      if (target == "/ok") return HttpsReply{200, "hello", {{"X-Probe", "yes"}, {"X-Probe", "no"}}};
      if (target == "/missing") return HttpsReply{404, "nope", {}};
      if (target == "/fail") return HttpsReply{500, "broken", {}};
      if (target == "/elsewhere") {
        return HttpsReply{302, "moved", {{"Location", "https://" + other + "/final"}}};
      }
      if (target == "/relative") return HttpsReply{301, "", {{"Location", "/echo?x=1"}}};
      if (target == "/loop") return HttpsReply{302, "", {{"Location", "/loop"}}};
      if (target == "/big") return HttpsReply{200, std::string(kBig, 'b'), {}};
      if (target == "/big-chunked") {
        return HttpsReply{200, std::string(kBig, 'c'), {{"Transfer-Encoding", "chunked"}}};
      }
      // Any other path is echoed with its query, which is how the redirect and escaping tests see
      // exactly what target reached the server.
      return HttpsReply{200, target + " clienteid=" + HeaderOr(h, "clienteid"), {}};
    });
    ASSERT_TRUE(main_->Start());
  }
  static void TearDownTestSuite() {
    delete main_;
    delete other_;
  }
  static HttpsServer* main_;
  static HttpsServer* other_;
};
HttpsServer* EngineAnswers::main_ = nullptr;
HttpsServer* EngineAnswers::other_ = nullptr;

// One row of the fetch table. `ok` means that an answer was received in full, not that its status
// was a success: the 404 and 500 rows expect ok with their bodies. An empty `header` skips the
// header check, while "Location=" demands that the header be absent or empty.
struct AnswerCase {
  const char* name;
  std::string target;
  int max_redirects;
  size_t max_body;
  bool ok;
  long status;
  std::string body;
  std::string header;    // "name=value" expected through Result::Header
  std::string error;     // part of the error text
  size_t main_requests;  // requests the first server sees
};

// Inherits the static set-up, which googletest runs once per suite, so this table and the TEST_F
// tests on EngineAnswers each start their own pair of servers.
class EngineAnswerTable : public EngineAnswers, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EngineAnswerTable, Fetch) {
  const AnswerCase& c = GetParam();
  Request req = Get("https://" + main_->HostPort() + c.target);
  req.max_redirects = c.max_redirects;
  req.max_body = c.max_body;
  // Taken just before the fetch, so the difference at the end counts this row's requests alone.
  const size_t before = main_->Requests();
  const Result r = Engine::Get().FetchSync(req);
  EXPECT_EQ(r.ok, c.ok) << r.error;
  EXPECT_FALSE(r.bad_url);
  // Checked on failures too: a body over the cap still reports 200, and a redirect loop reports
  // the 302 it stopped at.
  EXPECT_EQ(r.status, c.status);
  if (c.ok) {
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.error, "");
  } else {
    EXPECT_NE(r.error.find("Get \"" + req.url + "\": "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  if (!c.header.empty()) {
    // Split at the first '=' only, so a value may hold more of them: "location=/echo?x=1" asks for
    // the header "location" and expects "/echo?x=1".
    const size_t eq = c.header.find('=');
    EXPECT_EQ(r.Header(c.header.substr(0, eq)), c.header.substr(eq + 1));
  }
  EXPECT_EQ(main_->Requests() - before, c.main_requests);
}

const std::string kOtherFinal = "/final clienteid=17";

// The caps are inclusive. A body of 65536 bytes passes with max_body 65536 and fails with 65535.
// With max_redirects 4, /loop is asked for once and followed four times, which makes 5 requests
// before the error. With 0 the 301 itself is the answer, and the server sees 1 request instead of
// 2.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineAnswerTable,
    ::testing::Values(
        // First of two values, any case of the name.
        AnswerCase{"Ok", "/ok", 10, kBig, true, 200, "hello", "x-PROBE=yes", "", 1},
        AnswerCase{"AbsentHeaderIsEmpty", "/ok", 10, kBig, true, 200, "hello", "X-None=", "", 1},
        AnswerCase{"NotFoundBody", "/missing", 10, kBig, true, 404, "nope", "", "", 1},
        AnswerCase{"ServerErrorBody", "/fail", 10, kBig, true, 500, "broken", "", "", 1},
        // The header reaches the other host; only the final answer's headers remain.
        AnswerCase{"RedirectToAnotherHost", "/elsewhere", 10, kBig, true, 200, kOtherFinal,
                   "Location=", "", 1},
        AnswerCase{"RelativeRedirect", "/relative", 10, kBig, true, 200, "/echo?x=1 clienteid=17",
                   "", "", 2},
        AnswerCase{"RedirectsOffReturnsThe3xx", "/relative", 0, kBig, true, 301, "",
                   "location=/echo?x=1", "", 1},
        AnswerCase{"RedirectLoopStops", "/loop", 4, kBig, false, 302, "", "", "redirects", 5},
        AnswerCase{"BodyAtTheCap", "/big", 10, kBig, true, 200, std::string(kBig, 'b'), "", "", 1},
        AnswerCase{"BodyOverTheCap", "/big", 10, kBig - 1, false, 200, "", "", "larger than", 1},
        AnswerCase{"ChunkedBodyOverTheCap", "/big-chunked", 10, 1000, false, 200, "", "",
                   "larger than 1000 bytes", 1}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(EngineAnswers, BadUrlsFailAtOnce) {
  const char* const urls[] = {"",
                              "::notaurl",
                              "127.0.0.150/no-scheme",
                              "http://bad host/",
                              "https://[::1",
                              "https://127.0.0.150:99999/",
                              "ftp://127.0.0.150/",
                              "https://127.0.0.150/\x01"};
  for (const char* url : urls) {
    // bad_url sets these apart from network failures, so a caller can tell an address that can
    // never work from a host that did not answer. The error has to quote the URL exactly as given,
    // control byte included.
    const Result r = Engine::Get().FetchSync(Get(url));
    EXPECT_FALSE(r.ok) << url;
    EXPECT_TRUE(r.bad_url) << url;
    EXPECT_NE(r.error.find(url), std::string::npos) << r.error;
  }
  // What curl would refuse raw but browsers send escaped goes out escaped, fragment dropped.
  const Result r = Engine::Get().FetchSync(Get("https://" + main_->HostPort() + "/a b?q=x y#f"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "/a%20b?q=x%20y clienteid=17");
  // Neither the refused URLs nor the finished fetch may stay counted once FetchSync has returned.
  EXPECT_EQ(Engine::Get().InFlight(), 0u);
}

// The same escaping leaves every '%' as it stands, whether it starts an escape or not, and
// encodes the bytes of UTF-8 text.
TEST_F(EngineAnswers, PercentSignsStandAndUtf8IsEncoded) {
  const Result r = Engine::Get().FetchSync(
      Get("https://" + main_->HostPort() + "/%41%zz/s\xc3\xa3o|?q=100%&r=\"x\"#%"));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body, "/%41%zz/s%C3%A3o%7C?q=100%&r=%22x%22 clienteid=17");
}

// ---- the ways a server fails ----

struct FailureCase {
  const char* name;
  Mode mode;
  std::chrono::milliseconds limit;
  bool timed_out;
  bool request_seen;  // the server read the request before failing
};

class EngineFailures : public ::testing::TestWithParam<FailureCase> {};

// Each row gets its own server, already in its failing mode before the first connection. Whatever
// the failure, the error begins with the same "Get "url": " prefix and no partial body is handed
// out.
TEST_P(EngineFailures, FailWithinTheLimit) {
  const FailureCase& c = GetParam();
  HttpsServer server("127.0.0.152", 0);
  server.SetMode(c.mode);
  ASSERT_TRUE(server.Start());
  const Request req = Get(server.Url("/probe"), c.limit);
  const auto start = Clock::now();
  const Result r = Engine::Get().FetchSync(req);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.bad_url);
  EXPECT_EQ(r.timed_out, c.timed_out) << r.error;
  EXPECT_EQ(r.error.find("Get \"" + req.url + "\": "), 0u) << r.error;
  EXPECT_EQ(r.body, "");
  // Failures that do not wait for the limit come well before it.
  EXPECT_LT(took, c.timed_out ? c.limit + 3s : c.limit / 2);
  // A stalled handshake counts no request, because over HTTPS the request can only be sent once
  // the handshake is done.
  EXPECT_EQ(server.Requests(), c.request_seen ? 1u : 0u);
}

// The rows that must time out have a short limit to keep the run quick; the others have a long
// one, so that an early failure can't be mistaken for a timeout.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineFailures,
    ::testing::Values(FailureCase{"Hang", Mode::kHang, 300ms, true, true},
                      FailureCase{"StalledHandshake", Mode::kStallHandshake, 300ms, true, false},
                      FailureCase{"Garbage", Mode::kGarbage, 5000ms, false, true},
                      FailureCase{"Refused", Mode::kRefuse, 5000ms, false, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// All three fetches go through the shared engine, so a kept connection or an earlier failure for
// this host must not spoil a later request. The log proves that /2 never reached the server and
// was not sent again once it answered.
TEST(EngineModes, ServerComesBackAfterRefusing) {
  HttpsServer server("127.0.0.153", 0);
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(Engine::Get().FetchSync(Get(server.Url("/1"))).ok);
  server.SetMode(Mode::kRefuse);
  const Result refused = Engine::Get().FetchSync(Get(server.Url("/2")));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.timed_out) << refused.error;
  server.SetMode(Mode::kAnswer);
  EXPECT_TRUE(Engine::Get().FetchSync(Get(server.Url("/3"))).ok);
  EXPECT_EQ(server.RequestLog(), (std::vector<std::string>{"/1", "/3"}));
}

// ---- certificate policies, each on an engine of its own ----

struct TlsCase {
  const char* name;
  bool ca_signed;     // server certificate signed by the test CA, else self-signed
  bool verify_tls;    // the request asks for the cloud policy
  bool verify_cloud;  // Settings::tls_verify_cloud
  bool ca_file;       // Settings::tls_ca_file names the test CA
  bool by_name;       // reached as "localhost", a name the certificate does not carry
  bool ok;
};

class EngineTls : public ::testing::TestWithParam<TlsCase> {};

// The policy comes from the Settings given at construction, so each row builds an engine of its
// own and no connection accepted under another policy can be reused.
TEST_P(EngineTls, CertificatePolicy) {
  const TlsCase& c = GetParam();
  // "localhost" resolves to 127.0.0.1 here, so the by-name case serves there.
  HttpsServer server(c.by_name ? "127.0.0.1" : "127.0.0.154", 0);
  server.UseCaSignedCertificate(c.ca_signed);
  ASSERT_TRUE(server.Start());
  probe::Settings s;
  s.tls_verify_cloud = c.verify_cloud;
  if (c.ca_file) s.tls_ca_file = HttpsServer::CaFile();
  Engine engine(s);
  // For the by-name row the certificate is signed by a CA the engine knows, which leaves the
  // mismatch with "localhost" as the one ground for refusal.
  Request req = Get(c.by_name ? "https://localhost:" + std::to_string(server.Port()) + "/x"
                              : server.Url("/x"));
  req.verify_tls = c.verify_tls;
  const Result r = engine.FetchSync(req);
  EXPECT_EQ(r.ok, c.ok) << r.error;
  if (c.ok) {
    EXPECT_EQ(r.body, "ok");
  } else {
    // The refusal has to come from the certificate check; a connection that merely ran out of time
    // would fail here.
    EXPECT_FALSE(r.timed_out) << r.error;
    EXPECT_EQ(server.Requests(), 0u);  // refused before any request went out
  }
}

// The certificate is checked only when the request and the settings both ask for it. The first row
// has verify_cloud on but verify_tls off, the last row the reverse, and both accept a self-signed
// certificate. With both on, the CA has to be known and the name has to match.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineTls,
    ::testing::Values(
        TlsCase{"SelfSignedAcceptedUnchecked", false, false, true, true, false, true},
        TlsCase{"SelfSignedRefusedWhenChecked", false, true, true, true, false, false},
        TlsCase{"CaSignedAcceptedWithCaFile", true, true, true, true, false, true},
        TlsCase{"CaSignedRefusedWithoutCaFile", true, true, true, false, false, false},
        TlsCase{"CaSignedRefusedForOtherName", true, true, true, true, true, false},
        TlsCase{"CloudCheckOff", false, true, false, false, false, true}),
    [](const ::testing::TestParamInfo<TlsCase>& info) { return std::string(info.param.name); });

// ---- concurrency, connection reuse, threads ----

TEST(EngineLoad, ConcurrentRequestsShareFewConnectionsAndNoThreads) {
  // With 8 connections and 20 ms per answer, 200 requests need 25 rounds, about 500 ms. That
  // leaves time to sample the counters below while most requests are still waiting.
  HttpsServer server("127.0.0.155", 0);
  server.SetHandler([](const std::string& target, const Headers&) {
    return HttpsReply{200, target, {}, 20ms};
  });
  ASSERT_TRUE(server.Start());
  probe::Settings s;
  s.max_host_connections = 8;
  Engine engine(s);
  ASSERT_TRUE(engine.FetchSync(Get(server.Url("/warm"))).ok);  // the engine thread exists now
  const size_t threads_before = ThreadCount();

  constexpr size_t kRequests = 200;
  Collector results(kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    engine.Fetch(Get(server.Url("/n/" + std::to_string(i))), results.Slot(i));
  }
  // InFlight includes queued requests: at most 8 can be on a connection here, yet the count has to
  // exceed 100.
  const size_t in_flight = engine.InFlight();
  const size_t threads_during = ThreadCount();
  ASSERT_TRUE(results.Wait());
  EXPECT_GT(in_flight, kRequests / 2);  // they really overlapped
  EXPECT_LE(threads_during, threads_before);
  EXPECT_LE(ThreadCount(), threads_before);
  for (size_t i = 0; i < kRequests; ++i) {
    EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
    EXPECT_EQ(results[i].body, "/n/" + std::to_string(i));
  }
  // The extra one is the /warm request.
  EXPECT_EQ(server.Requests(), kRequests + 1);
  EXPECT_LE(server.Connections(), 8u);
  EXPECT_LE(engine.OpenSockets(), 8u);
  EXPECT_GE(engine.OpenSockets(), 1u);  // kept alive for the next probes
  EXPECT_EQ(engine.InFlight(), 0u);
}

// Each wave is complete before the next begins, so at most 20 requests overlap. The 100 requests
// can stay within 20 connections only if later waves take up those left open by earlier ones.
TEST(EngineLoad, WavesOfRequestsReuseKeptConnections) {
  HttpsServer server("127.0.0.156", 0);
  ASSERT_TRUE(server.Start());
  constexpr size_t kWave = 20;
  for (int wave = 0; wave < 5; ++wave) {
    Collector results(kWave);
    for (size_t i = 0; i < kWave; ++i) Engine::Get().Fetch(Get(server.Url("/")), results.Slot(i));
    ASSERT_TRUE(results.Wait());
    for (size_t i = 0; i < kWave; ++i) EXPECT_TRUE(results[i].ok) << results[i].error;
  }
  EXPECT_EQ(server.Requests(), 5 * kWave);
  EXPECT_LE(server.Connections(), kWave);
}

// A new server and engine for each setting make both counters start at zero. The three fetches run
// one after another, so they share one connection when it is kept and need three when it is not;
// in that case no socket may be open after the last fetch returns.
TEST(EngineLoad, KeepAliveOffClosesEachConnection) {
  for (const bool keep : {true, false}) {
    HttpsServer server("127.0.0.164", 0);
    ASSERT_TRUE(server.Start());
    Engine engine;
    for (int i = 0; i < 3; ++i) {
      Request req = Get(server.Url("/"));
      req.keep_alive = keep;
      EXPECT_TRUE(engine.FetchSync(req).ok);
    }
    EXPECT_EQ(server.Connections(), keep ? 1u : 3u) << "keep_alive " << keep;
    EXPECT_EQ(engine.OpenSockets(), keep ? 1u : 0u) << "keep_alive " << keep;
  }
}

TEST(EngineLoad, AdmissionCapQueuesTheRest) {
  HttpsServer server("127.0.0.157", 0);
  server.SetHandler([](const std::string&, const Headers&) {
    return HttpsReply{200, "slow", {}, 100ms};
  });
  ASSERT_TRUE(server.Start());
  probe::Settings s;
  s.max_requests = 2;
  Engine engine(s);
  constexpr size_t kRequests = 6;
  // Two at a time and 100 ms each, the last pair gets its turn after about 200 ms. That is past
  // its own limit of 150 ms, so it could not succeed if the limit ran from the call to Fetch.
  Collector results(kRequests);
  // The last ones wait longer for their turn than their own short limit: it starts only when
  // they get their connection.
  for (size_t i = 0; i < kRequests; ++i)
    engine.Fetch(Get(server.Url("/"), i < 4 ? 5000ms : 150ms), results.Slot(i));
  ASSERT_TRUE(results.Wait());
  for (size_t i = 0; i < kRequests; ++i)
    EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
  EXPECT_LE(server.Connections(), 2u);
  EXPECT_EQ(server.Requests(), kRequests);
}

// One connection to a server that takes 300 ms per answer: a request's limit (600 ms) bounds its
// own exchange however long it queued, and the wait in line has its own bound.
TEST(EngineLoad, LimitStartsAtAdmissionAndTheQueueHasItsOwnBound) {
  HttpsServer server("127.0.0.170", 0);
  server.SetHandler([](const std::string&, const Headers&) {
    return HttpsReply{200, "late", {}, 300ms};
  });
  ASSERT_TRUE(server.Start());
  // On one connection the five requests start at about 0, 300, 600, 900 and 1200 ms. A queue bound
  // of 5000 ms lets all of them through; one of 500 ms lets in those starting at 0 and 300 and
  // fails the other three.
  struct Case {
    const char* name;
    std::chrono::milliseconds queue_timeout;
    size_t answered;  // the first ones answer, the others find no turn in time
  } cases[] = {
      {"queue bound beyond every wait", 5000ms, 5},
      {"queue bound of 500 ms", 500ms, 2},
  };
  for (const Case& c : cases) {
    probe::Settings s;
    s.max_host_connections = 1;
    s.queue_timeout = c.queue_timeout;
    Engine engine(s);
    constexpr size_t kRequests = 5;
    Collector results(kRequests);
    // Issued from a single posted task, the five requests enter the queue together and in order,
    // so the index tells how long each has to wait.
    engine.Post([&] {
      for (size_t i = 0; i < kRequests; ++i)
        engine.Fetch(Get(server.Url("/"), 600ms), results.Slot(i));
    });
    ASSERT_TRUE(results.Wait()) << c.name;
    for (size_t i = 0; i < kRequests; ++i) {
      const Result& r = results[i];
      if (i < c.answered) {
        EXPECT_TRUE(r.ok) << c.name << " " << i << ": " << r.error;
        continue;
      }
      EXPECT_FALSE(r.ok) << c.name << " " << i;
      EXPECT_TRUE(r.queue_timeout) << c.name << " " << i << ": " << r.error;
      // The two flags exclude each other here: timed_out is for an exchange that overran its
      // limit, and these never began one.
      EXPECT_FALSE(r.timed_out) << c.name << " " << i;
      EXPECT_EQ(r.error, "Get \"" + server.Url("/") + "\": no turn within " +
                             std::to_string(c.queue_timeout.count()) + " ms")
          << c.name;
    }
  }
}

TEST(EngineLoad, HostAtItsCapDoesNotHoldUpOthers) {
  HttpsServer stuck("127.0.0.165", 0), fine("127.0.0.166", 0);
  stuck.SetMode(Mode::kHang);
  ASSERT_TRUE(stuck.Start());
  ASSERT_TRUE(fine.Start());
  probe::Settings s;
  s.max_requests = 2;
  s.max_host_connections = 1;
  Engine engine(s);
  // The other server answers while the hanging one still has its requests: two wait behind its
  // one connection instead of taking the second place among max_requests.
  std::atomic<size_t> pending_stuck{0}, stuck_connections{0};
  Collector results(4);
  for (size_t i = 0; i < 3; ++i) {
    // Raised before Fetch, because the callback may run at any moment after it; a decrement coming
    // first would wrap the unsigned counter round.
    ++pending_stuck;
    engine.Fetch(Get(stuck.Url("/"), 1500ms), [&, slot = results.Slot(i)](Result r) {
      --pending_stuck;
      slot(std::move(r));
    });
  }
  std::atomic<size_t> pending_at_fine{0};
  // Takes its snapshot inside the completion callback, while the hanging requests are still open.
  // If they had filled both places, this answer would come only after a 1500 ms timeout and fewer
  // than 3 would be pending. The slot is called last, since filling it may let the test return and
  // end the captured locals.
  engine.Fetch(Get(fine.Url("/")), [&, slot = results.Slot(3)](Result r) {
    pending_at_fine = pending_stuck.load();
    stuck_connections = stuck.Connections();
    slot(std::move(r));
  });
  ASSERT_TRUE(results.Wait());
  EXPECT_TRUE(results[3].ok) << results[3].error;
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(results[i].timed_out) << results[i].error;
  EXPECT_EQ(pending_at_fine.load(), 3u);
  EXPECT_LE(stuck_connections.load(), 1u);
}

TEST(EngineLoad, HangingHostsGetOnlyTheirShare) {
  HttpsServer stuck1("127.0.0.167", 0), stuck2("127.0.0.168", 0), fine("127.0.0.169", 0);
  for (auto* s : {&stuck1, &stuck2}) {
    s->SetMode(Mode::kHang);
    ASSERT_TRUE(s->Start());
  }
  ASSERT_TRUE(fine.Start());
  probe::Settings s;
  s.max_requests = 12;
  Engine engine(s);
  // One burst, so the engine sees the three hosts at once: each may hold a third of the places.
  // The hanging hosts keep theirs, yet every request to the answering host gets its turn.
  Collector results(24);
  // Slots 0 to 7 and 8 to 15 belong to the hanging hosts, 16 to 23 to the answering one. A third
  // of 12 places is 4, so each hanging host times out in two rounds of 2000 ms, about 4 s in all,
  // well inside the 20 s of Wait.
  engine.Post([&] {
    for (size_t i = 0; i < 8; ++i) {
      engine.Fetch(Get(stuck1.Url("/"), 2000ms), results.Slot(i));
      engine.Fetch(Get(stuck2.Url("/"), 2000ms), results.Slot(8 + i));
      engine.Fetch(Get(fine.Url("/"), 1000ms), results.Slot(16 + i));
    }
  });
  ASSERT_TRUE(results.Wait());
  for (size_t i = 16; i < 24; ++i) EXPECT_TRUE(results[i].ok) << i << ": " << results[i].error;
  for (size_t i = 0; i < 16; ++i)
    EXPECT_TRUE(results[i].timed_out) << i << ": " << results[i].error;
}

// The admission limit is shared out by what the hosts want, not by how many there are: hosts
// that hang keep every place they are given, so what each host has received shows its share.
// A host wanting less than an equal share gets all it wants and leaves the rest to the others,
// however few they are; the limit, the connection cap and the smallest share still hold.
TEST(EngineLoad, AdmissionIsSharedBetweenHostsByWhatTheyWant) {
  struct Case {
    const char* name;
    size_t max_requests;
    size_t host_connections;
    std::vector<size_t> requests;  // to each hanging host, in one burst
    std::vector<size_t> admitted;  // what each ends up holding
  } cases[] = {
      {"two busy hosts and a small one use the whole limit", 48, 256, {40, 40, 2}, {23, 23, 2}},
      {"one host alone up to the limit", 48, 256, {60}, {48}},
      {"one host alone up to its connection cap", 48, 10, {60}, {10}},
      {"small wants kept, the rest split evenly", 48, 256, {2, 3, 40, 40, 40}, {2, 3, 15, 14, 14}},
      {"many hosts get equal shares", 48, 256, std::vector<size_t>(12, 10),
       std::vector<size_t>(12, 4)},
      {"few places for many hosts: they take turns", 8, 256, {6, 6, 6, 6}, {2, 2, 2, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<HttpsServer>> servers;
    for (size_t i = 0; i < c.requests.size(); ++i) {
      servers.push_back(std::make_unique<HttpsServer>("127.0.0." + std::to_string(175 + i), 0));
      servers.back()->SetMode(Mode::kHang);
      ASSERT_TRUE(servers.back()->Start()) << c.name;
    }
    size_t total = 0, expected = 0;
    for (size_t i = 0; i < c.requests.size(); ++i) total += c.requests[i];
    for (const size_t a : c.admitted) expected += a;
    std::atomic<size_t> answered{0};
    {
      probe::Settings s;
      s.max_requests = c.max_requests;
      s.max_host_connections = c.host_connections;
      Engine engine(s);
      engine.Post([&] {
        for (size_t i = 0; i < c.requests.size(); ++i) {
          for (size_t n = 0; n < c.requests[i]; ++n) {
            engine.Fetch(Get(servers[i]->Url("/"), 20000ms), [&](Result) { ++answered; });
          }
        }
      });
      const auto received = [&] {
        size_t n = 0;
        for (const auto& server : servers) n += server->Requests();
        return n;
      };
      const Clock::time_point deadline = Clock::now() + 15s;
      while (received() < expected && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      // Nothing beyond the shares follows once they are all in use.
      std::this_thread::sleep_for(300ms);
      std::vector<size_t> got;
      for (const auto& server : servers) got.push_back(server->Requests());
      std::vector<size_t> sorted_got = got, sorted_want = c.admitted;
      // Which of the hosts wanting as much gets an odd place is not fixed.
      for (size_t i = 0; i < got.size(); ++i) {
        for (size_t j = 0; j < got.size(); ++j) {
          if (c.requests[j] == c.requests[i] && j > i && sorted_got[j] > sorted_got[i]) {
            std::swap(sorted_got[i], sorted_got[j]);
          }
        }
      }
      EXPECT_EQ(sorted_got, sorted_want) << c.name;
      EXPECT_EQ(answered.load(), 0u) << c.name;
      EXPECT_EQ(engine.InFlight(), total) << c.name;
    }  // the engine fails what it still holds
    EXPECT_EQ(answered.load(), total) << c.name;
  }
}

// ---- timers, posted work, callbacks ----

TEST(EngineTasks, TimersRunInDeadlineOrder) {
  // Shared, as the engine thread may still hold it when the test is done waiting.
  struct State {
    std::mutex mu;
    std::vector<int> order;
    std::promise<void> all;
  };
  auto st = std::make_shared<State>();
  auto push = [st](int v) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->order.push_back(v);
      // True for exactly one push, the third. This matters because setting a promise twice throws.
      last = st->order.size() == 3;
    }
    if (last) st->all.set_value();
  };
  auto all = st->all.get_future();
  // The later timer is registered first and the posted task last, so the expected order 0, 50, 250
  // can't come from the order of the calls.
  Engine::Get().After(250ms, [push] { push(250); });
  Engine::Get().After(50ms, [push] { push(50); });
  Engine::Get().Post([push] { push(0); });
  ASSERT_EQ(all.wait_for(5s), std::future_status::ready);
  std::lock_guard<std::mutex> lock(st->mu);
  EXPECT_EQ(st->order, (std::vector<int>{0, 50, 250}));
}

TEST(EngineTasks, ThrowingCallbacksDoNotStopTheEngine) {
  HttpsServer server("127.0.0.158", 0);
  ASSERT_TRUE(server.Start());
  // Declared after the server, so it is destroyed first and its callbacks never outlive the server
  // they refer to.
  Engine engine;
  engine.Post([] { throw std::runtime_error("posted"); });
  engine.After(1ms, [] { throw std::runtime_error("timer"); });
  engine.Fetch(Get(server.Url("/a")), [](Result) { throw std::runtime_error("done"); });
  // Work chained from a completion callback runs on, too.
  auto chained = std::make_shared<std::promise<Result>>();
  auto f = chained->get_future();
  // The inner call has to be Fetch: a callback must not block on a result that the engine itself
  // still has to deliver. The promise is shared, so it stays valid even if the test gives up
  // waiting.
  engine.Fetch(Get(server.Url("/b")), [&engine, &server, chained](Result) {
    engine.Fetch(Get(server.Url("/c")), [chained](Result r) { chained->set_value(std::move(r)); });
  });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get().ok);
  EXPECT_TRUE(engine.FetchSync(Get(server.Url("/d"))).ok);
  // One each for /a, /b, /c and /d: a callback that throws neither loses its request nor causes it
  // to be sent again.
  EXPECT_EQ(server.Requests(), 4u);
}

TEST(EngineTasks, FetchSyncOnTheEngineThreadFailsInsteadOfDeadlocking) {
  auto p = std::make_shared<std::promise<Result>>();
  auto f = p->get_future();
  // FetchSync would wait here for a completion that only this same thread can deliver. The error
  // text is checked as well, since a plain connection failure would also give ok false.
  Engine::Get().Post([p] { p->set_value(Engine::Get().FetchSync(Get("https://127.0.0.159/"))); });
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  const Result r = f.get();
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.error.find("engine thread"), std::string::npos) << r.error;
}

// Lines logged by callbacks on the engine thread reach the log in their order; with the log's
// writer stuck on a FIFO nobody reads (where a line logged by its own thread waits 2 s), the
// engine thread goes on at once.
TEST(EngineTasks, LinesLoggedOnTheEngineThreadKeepOrderAndNeverWaitForTheLog) {
  char tmpl[] = "/tmp/probe-engine-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Engine engine;
  const auto log_from_engine = [&engine](const std::string& tag, int lines) {
    auto done = std::make_shared<std::promise<void>>();
    engine.Post([tag, lines, done] {
      for (int i = 0; i < lines; ++i) vlog::Logf("engine {} line {}", tag, i);
      done->set_value();
    });
    return done->get_future().wait_for(1500ms) == std::future_status::ready;
  };
  vlog::Options lo;
  std::string err;

  lo.path = dir + "/fifo";
  ASSERT_EQ(mkfifo(lo.path.c_str(), 0600), 0);
  const int reader = open(lo.path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::signal(SIGPIPE, SIG_IGN);
  ASSERT_TRUE(vlog::log_init(lo, &err)) << err;
  vlog::Line(std::string(200000, 'z'));  // more than the pipe holds: the writer now blocks
  EXPECT_TRUE(log_from_engine("stuck", 200)) << "the engine thread waited for the log";
  close(reader);
  EXPECT_TRUE(vlog::DrainHandedOff(30000ms));

  lo.path = dir + "/log.txt";
  ASSERT_TRUE(vlog::log_init(lo, &err)) << err;
  ASSERT_TRUE(log_from_engine("plain", 500));
  ASSERT_TRUE(vlog::DrainHandedOff(10000ms));
  std::ifstream in(lo.path);
  int next = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("engine plain line ");
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.substr(at), "engine plain line " + std::to_string(next)) << line;
    ++next;
  }
  EXPECT_EQ(next, 500);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(EngineTasks, DestroyedEngineFailsWhatIsInFlight) {
  HttpsServer server("127.0.0.160", 0);
  server.SetMode(Mode::kHang);
  ASSERT_TRUE(server.Start());
  // Outlives the engine's scope below, because the destructor is what delivers these two results.
  Collector results(2);
  {
    Engine engine;
    engine.Fetch(Get(server.Url("/hang")), results.Slot(0));
    engine.Fetch(Get(server.Url("/hang")), results.Slot(1));
    // Waits until the server has read both requests, so that they are truly under way when the
    // engine is destroyed. The bound keeps a failure from hanging the test.
    const auto deadline = Clock::now() + 5s;
    while (server.Requests() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  }
  // The results are due by the end of the destructor, so a short wait is enough. It also stays
  // below the requests' own limit of 5000 ms, and the error text rules out a timeout.
  ASSERT_TRUE(results.Wait(1s));
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(results[i].ok);
    EXPECT_NE(results[i].error.find("engine stopped"), std::string::npos) << results[i].error;
  }
}

// Every call has its own path and its own clienteid, t * 100 + i, from 0 up to 709, and both come
// back in the body. An answer handed to the wrong thread, or a header mixed up between requests,
// therefore shows as a mismatch.
TEST(EngineTasks, FetchSyncFromManyThreads) {
  HttpsServer server("127.0.0.161", 0);
  server.SetHandler([](const std::string& target, const Headers& h) {
    return HttpsReply{200, target + "|" + HeaderOr(h, "clienteid"), {}, 0ms};
  });
  ASSERT_TRUE(server.Start());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Request req = Get(server.Url(target));
        req.headers = {{"clienteid", std::to_string(t * 100 + i)}};
        const Result r = Engine::Get().FetchSync(req);
        // Mismatches are added up in an atomic and judged once on the main thread after the joins.
        if (!r.ok || r.body != target + "|" + std::to_string(t * 100 + i)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.Requests(), 80u);
}

// ---- the GET client on the engine ----

class DoGetOnEngine : public ::testing::Test {
 protected:
  // Gives each test a log file in a fresh directory, so the text found by Log comes from that
  // test's own client. mkdtemp writes the final name into its argument, which is why the template
  // is a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/probe-engine-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    vlog::Options lo;
    lo.path = dir_ + "/log.txt";
    std::string err;
    ASSERT_TRUE(vlog::log_init(lo, &err)) << err;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed clean-up there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Reads the file anew on each call, so a test can look again after every step.
  std::string Log() const {
    std::ifstream in(dir_ + "/log.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(DoGetOnEngine, HttpsBodyWithClienteIdAcrossRedirects) {
  HttpsServer server("127.0.0.162", 0);
  server.SetHandler([](const std::string& target, const Headers& h) {
    if (target == "/start") return HttpsReply{307, "", {{"Location", "/end"}}, 0ms};
    return HttpsReply{
        target == "/end" ? 200 : 404, target + " " + HeaderOr(h, "clienteid"), {}, 0ms};
  });
  ASSERT_TRUE(server.Start());
  uHttp client;
  // Larger than 32 bits can hold, so a cut anywhere on the way to the header would change the
  // echoed number.
  client.ClienteId = 987654321012;
  EXPECT_EQ(client.DoGet(server.Url("/start")), "/end 987654321012");
  EXPECT_EQ(client.DoGet(server.Url("/other")), "/other 987654321012");  // 404 body kept
  // A 404 is an answer like any other to the client: its body is returned and nothing is logged as
  // an error.
  EXPECT_EQ(Log().find("ERRO"), std::string::npos) << Log();
}

TEST_F(DoGetOnEngine, FailuresAreLoggedAndEmpty) {
  HttpsServer server("127.0.0.163", 0);
  server.SetMode(Mode::kGarbage);
  ASSERT_TRUE(server.Start());
  uHttp client;
  const std::string url = server.Url("/x");
  EXPECT_EQ(client.DoGet(url), "");
  // Both failures return an empty string, so the log alone tells them apart: "ERRO: Get" for a
  // failed exchange, "Erro: parse" for a URL that was refused. The search is case-sensitive, and
  // the leading newline ties the text to the start of a line.
  EXPECT_NE(Log().find("\nERRO: Get \"" + url + "\": "), std::string::npos) << Log();
  EXPECT_EQ(client.DoGet("http://bad host/"), "");
  EXPECT_NE(Log().find("\nErro: parse \"http://bad host/\": "), std::string::npos) << Log();
}

}  // namespace
