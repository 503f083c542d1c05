// The refresh on a manual clock and a scripted engine, with no real time and no network: the
// age check's two-minute mark read on the table's clock, the whole refresh of a client (the
// fetch walking the endpoints in order, the detection after it, the test times measured on
// the clock, Running cleared at the end), and the order in which refreshes beyond
// max_concurrent_refreshes get their turn. Everything runs on the test's thread: the posted
// tasks are run by hand, and every request waits for the test's answer.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "tests/support/logged_dir.h"
#include "tests/support/scripted_engine.h"
#include "vantad/base/once.h"
#include "vantad/detect/connections.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedEngine;

// A configuration reply for client `id`: a local installation whose web and video servers are
// at their configured addresses (no device ids, VPNs or relays, so each race probes one
// candidate).
std::string ConfigReply(int64_t id) {
  return R"({"cliente":{"id":)" + std::to_string(id) +
         R"(,"nome":"Loja","server_type":"local","webserverurl":"127.0.0.41:8443",)"
         R"("pelto_ip":"127.0.0.42:8443"}})";
}

// What a web or video server of client `id` answers.
probe::Result ServerOf(int64_t id) {
  VantaServerInfoType info;
  info.Server_clienteid = id;
  return ScriptedEngine::Reply(200, qjson::Marshal(info));
}

class RefreshTest : public ::testing::Test {
 protected:
  RefreshTest() {
    settings_.cloud_config_endpoints = {"https://cfg1.test", "https://cfg2.test",
                                        "https://cfg3.test"};
    table_.SetDetectSettings(settings_);
  }

  int64_t Lookup(int64_t id) {
    std::string text;
    return table_.Get_Connection_Info(id, 0, text);
  }
  // Runs the posted tasks, and those they post, until none is left.
  void RunTasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      t();
    }
  }
  VantaConnectionInfoType Record(int64_t idx) {
    VantaConnectionInfoType rec;
    EXPECT_TRUE(table_.CopyRecord(idx, rec));
    return rec;
  }
  // The URLs of every request started so far, in order.
  std::vector<std::string> Started() const {
    std::vector<std::string> out;
    for (const auto& s : engine_.StartedRequests()) out.push_back(s.url);
    return out;
  }
  // Runs the client's posted refresh to its end: the configuration endpoints answer with the
  // client's configuration or refuse, and so do its servers; the clock moves only while
  // nothing is left to answer.
  void Drive(int64_t id, bool config_ok, bool servers_ok) {
    const int64_t idx = table_.Get_Connection_Index(id);
    RunTasks();
    for (int i = 0; i < 500 && Record(idx).Detector.Running; ++i) {
      if (engine_.Answer(
              "clienteid=" + std::to_string(id),
              config_ok ? ScriptedEngine::Reply(200, ConfigReply(id)) : ScriptedEngine::Refused()))
        continue;
      if (engine_.Answer("127.0.0.4", servers_ok ? ServerOf(id) : ScriptedEngine::Refused()))
        continue;
      engine_.Advance(10ms);
      RunTasks();
    }
    RunTasks();
    ASSERT_FALSE(Record(idx).Detector.Running) << id;
  }
  // How many refreshes the lookups asked for since the last call (the posted tasks dropped).
  size_t Posted() {
    const size_t n = tasks_.size();
    tasks_.clear();
    return n;
  }
  static std::string FetchUrl(int n, int64_t id) {
    return "https://cfg" + std::to_string(n) +
           ".test/zeb/system/GetServerConfig.QORT?clienteid=" + std::to_string(id);
  }

  testsupport::LoggedDir dir_;
  testsupport::ManualClock clock_;
  ScriptedEngine engine_{clock_};
  TCloudWebHost cloud_;
  qor::TPublished<TQORLicense> me_{DefaultLicense()};
  std::vector<std::function<void()>> tasks_;
  TDetectSettings settings_;
  VantaConnectionsType table_{me_, [this](std::function<void()> fn) { tasks_.push_back(fn); },
                              TDetectServices{&engine_, &clock_, &cloud_}};
};

