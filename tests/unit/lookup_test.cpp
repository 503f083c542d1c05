// The lookup and the refresh guard on a real table: record creation, the age threshold, the
// change check, the debug text, and the Running flag of a refresh. Refresh tasks are captured
// instead of run, so each test decides when (and whether) they run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "qorlibs/license.h"
#include "tests/support/https_server.h"
#include "tests/support/logged_dir.h"
#include "tests/support/real_services.h"
#include "tests/support/redis_server.h"
#include "vantad/base/log.h"
#include "vantad/base/tasks.h"
#include "vantad/detect/connections.h"
#include "vantad/net/probe_engine.h"

namespace {

using namespace std::chrono_literals;

class LookupTest : public ::testing::Test {
 protected:
  size_t Count(const std::string& text) const { return dir_.Count(text); }
  // Runs the captured refresh tasks (and any they post).
  void RunTasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      t();
    }
  }
  int64_t Lookup(int64_t id, int64_t debug = 0) {
    std::string text;
    return table_.Get_Connection_Info(id, debug, text);
  }

  qor::TPublished<TQORLicense> me_{DefaultLicense()};
  std::mutex tasks_mu_;  // lookups from several threads capture tasks at once
  std::vector<std::function<void()>> tasks_;
  VantaConnectionsType table_{me_,
                              [this](std::function<void()> fn) {
                                std::lock_guard<std::mutex> g(tasks_mu_);
                                tasks_.push_back(std::move(fn));
                              },
                              testsupport::RealServices()};
  testsupport::LoggedDir dir_;
};

TEST_F(LookupTest, FirstLookupCreatesOneRecordAndAsksForARefresh) {
  const int64_t idx = Lookup(17);
  ASSERT_EQ(idx, 0);
  VantaConnectionInfoType rec;
  ASSERT_TRUE(table_.CopyRecord(idx, rec));
  EXPECT_EQ(rec.Cliente->Id, 17);
  EXPECT_EQ(rec.Server_id, 1294);
  EXPECT_EQ(rec.CfgInUse.Webserver_contest, 3);
  // Never fetched (age) and never tested (web server): one refresh for both.
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(Count("clienteid: 17 Erro no webserver. Retestando"), 1u);
  RunTasks();
  EXPECT_EQ(Count("Get_Connection_Info_From_Server clienteid: 17"), 1u);
  EXPECT_GE(Count("Get_Connection_Info_From_Server Detectando cliente 17"), 1u);
  ASSERT_TRUE(table_.CopyRecord(idx, rec));
  EXPECT_FALSE(rec.Detector.Running);  // cleared at the end of the run
  EXPECT_EQ(Lookup(17), 0);
  EXPECT_EQ(table_.Size(), 1u);
  // Any 64-bit id is a client like another.
  for (int64_t id : {int64_t{0}, int64_t{-5}, std::numeric_limits<int64_t>::min(),
                     std::numeric_limits<int64_t>::max()}) {
    const int64_t i = Lookup(id);
    ASSERT_TRUE(table_.CopyRecord(i, rec));
    EXPECT_EQ(rec.Cliente->Id, id);
  }
  EXPECT_EQ(table_.Size(), 5u);
}

