// The races' accounts for operators: real races against HTTPS servers on loopback addresses
// must name every candidate's fate, the winner and why; accounts survive their packing as they
// went in; a long VPN list is cut to its first entries and a count.
#include "vantad/detect/race_account.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/support/engine_drain.h"
#include "tests/support/https_server.h"
#include "tests/support/real_services.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_engine.h"

namespace {

using raceacct::Kind;
using raceacct::Result;
using raceacct::Server;
using raceacct::Why;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

// Every context in these tests detects on behalf of client 77, so a body naming 77 passes a probe
// and a body naming 5 ends as kWrongClient.
constexpr int64_t kClient = 77;
constexpr int64_t kOther = 5;

std::string InfoBody(int64_t clienteid) {
  VantaServerInfoType info;
  info.Server_clienteid = clienteid;
  return qjson::Marshal(info);
}

// A server on its own loopback address answering with `reply` (the n-th request gets
// replies[min(n, last)]).
struct Site {
  // The counter sits behind a shared_ptr because an atomic cannot be copied while a std::function
  // needs a copyable target; copies of the handler then go on counting together.
  Site(int n, std::vector<HttpsReply> replies) : server("127.0.0." + std::to_string(n), 8443) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    server.SetHandler(
        [replies, count](const std::string&, const std::map<std::string, std::string>&) {
          // fetch_add returns the count before the increment, so with two replies the requests get
          // entries 0, 1, 1 and so on. `replies` must not be empty, or size() - 1 would wrap
          // around.
          return replies[std::min(count->fetch_add(1), replies.size() - 1)];
        });
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the function
    // and do not compile in a constructor.
    EXPECT_TRUE(server.Start());
  }
  std::string Host() const { return server.HostPort(); }
  HttpsServer server;
};

struct Harness {
  TDetectSettings settings;
  std::map<int64_t, std::string> devices;
  raceacct::TAccounts accounts;

  Harness() { testsupport::UsedProbeEngine(); }

  std::shared_ptr<VantaTestes> Context() {
    VantaTestes::Env env;
    testsupport::UseRealServices(env);
    env.my_devid = 1294;
    env.settings = &settings;
    env.accounts = &accounts;
    env.devip = [this](int64_t id) {
      auto it = devices.find(id);
      return it == devices.end() ? std::string() : it->second;
    };
    auto t = VantaTestes::Make(env);
    t->Cliente.Id = kClient;
    t->Cliente.Server_type = "local";
    t->Cliente.Webserver_GID = 501;
    t->Cliente.Pelto_GID = 601;
    t->CfgInUse.Webserver_contest = 3;
    t->CfgInUse.Pelto_contest = 3;
    return t;
  }

  // The race of `server` once its last probe has ended (the account is written then).
  raceacct::TRace AwaitRace(Server server, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Polling is needed because a race gives its answer through the callback while slower probes
      // may still be running. The race is returned by value, so it outlives the account copy `a`.
      if (auto a = accounts.Get(kClient); a && a->races[static_cast<int>(server)])
        return *a->races[static_cast<int>(server)];
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no account of the race";
    return {};
  }
};

// The promise is shared because the callback may be stored as a copyable std::function and a
// promise can only be moved; the callback's own copy also keeps it alive after this function's
// locals are gone.
std::string Await(const std::function<void(VantaTestes::TextDone)>& start) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  start([p](std::string s) { p->set_value(std::move(s)); });
  EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
  return f.valid() ? f.get() : std::string();
}

const raceacct::TCandidate* Find(const raceacct::TRace& r, Kind kind, const std::string& addr,
                                 size_t nth = 0) {
  // `nth` is decremented only when kind and address both match, since && stops early. With nth = 1
  // the first match compares 1 to 0 and is passed over, and the second compares 0 to 0 and is
  // returned. The pointer leads into `r`, so it is good only as long as that trace lives
  // unchanged.
  for (const auto& c : r.candidates)
    if (c.kind == kind && c.address == addr && nth-- == 0) return &c;
  return nullptr;
}