// The age is read on the table's clock (two days behind the machine's here, so a real clock
// would find every record due): exactly two minutes is not yet due, a nanosecond more is, the
// zero time always is.
TEST_F(RefreshTest, AgeIsMeasuredOnTheTablesClock) {
  const int64_t idx = Lookup(30);
  struct Case {
    const char* name;
    bool zero_time;
    std::chrono::nanoseconds age;  // of the configuration, at the clock's time
    size_t refreshes;
  } const cases[] = {
      {"fetched now", false, 0ns, 0},
      {"fetched a minute ago", false, 60s, 0},
      {"exactly two minutes old", false, 120s, 0},
      {"a nanosecond past two minutes", false, 120s + 1ns, 1},
      {"an hour old", false, 1h, 1},
      {"dated a minute ahead of the clock", false, -60s, 0},
      {"never fetched (the zero time)", true, 0ns, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.WithRecord(idx, [&](VantaConnectionInfoType& r) {
      r.CfgInUse.Webserver_contest = 0;  // the web server check asks for nothing
      r.AgeOfData = c.zero_time
                        ? qor::TTime()
                        : qor::TTime::FromUnixNano(clock_.WallUnixNano() - c.age.count(), 0);
    });
    tasks_.clear();
    Lookup(30);
    EXPECT_EQ(tasks_.size(), c.refreshes);
  }

  // The same mark reached by moving the clock: the record does not change, time passes.
  table_.WithRecord(idx, [&](VantaConnectionInfoType& r) {
    r.AgeOfData = qor::TTime::FromUnixNano(clock_.WallUnixNano(), 0);
  });
  clock_.Advance(120s);
  tasks_.clear();
  Lookup(30);
  EXPECT_TRUE(tasks_.empty());
  clock_.Advance(1ns);
  Lookup(30);
  EXPECT_EQ(tasks_.size(), 1u);
}

TEST(RefreshAge, SaturatesAtTheEnds) {
  EXPECT_TRUE(TConnectionLookup::AgeDue(INT64_MIN, INT64_MAX));
  EXPECT_TRUE(TConnectionLookup::AgeDue(INT64_MIN, 0));
  EXPECT_FALSE(TConnectionLookup::AgeDue(0, 120'000'000'000));
  EXPECT_TRUE(TConnectionLookup::AgeDue(0, 120'000'000'001));
}

// One whole refresh: the endpoints one after another until one answers for the client, the
// merge, then the detection with its two races; the test times are the clock's, and the run
// ends with Running, the fetch guard and the retest request cleared.
TEST_F(RefreshTest, FetchWalksTheEndpointsThenTheDetectionRunsOnTheClock) {
  const int64_t idx = Lookup(77);
  ASSERT_EQ(tasks_.size(), 1u);  // never fetched, and the web server never reached: one refresh
  RunTasks();
  EXPECT_TRUE(Record(idx).Detector.Running);
  EXPECT_EQ(dir_.Count("O detector do cliente 77 ja esta rodando"), 0u);  // no second task

  // The first endpoint refuses, the second answers for another client: each leads to the next.
  ASSERT_EQ(engine_.Pending(), 1u);
  ASSERT_TRUE(engine_.Answer("cfg1.test", ScriptedEngine::Refused()));
  ASSERT_EQ(engine_.Pending(), 1u);
  ASSERT_TRUE(engine_.Answer("cfg2.test", ScriptedEngine::Reply(200, ConfigReply(5))));
  ASSERT_EQ(engine_.Pending(), 1u);
  const int64_t fetched_at = clock_.WallUnixNano();
  ASSERT_TRUE(engine_.Answer("cfg3.test", ScriptedEngine::Reply(200, ConfigReply(77))));
  EXPECT_EQ(dir_.Count("Info cliente atualizada: 77"), 1u);
  EXPECT_FALSE(Record(idx).Detector.GetInfoFromWebServerRunning);

  // The web race: its one candidate answers 250 ms later.
  ASSERT_EQ(engine_.Pending("ServerInfo.QORT"), 1u);
  engine_.Advance(250ms);
  ASSERT_TRUE(engine_.Answer("127.0.0.41:8443/zeb/system/ServerInfo.QORT", ServerOf(77)));
  // The video race: the configured address passes after 40 ms, its second probe 30 ms later.
  ASSERT_EQ(engine_.Pending("/pelto/Info.QORT"), 1u);
  engine_.Advance(40ms);
  ASSERT_TRUE(engine_.Answer("127.0.0.42:8443/pelto/Info.QORT", ServerOf(77)));
  EXPECT_TRUE(Record(idx).Detector.Running);  // not over before the decision's second probe
  engine_.Advance(30ms);
  ASSERT_TRUE(engine_.Answer("127.0.0.42:8443/pelto/Info.QORT", ServerOf(77)));
  engine_.Advance(1s);  // the video race's later starts find it decided
  RunTasks();
  EXPECT_EQ(engine_.Pending(), 0u);

  const std::vector<std::string> expected = {
      FetchUrl(1, 77),
      FetchUrl(2, 77),
      FetchUrl(3, 77),
      "https://127.0.0.41:8443/zeb/system/ServerInfo.QORT",
      "https://127.0.0.42:8443/pelto/Info.QORT",
      "https://127.0.0.42:8443/pelto/Info.QORT",
  };
  EXPECT_EQ(Started(), expected);
  const VantaConnectionInfoType rec = Record(idx);
  EXPECT_EQ(rec.Cliente->Nome, "Loja");
  EXPECT_EQ(rec.CfgInUse.Webserver_contest, 0);
  EXPECT_EQ(rec.CfgInUse.WebserverUrl, "127.0.0.41:8443");
  EXPECT_EQ(rec.CfgInUse.Webserver_test_time, 250);
  EXPECT_EQ(rec.CfgInUse.Pelto_contest, 0);
  EXPECT_EQ(rec.CfgInUse.Pelto_ip, "127.0.0.42:8443");
  EXPECT_EQ(rec.CfgInUse.Pelto_test_time, 70);
  EXPECT_FALSE(rec.CfgInUse.ForceRetest);
  EXPECT_FALSE(rec.Detector.Running);
  EXPECT_FALSE(rec.Detector.GetInfoFromWebServerRunning);
  // The configuration is dated by the clock: the next lookup finds nothing due.
  EXPECT_EQ(rec.AgeOfData.UnixNano(), fetched_at);

  const auto account = table_.Accounts().Get(77);
  ASSERT_TRUE(account && account->refresh);
  EXPECT_EQ(account->refresh->endpoint, "https://cfg3.test");
  EXPECT_EQ(account->refresh->errors.size(), 2u);
  EXPECT_TRUE(account->refresh->accepted);
  EXPECT_NE(account->refresh->finished_ms, 0);

  const std::string log = dir_.Log();
  EXPECT_LT(log.find("GetInfoFromServer do cliente 77 fim da requisicao"),
            log.find("Detect_Connection 77 local"));
  tasks_.clear();
  Lookup(77);
  EXPECT_TRUE(tasks_.empty());
}

// How each kind of answer of the first endpoint ends the walk: only a reply for the client
// stops it; anything else leads to the next endpoint, with its reason in the account.
TEST_F(RefreshTest, EachAnswerOfAnEndpointStopsTheWalkOrLeadsOn) {
  struct Case {
    const char* name;
    probe::Result first;
    bool leads_on;
    const char* error;  // the first endpoint's entry in the account ("" = none)
  } const cases[] = {
      {"refused", ScriptedEngine::Refused(), true, "Couldn't connect to server"},
      {"another client", ScriptedEngine::Reply(200, ConfigReply(5)), true,
       "HTTP 200: the reply is for client 5"},
      {"no configuration", ScriptedEngine::Reply(200, "{}"), true,
       "HTTP 200: no configuration in the reply"},
      {"empty, status 503", ScriptedEngine::Reply(503, ""), true, "HTTP 503: empty reply"},
      {"the client's, status 500", ScriptedEngine::Reply(500, ConfigReply(80)), false, ""},
      {"the client's", ScriptedEngine::Reply(200, ConfigReply(80)), false, ""},
  };
  Lookup(80);
  tasks_.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool finished = false;
    table_.Get_Connection_Info_From_Server_01(80, [&] { finished = true; });
    ASSERT_TRUE(engine_.Answer("cfg1.test", c.first));
    EXPECT_EQ(engine_.Pending("cfg2.test"), c.leads_on ? 1u : 0u);
    if (c.leads_on) {
      ASSERT_TRUE(engine_.Answer("cfg2.test", ScriptedEngine::Refused()));
      ASSERT_TRUE(engine_.Answer("cfg3.test", ScriptedEngine::Refused()));
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(engine_.Pending(), 0u);
    const auto account = table_.Accounts().Get(80);
    ASSERT_TRUE(account && account->refresh);
    if (c.leads_on) {
      ASSERT_EQ(account->refresh->errors.size(), 3u);
      EXPECT_NE(account->refresh->errors[0].find(c.error), std::string::npos)
          << account->refresh->errors[0];
      EXPECT_FALSE(account->refresh->accepted);
    } else {
      EXPECT_TRUE(account->refresh->errors.empty());
      EXPECT_EQ(account->refresh->endpoint, "https://cfg1.test");
      EXPECT_TRUE(account->refresh->accepted);
    }
    table_.Accounts().RefreshStarted(80);  // a clean account for the next row
  }
}

// Beyond max_concurrent_refreshes the refreshes wait in order of arrival, each client already
// marked running, and each ending refresh hands its place to the next (started on the pool).
TEST_F(RefreshTest, RefreshesBeyondTheBoundStartInOrderOfArrival) {
  settings_.cloud_config_endpoints = {"https://cfg1.test"};
  settings_.max_concurrent_refreshes = 1;
  table_.SetDetectSettings(settings_);
  for (int64_t id : {71, 72, 73}) Lookup(id);
  RunTasks();
  for (int64_t idx : {0, 1, 2}) EXPECT_TRUE(Record(idx).Detector.Running) << idx;
  EXPECT_EQ(Started(), std::vector<std::string>{FetchUrl(1, 71)});

  for (int64_t id : {71, 72, 73}) {
    SCOPED_TRACE(id);
    // The one refresh running fails its fetch; its detection (an unknown server type) ends at
    // once, and the next one starts only when the pool runs it.
    ASSERT_TRUE(engine_.Answer("clienteid=" + std::to_string(id), ScriptedEngine::Refused()));
    EXPECT_FALSE(Record(id - 71).Detector.Running);
    EXPECT_EQ(engine_.Pending(), 0u);
    RunTasks();
  }
  EXPECT_EQ(Started(),
            (std::vector<std::string>{FetchUrl(1, 71), FetchUrl(1, 72), FetchUrl(1, 73)}));
  for (int64_t idx : {0, 1, 2}) EXPECT_FALSE(Record(idx).Detector.Running) << idx;
  // Every place was handed back: a new refresh starts at once.
  table_.Get_Connection_Info_From_Server(71);
  EXPECT_EQ(engine_.Pending("clienteid=71"), 1u);
  ASSERT_TRUE(engine_.Answer("clienteid=71", ScriptedEngine::Refused()));
  RunTasks();
  EXPECT_FALSE(Record(0).Detector.Running);
}

// One refresh per due record: while a client's refresh is queued or running, its lookups (both
// ways in) post nothing and log nothing, so each line of the refresh is written once; the mark
// goes with the refresh's end, and the next due lookup posts again.
TEST_F(RefreshTest, ManyLookupsOfADueClientMakeOneRefresh) {
  settings_.cloud_config_endpoints = {"https://cfg1.test"};
  table_.SetDetectSettings(settings_);
  const auto lookups = [this] {
    std::string text;
    int64_t idx = -1;
    for (int i = 0; i < 500; ++i) {
      Lookup(90);
      ASSERT_TRUE(table_.TryGet_Connection_Info(90, 0, text, idx));
    }
  };
  Lookup(90);  // first sight: never fetched, web server never tested
  lookups();   // the refresh is queued
  ASSERT_EQ(tasks_.size(), 1u);
  RunTasks();
  lookups();  // and now running
  EXPECT_TRUE(tasks_.empty());
  for (const char* line : {"Get_Connection_Info_From_Server clienteid: 90",
                           "clienteid: 90 Erro no webserver. Retestando",
                           "Get_Connection_Info_From_Server Detectando cliente 90",
                           "GetInfoFromServer do cliente 90 requisitando"})
    EXPECT_EQ(dir_.Count(line), 1u) << line;
  EXPECT_EQ(dir_.Count("O detector do cliente 90 ja esta rodando"), 0u);
  EXPECT_EQ(engine_.CountStarted("GetServerConfig"), 1u);

  Drive(90, true, true);
  lookups();  // settled: nothing due
  EXPECT_TRUE(tasks_.empty());
  engine_.Advance(120s + 1ms);  // across the age mark: one refresh again, however many ask
  lookups();
  EXPECT_EQ(tasks_.size(), 1u);
  RunTasks();
  lookups();
  EXPECT_TRUE(tasks_.empty());
  EXPECT_EQ(dir_.Count("Get_Connection_Info_From_Server clienteid: 90"), 2u);
  EXPECT_EQ(dir_.Count("clienteid: 90 Erro no webserver. Retestando"), 1u);
  EXPECT_EQ(dir_.Count("O detector do cliente 90 ja esta rodando"), 0u);
  EXPECT_EQ(engine_.CountStarted("GetServerConfig"), 2u);
  Drive(90, true, true);  // nothing of the table is left in the engine
}

// A failing client (nothing accepted from the cloud, its web server never reached) is refreshed
// again no sooner than 1 s, 2 s, 4 s ... up to refresh_retry_max after its last failure; the
// lookups in between are answered from the record, without a line. 0 is the rule without a
// backoff: every lookup of a failing client starts a refresh.
TEST_F(RefreshTest, FailingClientIsBackedOffDoublingUpToTheMax) {
  settings_.cloud_config_endpoints = {"https://cfg1.test"};
  settings_.refresh_retry_max = 5000ms;
  table_.SetDetectSettings(settings_);
  Lookup(91);
  Drive(91, false, false);
  size_t refreshes = 1;
  for (int64_t wait_ms : {1000, 2000, 4000, 5000, 5000}) {
    SCOPED_TRACE(wait_ms);
    const size_t lines = dir_.Count("clienteid: 91 Erro no webserver. Retestando");
    for (int i = 0; i < 100; ++i) Lookup(91);
    engine_.Advance(std::chrono::milliseconds(wait_ms - 1));
    Lookup(91);
    EXPECT_TRUE(tasks_.empty());
    EXPECT_EQ(dir_.Count("clienteid: 91 Erro no webserver. Retestando"), lines);
    engine_.Advance(1ms);
    Lookup(91);
    EXPECT_EQ(tasks_.size(), 1u);
    EXPECT_EQ(dir_.Count("clienteid: 91 Erro no webserver. Retestando"), lines + 1);
    Drive(91, false, false);
    ++refreshes;
  }
  EXPECT_EQ(engine_.CountStarted("GetServerConfig.QORT?clienteid=91"), refreshes);
  EXPECT_EQ(dir_.Count("Get_Connection_Info_From_Server clienteid: 91"), refreshes);

  settings_.refresh_retry_max = 0ms;
  table_.SetDetectSettings(settings_);
  for (int i = 0; i < 3; ++i) {
    Lookup(91);
    EXPECT_EQ(tasks_.size(), 1u) << i;
    Drive(91, false, false);
  }
}

// What starts the backoff afresh: a success, a retest asked for, a changed device id (the last
// two refresh at once, inside the wait). After two failures the next wait would be 2 s, then
// 4 s; after any of them and one more failure it is 1 s again.
TEST_F(RefreshTest, BackoffStartsAfreshAfterASuccessARetestOrAChangedDeviceId) {
  settings_.cloud_config_endpoints = {"https://cfg1.test"};
  settings_.refresh_age = 10s;
  table_.SetDetectSettings(settings_);
  struct Case {
    const char* name;
    std::function<void(int64_t id, int64_t idx)> reset;  // ends with one more failure
  } const cases[] = {
      {"a success",
       [this](int64_t id, int64_t) {
         engine_.Advance(2s);
         Lookup(id);
         ASSERT_EQ(Posted(), 1u);
         Lookup(id);  // the mark was given back with the dropped task
         Drive(id, true, true);
         engine_.Advance(10s + 1ms);  // past the refresh age
         Lookup(id);
         ASSERT_EQ(tasks_.size(), 1u);
         Drive(id, false, false);
       }},
      {"a retest asked for",
       [this](int64_t id, int64_t idx) {
         table_.WithRecord(idx, [](VantaConnectionInfoType& r) { r.CfgInUse.ForceRetest = true; });
         Lookup(id);
         ASSERT_EQ(tasks_.size(), 1u);
         EXPECT_EQ(dir_.Count("clienteid: " + std::to_string(id) + " ForceRetest. Retestando"), 1u);
         Drive(id, false, false);
       }},
      {"a changed device id",
       [this](int64_t id, int64_t idx) {
         table_.WithRecord(idx,
                           [](VantaConnectionInfoType& r) { r.Cliente.Mutable().Acesso_GID = 9; });
         Lookup(id);
         ASSERT_EQ(tasks_.size(), 1u);
         EXPECT_EQ(
             dir_.Count("clienteid: " + std::to_string(id) + " ForceRetest. Acesso_GID alterado"),
             1u);
         Drive(id, true, false);  // the configuration is taken, the web server does not answer
       }},
  };
  int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    const int64_t idx = Lookup(id);
    Drive(id, false, false);
    engine_.Advance(1s);
    Lookup(id);
    ASSERT_EQ(tasks_.size(), 1u);
    Drive(id, false, false);
    engine_.Advance(1s);
    Lookup(id);
    EXPECT_EQ(Posted(), 0u);  // two failures: held back 2 s
    c.reset(id, idx);
    engine_.Advance(999ms);
    Lookup(id);
    EXPECT_EQ(Posted(), 0u);
    engine_.Advance(1ms);
    Lookup(id);
    EXPECT_EQ(Posted(), 1u);
  }
}

// refresh_age: a settled client is refreshed once its configuration is older than the setting,
// strictly, whatever the setting.
TEST_F(RefreshTest, RefreshAgeIsTheSetting) {
  for (const auto age : {1000ms, 600000ms}) {
    SCOPED_TRACE(age.count());
    settings_.refresh_age = age;
    table_.SetDetectSettings(settings_);
    const int64_t idx = Lookup(95);
    Posted();
    table_.WithRecord(idx, [&](VantaConnectionInfoType& r) {
      r.CfgInUse.Webserver_contest = 0;
      r.AgeOfData = qor::TTime::FromUnixNano(clock_.WallUnixNano(), 0);
    });
    clock_.Advance(age);
    Lookup(95);
    EXPECT_EQ(Posted(), 0u);
    clock_.Advance(1ns);
    Lookup(95);
    EXPECT_EQ(Posted(), 1u);
  }
}

TEST(RefreshBackoff, WaitDoublesFromOneSecondUpToTheMax) {
  const struct {
    uint32_t failed;
    int64_t max_ms, wait_ms;
  } cases[] = {{1, 60000, 1000},  {2, 60000, 2000},   {3, 60000, 4000}, {6, 60000, 32000},
               {7, 60000, 60000}, {31, 60000, 60000}, {1, 500, 500},    {31, 86400000, 86400000}};
  for (const auto& c : cases)
    EXPECT_EQ(TClientIndex::RetryDelayMs(c.failed, c.max_ms), c.wait_ms)
        << c.failed << " failures, max " << c.max_ms;
  // The count saturates instead of wrapping into a short wait.
  TClientIndex::Slot slot;
  for (int i = 0; i < 100; ++i) slot.RefreshEnded(true, 0, 60000);
  EXPECT_EQ(slot.Failed(), 31u);
  EXPECT_EQ(slot.retry_at_ns, 60000 * 1000000LL);
  EXPECT_TRUE(slot.HeldBack(60000 * 1000000LL - 1, 60000));
  EXPECT_FALSE(slot.HeldBack(60000 * 1000000LL - 1, 0));
  slot.RefreshEnded(false, 0, 60000);
  EXPECT_EQ(slot.Failed(), 0u);
  EXPECT_FALSE(slot.HeldBack(0, 60000));
}

// The device that ends a refresh and a detection: called once, at the first Fire or when the
// last holder lets go without one, and what it holds is let go of at the call.
TEST(OnceDevice, CallsOnceAtTheFirstFireOrWhenTheLastHolderGoes) {
  struct Case {
    const char* name;
    int fires;       // Fire calls, through different holders
    bool keep_held;  // a holder is still there after the fires
  } const cases[] = {
      {"fired once", 1, true},
      {"fired three times", 3, true},
      {"never fired, dropped", 0, false},
      {"fired, then dropped", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    auto once = vbase::Once([&calls, held = std::move(held)] { ++calls; });
    std::vector<std::shared_ptr<vbase::TOnce>> holders(3, once);
    once.reset();
    for (int i = 0; i < c.fires; ++i) holders[static_cast<size_t>(i)]->Fire();
    EXPECT_EQ(calls, c.fires > 0 ? 1 : 0);
    if (c.fires > 0) {
      EXPECT_TRUE(watch.expired());  // let go of at the call
    }
    if (!c.keep_held) holders.clear();
    EXPECT_EQ(calls, c.fires > 0 || !c.keep_held ? 1 : 0);
  }
}

}  // namespace