TEST_F(LookupTest, RunningGuardLetsOneRefreshWorkAndClearsTheFlag) {
  Lookup(21);
  tasks_.clear();
  table_.WithRecord(0, [](VantaConnectionInfoType& r) { r.Detector.Running = true; });
  table_.Get_Connection_Info_From_Server(21);
  EXPECT_EQ(Count("O detector do cliente 21 ja esta rodando"), 1u);
  VantaConnectionInfoType rec;
  table_.CopyRecord(0, rec);
  EXPECT_TRUE(rec.Detector.Running);  // the other run still owns it

  table_.WithRecord(0, [](VantaConnectionInfoType& r) { r.Detector.Running = false; });
  // Many refreshes of one client at once: none is lost in a stuck flag.
  TTaskPool pool(4);
  for (int i = 0; i < 40; ++i) pool.Post([this] { table_.Get_Connection_Info_From_Server(21); });
  for (int i = 0; i < 500 && pool.Pending() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  table_.CopyRecord(0, rec);
  EXPECT_FALSE(rec.Detector.Running);
  EXPECT_GE(Count("Get_Connection_Info_From_Server Detectando cliente 21"), 1u);
  EXPECT_EQ(Count("Get_Connection_Info_From_Server clienteid: 21"), 41u);
}

TEST_F(LookupTest, AgeThresholdIsTwoMinutes) {
  Lookup(30);
  struct Case {
    int seconds;
    size_t tasks;
  } cases[] = {{119, 0}, {121, 1}};
  for (const auto& c : cases) {
    tasks_.clear();
    table_.WithRecord(0, [&](VantaConnectionInfoType& r) {
      r.CfgInUse.Webserver_contest = 0;
      r.AgeOfData =
          qor::TTime::FromUnixNano(qor::TTime::Now().UnixNano() - c.seconds * 1000000000LL, 0);
    });
    Lookup(30);
    EXPECT_EQ(tasks_.size(), c.tasks) << c.seconds << " s";
  }
}

TEST_F(LookupTest, ChangedDeviceIdsForceARetestButTheWebServersDoesNot) {
  using C = VantaClientConnectionInfoType;
  const struct {
    int64_t C::*field;
    const char* name;
  } fields[] = {{&C::Acesso_GID, "Acesso_GID"},
                {&C::Tarsel_GID, "Tarsel_GID"},
                {&C::Mirvo_GID, "Mirvo_GID"},
                {&C::Lusko_GID, "Lusko_GID"},
                {&C::Pelto_GID, "Pelto_GID"},
                {&C::Database_acesso_GID, "Database_acesso_GID"},
                {&C::Database_tarsel_GID, "Database_tarsel_GID"},
                {&C::Webserver_GID, nullptr}};
  int64_t id = 100;
  for (const auto& f : fields) {
    ++id;
    const int64_t idx = Lookup(id);
    table_.WithRecord(idx, [&](VantaConnectionInfoType& r) {
      r.CfgInUse.Webserver_contest = 0;
      r.AgeOfData = qor::TTime::Now();
      r.Cliente.Mutable().*f.field = 55;
    });
    tasks_.clear();
    Lookup(id);
    VantaConnectionInfoType rec;
    table_.CopyRecord(idx, rec);
    if (f.name == nullptr) {
      EXPECT_FALSE(rec.CfgInUse.ForceRetest);
      EXPECT_TRUE(tasks_.empty());
      continue;
    }
    EXPECT_TRUE(rec.CfgInUse.ForceRetest) << f.name;
    EXPECT_EQ(tasks_.size(), 1u) << f.name;
    EXPECT_EQ(Count("clienteid: " + std::to_string(id) + " ForceRetest. " + f.name + " alterado"),
              1u);
    EXPECT_EQ(Count("clienteid: " + std::to_string(id) + " ForceRetest. Retestando"), 1u);
  }
}

TEST_F(LookupTest, DebugTextHoldsBothLinesOnFirstSightOnly) {
  std::string text;
  table_.Get_Connection_Info(44, 1, text);
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(R"(nao existe em memcache: 44 tick: \d+ msclienteid: 44 conidx: 0 tick: \d+ ms)")))
      << text;
  text.clear();
  table_.Get_Connection_Info(44, 1, text);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(clienteid: 44 conidx: 0 tick: \d+ ms)")))
      << text;
  text.clear();
  table_.Get_Connection_Info(44, 0, text);
  EXPECT_EQ(text, "");
}

// Lookups of one due client from many threads at once, through both ways in: one refresh is
// posted, and its line written once, however the lookups interleave.
TEST_F(LookupTest, ConcurrentLookupsOfADueClientPostOneRefresh) {
  Lookup(45);
  tasks_.clear();  // dropped unrun: the client is due and unmarked again
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      std::string text;
      int64_t idx = -1;
      for (int i = 0; i < 250; ++i) {
        if (t % 2 == 0) {
          Lookup(45);
        } else {
          table_.TryGet_Connection_Info(45, 0, text, idx);
        }
      }
    });
  for (auto& th : threads) th.join();
  std::lock_guard<std::mutex> g(tasks_mu_);
  EXPECT_EQ(tasks_.size(), 1u);
  EXPECT_EQ(Count("clienteid: 45 Erro no webserver. Retestando"), 2u);  // first sight, and now
}

TEST_F(LookupTest, QuickLookupOnlyForKnownClients) {
  std::string text;
  int64_t idx = -1;
  EXPECT_FALSE(table_.TryGet_Connection_Info(50, 0, text, idx));  // unknown: needs the stores
  EXPECT_EQ(table_.Size(), 0u);
  Lookup(50);
  EXPECT_TRUE(table_.TryGet_Connection_Info(50, 0, text, idx));
  EXPECT_EQ(idx, 0);
}