TEST(RaceAccount, WebRaceNamesEveryLoserAndTheRelayAsWinner) {
  Harness h;
  Site lan(120, {{200, InfoBody(kOther), {}, 0ms}});  // another client's server on the LAN
  Site relay(121, {{200, InfoBody(kClient), {}, 100ms}});
  h.settings.webserver_proxy_hosts = {relay.Host(), "127.0.0.122:8443"};  // second: refuses
  h.devices[501] = lan.Host();
  auto t = h.Context();
  t->Cliente.WebserverUrl = "127.0.0.123:8443";  // nothing listens: refused
  t->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", "1.2.3", 0, 0, 0, 0, 0}};
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), relay.Host());

  const raceacct::TRace r = h.AwaitRace(Server::kWeb);
  const auto* detected = Find(r, Kind::kDetected, lan.Host());
  const auto* configured = Find(r, Kind::kConfigured, "127.0.0.123:8443");
  const auto* winner = Find(r, Kind::kRelay, relay.Host());
  const auto* second = Find(r, Kind::kRelay, "127.0.0.122:8443");
  const auto* vpn = Find(r, Kind::kVpn, "1.2.3");
  ASSERT_TRUE(detected && configured && winner && second && vpn);
  EXPECT_EQ(detected->result, Result::kWrongClient);
  EXPECT_EQ(detected->detail, "5");
  EXPECT_EQ(configured->result, Result::kRefused);
  EXPECT_EQ(second->result, Result::kRefused);
  EXPECT_EQ(vpn->result, Result::kSkipped);
  EXPECT_EQ(winner->result, Result::kOk);
  EXPECT_GE(winner->duration_ms, 100);
  ASSERT_GE(r.winner, 0);
  EXPECT_EQ(&r.candidates[static_cast<size_t>(r.winner)], winner);
  EXPECT_EQ(r.why, Why::kFirstPass);
  EXPECT_GE(r.decided_ms, r.started_ms);
  EXPECT_FALSE(h.accounts.Get(kClient)->races[static_cast<int>(Server::kVideo)].has_value());

  // The JSON an operator reads.
  const auto j = boost::json::parse(raceacct::AccountJson(*h.accounts.Get(kClient))).as_object();
  EXPECT_EQ(j.at("clienteid").as_int64(), kClient);
  EXPECT_TRUE(j.at("refresh").is_null());
  const auto& web = j.at("races").at("web").as_object();
  EXPECT_EQ(web.at("winner").at("kind").as_string(), "relay");
  EXPECT_EQ(web.at("winner").at("address").as_string(), relay.Host());
  EXPECT_EQ(web.at("why").as_string(), "first_pass");
  EXPECT_FALSE(j.at("races").as_object().contains("video"));
  for (const auto& c : web.at("candidates").as_array()) {
    const auto& o = c.as_object();
    for (const char* key : {"kind", "address", "start_ms", "result", "duration_ms", "detail",
                            "planned_start_ms", "running_at_decision"})
      EXPECT_TRUE(o.contains(key)) << key;
  }
  // Every web candidate is planned at the start; the decision came at the relay's pass.
  EXPECT_EQ(web.at("candidates").as_array()[0].at("planned_start_ms").as_int64(), 0);
  EXPECT_GE(web.at("decided_after_ms").as_int64(), winner->start_ms + winner->duration_ms);
  EXPECT_EQ(r.first_pass, r.winner);
}

TEST(RaceAccount, VideoRaceDecidedByTheSecondProbe) {
  Harness h;
  // Discovery's address passes at once, then answers late as another client; the configured
  // address passes a little later and again when asked the second time.
  Site detected(124, {{200, InfoBody(kClient), {}, 0ms}, {200, InfoBody(kOther), {}, 400ms}});
  Site configured(125, {{200, InfoBody(kClient), {}, 150ms}});
  h.devices[601] = detected.Host();
  h.settings.pelto_proxy_hosts = {"127.0.0.126:8443"};
  auto t = h.Context();
  t->Cliente.Pelto_ip = configured.Host();
  EXPECT_EQ(Await([&](auto done) { t->pelto_Detect_Connection(done); }), configured.Host());

  const raceacct::TRace r = h.AwaitRace(Server::kVideo);
  EXPECT_EQ(r.why, Why::kSecondProbe);
  ASSERT_GE(r.winner, 0);
  EXPECT_EQ(r.candidates[static_cast<size_t>(r.winner)].kind, Kind::kConfigured);
  const auto* first = Find(r, Kind::kDetected, detected.Host());
  const auto* again = Find(r, Kind::kDetected, detected.Host(), 1);
  const auto* confirmed = Find(r, Kind::kConfigured, configured.Host(), 1);
  ASSERT_TRUE(first && again && confirmed);
  EXPECT_EQ(first->result, Result::kOk);
  EXPECT_EQ(again->result, Result::kWrongClient);
  EXPECT_EQ(again->detail, "second probe: 5");
  EXPECT_GE(again->duration_ms, 400);
  EXPECT_EQ(confirmed->result, Result::kOk);
  EXPECT_GE(confirmed->start_ms, again->start_ms + again->duration_ms);
  // Something had passed before the relay's delay ran out: it was never asked.
  const auto* relay = Find(r, Kind::kRelay, "127.0.0.126:8443");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->result, Result::kNotStarted);
  // Its planned start and why it never came, named by the pass that woke the race (which
  // is not the winner here).
  EXPECT_EQ(relay->planned_ms, 250);
  ASSERT_GE(r.first_pass, 0);
  EXPECT_EQ(&r.candidates[static_cast<size_t>(r.first_pass)], first);
  EXPECT_NE(r.first_pass, r.winner);
  const std::string why = "not needed: detected " + detected.Host() + " passed at " +
                          std::to_string(first->start_ms + first->duration_ms) + " ms";
  EXPECT_EQ(raceacct::NotStartedWhy(r, static_cast<size_t>(relay - r.candidates.data())), why);
  const auto j = boost::json::parse(raceacct::AccountJson(*h.accounts.Get(kClient)));
  const auto& video = j.at("races").at("video").as_object();
  bool shown = false;
  for (const auto& c : video.at("candidates").as_array()) {
    if (c.at("kind").as_string() != "relay") continue;
    shown = true;
    EXPECT_EQ(c.at("detail").as_string(), why);
    EXPECT_EQ(c.at("planned_start_ms").as_int64(), 250);
    EXPECT_EQ(c.at("start_ms").as_int64(), 0);  // as before: a row not started has no start
    EXPECT_FALSE(c.at("running_at_decision").as_bool());
  }
  EXPECT_TRUE(shown);
  // The decision waited for both second probes.
  EXPECT_GE(r.decided_after_ms, confirmed->start_ms + confirmed->duration_ms);
  EXPECT_EQ(video.at("decided_after_ms").as_int64(), r.decided_after_ms);
}

TEST(RaceAccount, LongVpnListsAreCutAndUnprobedEntriesNotStarted) {
  Harness h;
  Site relay(127, {{200, InfoBody(kClient), {}, 0ms}});
  Site vpn(128, {{200, InfoBody(kOther), {}, 300ms}});  // still busy when the relay wins
  h.settings.webserver_proxy_hosts = {relay.Host()};
  auto t = h.Context();
  t->Cliente.Webserver_GID = 0;  // no device id: the detected address is left out
  t->Cliente.WebserverUrl = "";  // cannot make a URL
  std::vector<VantaClientVpnType> vpns(5000, {"", vpn.Host(), 0, 0, 0, 0, 0});
  vpns[1].Ipv4 = "short";
  t->Cliente.Vpns = vpns;
  EXPECT_EQ(Await([&](auto done) { t->webserver_Detect_Connection(done); }), relay.Host());

  const raceacct::TRace r = h.AwaitRace(Server::kWeb);
  EXPECT_EQ(r.vpn_more, 5000 - raceacct::kVpnShown);
  size_t shown = 0, not_started = 0;
  for (const auto& c : r.candidates) {
    if (c.kind != Kind::kVpn) continue;
    ++shown;
    if (c.address == "short") {
      EXPECT_EQ(c.result, Result::kSkipped);
    }
    if (shown == 1) {
      EXPECT_EQ(c.result, Result::kWrongClient);
    }
    not_started += c.result == Result::kNotStarted;
    EXPECT_NE(c.result, Result::kOk);
  }
  EXPECT_EQ(shown, raceacct::kVpnShown);
  EXPECT_GT(not_started, 0u);  // the walk stopped once the relay had won
  // The walk's first entry was still waiting for its answer when the relay won; the entries
  // after it were planned only after the one before, and were not needed.
  const auto* relay_row = Find(r, Kind::kRelay, relay.Host());
  ASSERT_TRUE(relay_row);
  EXPECT_FALSE(relay_row->running_at_decision);
  const std::string why = "not needed: relay " + relay.Host() + " passed at " +
                          std::to_string(relay_row->start_ms + relay_row->duration_ms) + " ms";
  size_t vpn_row = 0;
  for (size_t i = 0; i < r.candidates.size(); ++i) {
    const auto& c = r.candidates[i];
    if (c.kind != Kind::kVpn) continue;
    SCOPED_TRACE(vpn_row);
    EXPECT_EQ(c.planned_ms, vpn_row == 0 ? 0 : raceacct::kAfterPrevious);
    EXPECT_EQ(c.running_at_decision, vpn_row == 0);
    if (c.result == Result::kNotStarted) {
      EXPECT_EQ(raceacct::NotStartedWhy(r, i), why);
    }
    ++vpn_row;
  }
  const auto* detected = Find(r, Kind::kDetected, "");
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->result, Result::kSkipped);
  EXPECT_EQ(detected->detail, "device id 0 or less");
  const auto* configured = Find(r, Kind::kConfigured, "");
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->result, Result::kError);

  // The marker goes right after the VPN entries shown.
  const auto j = boost::json::parse(raceacct::AccountJson(*h.accounts.Get(kClient)));
  const auto& cands = j.at("races").at("web").at("candidates").as_array();
  size_t marker = cands.size();
  for (size_t i = 0; i < cands.size(); ++i)
    if (cands[i].as_object().contains("more")) marker = i;
  ASSERT_LT(marker, cands.size());
  EXPECT_EQ(cands[marker].at("more").as_int64(), 5000 - 16);
  EXPECT_EQ(cands[marker - 1].at("kind").as_string(), "vpn");
  EXPECT_EQ(cands[marker + 1].at("kind").as_string(), "relay");
}