// A storm of new clients: beyond max_concurrent_refreshes the refreshes wait their turn in order
// of arrival, each client already marked running, and start as the earlier ones end.
TEST_F(LookupTest, RefreshesBeyondTheBoundWaitInOrder) {
  testsupport::HttpsServer hang("127.0.0.175", 0);  // an endpoint that holds each fetch 1 s
  hang.SetMode(testsupport::Mode::kStallHandshake);
  ASSERT_TRUE(hang.Start());
  TDetectSettings ds;
  ds.cloud_config_endpoints = {hang.Url("")};
  ds.cloud_config_timeout = 1000ms;
  ds.max_concurrent_refreshes = 1;
  table_.SetDetectSettings(ds);
  const auto run_tasks = [this] {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> g(tasks_mu_);
      batch.swap(tasks_);
    }
    for (auto& t : batch) t();
  };
  for (int64_t id : {71, 72, 73}) Lookup(id);
  run_tasks();  // the lookups' refreshes: 71 starts, 72 and 73 wait
  VantaConnectionInfoType rec;
  for (int64_t idx : {0, 1, 2}) {
    ASSERT_TRUE(table_.CopyRecord(idx, rec));
    EXPECT_TRUE(rec.Detector.Running) << rec.Cliente->Id;
  }
  EXPECT_EQ(Count("GetInfoFromServer do cliente 71 requisitando"), 1u);
  EXPECT_EQ(Count("GetInfoFromServer do cliente 72 requisitando"), 0u);
  // A waiting refresh writes its opening lines when its turn comes, not on arrival.
  EXPECT_EQ(Count("Get_Connection_Info_From_Server clienteid: 72"), 0u);
  EXPECT_EQ(Count("Get_Connection_Info_From_Server Detectando cliente 72"), 0u);
  // A waiting client's next lookup queues no second refresh of it, not even a task that finds
  // it running.
  const size_t before = Count("Get_Connection_Info_From_Server clienteid: 73");
  Lookup(73);
  run_tasks();
  EXPECT_EQ(Count("Get_Connection_Info_From_Server clienteid: 73"), before);
  EXPECT_EQ(Count("O detector do cliente 73 ja esta rodando"), 0u);

  // Each ending refresh hands its place to the next in line.
  const auto end = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < end) {
    run_tasks();
    ASSERT_TRUE(table_.CopyRecord(2, rec));
    if (!rec.Detector.Running) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(rec.Detector.Running);
  // The last refresh ends on the engine's thread, in the callback that cleared the flag: once
  // something posted after it has run, the table is no longer in use there.
  auto drained = std::make_shared<std::promise<void>>();
  probe::Engine::Get().Post([drained] { drained->set_value(); });
  EXPECT_EQ(drained->get_future().wait_for(5s), std::future_status::ready);
  const std::string log = dir_.Log();
  const size_t at71 = log.find("GetInfoFromServer do cliente 71 fim da requisicao");
  const size_t at72 = log.find("GetInfoFromServer do cliente 72 requisitando");
  const size_t at73 = log.find("GetInfoFromServer do cliente 73 requisitando");
  ASSERT_NE(at73, std::string::npos);
  EXPECT_LT(at71, at72);
  EXPECT_LT(at72, at73);
  // 72's opening lines come with its own turn: after 71's refresh began, just before its fetch.
  const size_t opens72 = log.find("Get_Connection_Info_From_Server Detectando cliente 72");
  EXPECT_LT(log.find("GetInfoFromServer do cliente 71 requisitando"), opens72);
  EXPECT_LT(opens72, at72);
  for (int64_t id : {71, 72, 73}) {
    for (const std::string line : {"Get_Connection_Info_From_Server clienteid: ",
                                   "Get_Connection_Info_From_Server Detectando cliente "})
      EXPECT_EQ(Count(line + std::to_string(id)), 1u) << line << id;
  }
  EXPECT_EQ(hang.Connections(), 3u);  // one fetch per client
}

// A Redis that accepts and never answers (a stopped process) holds the first-sight read of a
// new client for seconds. Known clients are answered meanwhile; a second lookup of the new client
// waits for that read and gets the stored record, not a default one in its place.
TEST_F(LookupTest, StoppedRedisHoldsOnlyTheNewClientsLookups) {
  testsupport::RedisServer redis(16461);
  ASSERT_TRUE(redis.Start());
  table_.store.redis_init(redis.Address());
  ASSERT_TRUE(table_.store.DbUse_Redis);
  ASSERT_EQ(redis.Cli(R"(SET conn:cliente:61 '{"cliente":{"id":61,"nome":"Guardado"}}')"), "OK");
  Lookup(60);

  redis.Pause();
  std::atomic<bool> first_done{false}, second_done{false};
  int64_t first = -1, second = -1;
  std::thread a([&] {
    first = Lookup(61);
    first_done = true;
  });
  std::this_thread::sleep_for(300ms);  // a is in its store read by now
  std::thread b([&] {
    second = Lookup(61);
    second_done = true;
  });
  std::this_thread::sleep_for(200ms);
  std::string text;
  int64_t idx = -1;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(table_.TryGet_Connection_Info(60, 0, text, idx));
    EXPECT_EQ(Lookup(60), 0);
  }
  // Answered while the new client's read still hangs (it cannot end before Redis answers).
  EXPECT_FALSE(first_done);
  EXPECT_FALSE(second_done);
  EXPECT_EQ(idx, 0);

  redis.Resume();
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(table_.Size(), 2u);
  VantaConnectionInfoType rec;
  ASSERT_TRUE(table_.CopyRecord(second, rec));
  EXPECT_EQ(rec.Cliente->Nome, "Guardado");
}

}  // namespace