// What goes into the store comes out the same, whatever the addresses and texts look like.
TEST(RaceAccount, PackingKeepsEveryField) {
  raceacct::TAccounts store;
  raceacct::TRace r;
  r.started_ms = 1766200000123;
  r.decided_ms = r.started_ms + 4321;
  const struct {
    Kind kind;
    const char* addr;
    Result result;
    int64_t start, duration;
    const char* detail;
    int64_t planned = 0;
    bool running = false;
  } rows[] = {
      {Kind::kDetected, "192.168.1.20", Result::kWrongClient, 0, 12, "5"},
      {Kind::kConfigured, "127.0.0.5:8443", Result::kRefused, 0, 0, "", 0, true},
      {Kind::kVpn, "10.251.1.2", Result::kTimeout, 100, 5000, "timed out", 100},
      {Kind::kVpn, "10.252.1.2", Result::kQueueTimeout, 5100, 5000, "", raceacct::kAfterPrevious,
       true},
      {Kind::kVpn, "short", Result::kSkipped, 0, 0, "address shorter than 7 characters"},
      {Kind::kRelay, "relay1.example.net", Result::kOk, 0, 80000, ""},
      {Kind::kRelay, "[::1]:8443", Result::kTls, 250, 3, "SSL error", 250},
      {Kind::kCloud, "", Result::kError, 0, 0, "no URL"},
      {Kind::kOwn, "1.2.3.4:0", Result::kHttpStatus, 7, 7, "404"},
      {Kind::kConfigured, "127.0.0.5:8443", Result::kNotStarted, 0, 0, "", 1000},
      {Kind::kDetected, "192.168.1.20", Result::kOk, 80000, 9, "second probe"},
  };
  for (const auto& x : rows) {
    r.candidates.push_back({x.kind, x.addr, x.start, x.result, x.duration, x.detail});
    r.candidates.back().planned_ms = x.planned;
    r.candidates.back().running_at_decision = x.running;
  }
  r.winner = 5;
  r.first_pass = 2;
  r.decided_after_ms = 4321;
  r.why = Why::kDecisionOrder;
  r.vpn_more = 123456;
  r.vpn_end = 5;
  store.PutRace(kClient, Server::kVideo, r);
  store.RefreshStarted(kClient);
  store.RefreshEndpoint(kClient, "https://a", "Couldn't connect to server", false, false);
  store.RefreshEndpoint(kClient, "https://b", "", true, true);
  store.RefreshFinished(kClient);
  store.PutRace(kClient + 1, Server::kCloud, r);

  const auto a = store.Get(kClient);
  ASSERT_TRUE(a && a->races[1]);
  const raceacct::TRace& back = *a->races[1];
  EXPECT_EQ(back.started_ms, r.started_ms);
  EXPECT_EQ(back.decided_ms, r.decided_ms);
  EXPECT_EQ(back.winner, 5);
  EXPECT_EQ(back.first_pass, 2);
  EXPECT_EQ(back.decided_after_ms, 4321);
  EXPECT_EQ(back.why, Why::kDecisionOrder);
  EXPECT_EQ(back.vpn_more, 123456u);
  EXPECT_EQ(back.vpn_end, 5u);
  ASSERT_EQ(back.candidates.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].addr);
    const auto& c = back.candidates[i];
    EXPECT_EQ(c.kind, rows[i].kind);
    EXPECT_EQ(c.address, rows[i].addr);
    EXPECT_EQ(c.result, rows[i].result);
    EXPECT_EQ(c.start_ms, rows[i].start);
    EXPECT_EQ(c.duration_ms, rows[i].duration);
    EXPECT_EQ(c.detail, rows[i].detail);
    EXPECT_EQ(c.planned_ms, rows[i].planned);
    EXPECT_EQ(c.running_at_decision, rows[i].running);
  }
  // A race not decided keeps that too; its unstarted row then has no reason yet.
  raceacct::TRace open;
  open.started_ms = r.started_ms;
  open.candidates.push_back({Kind::kRelay, "relay2.example.net", 0, Result::kNotStarted, 0, ""});
  open.candidates.back().planned_ms = 1000;
  store.PutRace(kClient + 3, Server::kVideo, open);
  const auto o = store.Get(kClient + 3);
  ASSERT_TRUE(o && o->races[1]);
  EXPECT_EQ(o->races[1]->decided_after_ms, -1);
  EXPECT_EQ(o->races[1]->first_pass, -1);
  EXPECT_EQ(raceacct::NotStartedWhy(*o->races[1], 0), "");
  const auto oj = boost::json::parse(raceacct::AccountJson(*o));
  EXPECT_TRUE(oj.at("races").at("video").at("decided_after_ms").is_null());
  // Without a pass, a decided race names when it was decided.
  open.decided_after_ms = 5003;
  EXPECT_EQ(raceacct::NotStartedWhy(open, 0), "not needed: the race was decided at 5003 ms");
  ASSERT_TRUE(a->refresh);
  EXPECT_TRUE(a->refresh->accepted);
  EXPECT_EQ(a->refresh->endpoint, "https://b");
  ASSERT_EQ(a->refresh->errors.size(), 1u);
  EXPECT_EQ(a->refresh->errors[0], "https://a: Couldn't connect to server");
  EXPECT_STREQ(store.RefreshStateOf(kClient), "ok");
  EXPECT_EQ(store.RefreshStateOf(kClient + 1), nullptr);
  EXPECT_EQ(store.LastFetchError().clienteid, kClient);
  EXPECT_FALSE(store.Get(kClient + 2).has_value());
  EXPECT_EQ(store.Size(), 3u);
}

// The clients whose configuration the service refused are those whose last finished refresh
// got answers and no acceptance; an endpoint that did not answer refuses nothing.
TEST(RaceAccount, RefusedClientsFollowTheLastRefresh) {
  raceacct::TAccounts store;
  const auto refresh = [&](int64_t id, bool answered, bool accepted) {
    store.RefreshStarted(id);
    store.RefreshEndpoint(id, "https://a", accepted ? "" : "HTTP 404: no configuration", answered,
                          accepted);
    store.RefreshFinished(id);
  };
  refresh(1, true, false);   // refused
  refresh(2, false, false);  // nobody answered: failed, not refused
  refresh(3, true, true);
  store.RefreshStarted(4);  // still running: not judged yet
  store.RefreshEndpoint(4, "https://a", "HTTP 404: no configuration", true, false);
  EXPECT_EQ(store.RefusedClients(), (std::unordered_set<int64_t>{1}));
  EXPECT_STREQ(store.RefreshStateOf(1), "not_accepted");
  refresh(1, true, true);  // accepted at last
  refresh(3, true, false);
  EXPECT_EQ(store.RefusedClients(), (std::unordered_set<int64_t>{3}));
}

TEST(RaceAccount, FailuresAreNamedByTheirCause) {
  struct Case {
    probe::Result r;
    Result want;
  };
  const auto failed = [](std::string error, bool timed_out = false, bool bad_url = false) {
    probe::Result r;
    r.error = std::move(error);
    r.timed_out = timed_out;
    r.bad_url = bad_url;
    return r;
  };
  // Two causes can share the same flags, so the text decides: all three timeouts set `timed_out`,
  // but those that speak of waiting for a turn count as kQueueTimeout. A bad URL and an unresolved
  // name have no result of their own and come out as kError.
  const Case cases[] = {
      {failed("Get \"https://x/\": Failed to connect to x port 1 after 0 ms: Couldn't connect to "
              "server"),
       Result::kRefused},
      {failed("Get \"https://x/\": Operation timed out after 5000 milliseconds", true),
       Result::kTimeout},
      {failed("Get \"https://x/\": timed out after 5000 ms waiting for its turn", true),
       Result::kQueueTimeout},
      {failed("Get \"https://x/\": no turn within 5000 ms", true), Result::kQueueTimeout},
      {failed("Get \"https://x/\": OpenSSL/3.0: error:0A00010B:SSL routines::wrong version"),
       Result::kTls},
      {failed("parse \"https:///x\": Bad hostname", false, true), Result::kError},
      {failed("Get \"https://nohost/\": Could not resolve host: nohost"), Result::kError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r.error);
    const auto n = raceacct::FailedRequest(c.r);
    EXPECT_EQ(n.result, c.want);
    EXPECT_EQ(n.detail.find("Get \""), std::string::npos);  // the address is in the row already
  }
}

}  // namespace
