// The agent with a Redis made highly available by Sentinel: a master and two replicas behind a
// password, three Sentinels. The agent finds the master through them, keeps answering while
// the master stops (SIGSTOP) and follows the one they elect, and no record Redis acknowledged
// is lost; the password shows nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/support/redis_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kGroupBase = 16900;  // 16900-16902, the Sentinels 16910-16912, 16930
constexpr const char* kPassword = "site-redis-pw-7781";

// Rows of the key table as another agent of the suite would have written them.
void StoreRows(const Agent& a, int64_t from, int64_t to) {
  std::string sql =
      "create table if not exists tblkeys (id INTEGER PRIMARY KEY AUTOINCREMENT,clienteid int8 not "
      "null,chave text not null, valor text);";
  for (int64_t id = from; id <= to; ++id) {
    VantaConnectionInfoType r;
    r.Cliente.Mutable().Id = id;
    r.Cliente.Mutable().Nome = "cliente " + std::to_string(id);
    sql += "insert into tblkeys (clienteid,chave,valor) values (" + std::to_string(id) +
           ",'conn','" + C_Encrypt_String(qjson::Marshal(r)) + "');";
  }
  std::filesystem::create_directories(a.Root() + "/var/qort/.data");
  std::ofstream(a.Root() + "/rows.sql") << sql;
  testsupport::Shell("sqlite3 " + a.Root() + "/var/qort/.data/vantad.db < " + a.Root() +
                     "/rows.sql");
}

// The master the status page names, "" when none.
std::string PageMaster(uint16_t op) {
  const std::string st = Http(op, "GET", "/status.json", {}, 2s).body;
  const std::string key = R"("redis_master":")";
  const size_t at = st.find(key);
  if (at == std::string::npos) return "";
  const size_t end = st.find('"', at + key.size());
  return st.substr(at + key.size(), end - at - key.size());
}

TEST(AgentRedisHA, SentinelMasterFollowedThroughAFailoverWithEveryLookupAnswered) {
  testsupport::SentinelGroup group(kGroupBase, kPassword);
  ASSERT_TRUE(group.Start());
  Agent a;
  const uint16_t port = TestPort(260), op = TestPort(261);
  std::string sentinels;
  for (const auto& s : group.SentinelAddresses()) sentinels += (sentinels.empty() ? "" : ", ") + s;
  a.AddSetting("redis_address = 127.0.0.1:1");  // not used with Sentinels
  a.AddSetting(std::string("redis_password = ") + kPassword);
  a.AddSetting("redis_sentinels = " + sentinels);
  a.AddSetting("redis_master_name = vantad");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  constexpr int64_t kFirst = 300, kLast = 319, kLater = 330;
  StoreRows(a, kFirst, kLater);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const std::string old_master = group.Server(0).Address();
  ASSERT_TRUE(a.WaitOutput("Redis: master vantad at " + old_master, 10s)) << a.Output();
  EXPECT_EQ(PageMaster(op), old_master);

  const auto lookup = [&](int64_t id) {
    return Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(id)}},
                2s);
  };
  // Each record comes from SQLite and is written to Redis; "Redis save OK" only once a replica
  // holds it too.
  for (int64_t id = kFirst; id <= kLast; ++id) {
    const auto r = lookup(id);
    EXPECT_NE(r.body.find("\"nome\":\"cliente " + std::to_string(id) + "\""), std::string::npos)
        << r.body;
  }
  for (int64_t id = kFirst; id <= kLast; ++id)
    ASSERT_TRUE(a.WaitOutput("Redis save OK: " + std::to_string(id), 5s)) << id;

  group.Server(0).Pause();
  const auto t0 = Clock::now();
  int unanswered = 0, asked = 0;
  Clock::duration followed{};
  std::string master;
  while (Clock::now() - t0 < 20s) {
    for (int64_t id = kFirst; id <= kLast; ++id) {
      const auto r = lookup(id);
      ++asked;
      if (r.status != 200 || r.body.find("\"id\":" + std::to_string(id) + ",") == std::string::npos)
        ++unanswered;
    }
    master = PageMaster(op);
    if (!master.empty() && master != old_master) {
      followed = Clock::now() - t0;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(unanswered, 0) << "of " << asked;
  ASSERT_NE(master, old_master) << a.Output();
  EXPECT_LT(followed, 10s);
  EXPECT_EQ(master, group.Master());
  std::printf("agent followed the failover in %lld ms, %d lookups answered meanwhile\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(followed).count()),
              asked);
  testsupport::RedisServer* now = group.ServerAt(master);
  ASSERT_NE(now, nullptr);
  for (int64_t id = kFirst; id <= kLast; ++id) {
    const std::string v = now->Cli("GET conn:cliente:" + std::to_string(id));
    EXPECT_NE(v.find("\"nome\":\"cliente " + std::to_string(id) + "\""), std::string::npos) << id;
  }
  // A new client after the failover: its record goes to the new master.
  EXPECT_EQ(lookup(kLater).status, 200);
  EXPECT_TRUE(a.WaitOutput("Redis save OK: " + std::to_string(kLater), 10s));
  EXPECT_NE(now->Cli("GET conn:cliente:" + std::to_string(kLater)), "");
  EXPECT_TRUE(a.WaitOutput("Redis: master vantad moved to " + master, 1s));

  EXPECT_EQ(Http(op, "GET", "/status.json", {}, 2s).body.find(kPassword), std::string::npos);
  EXPECT_EQ(Http(op, "GET", "/metrics", {}, 2s).body.find(kPassword), std::string::npos);
  group.Server(0).Resume();
  a.Stop();
  EXPECT_EQ(a.Output().find(kPassword), std::string::npos);
}

// A Redis that is down when the agent starts is used once it answers, without a restart: the
// record read from SQLite meanwhile reaches it, and the page says Redis is on.
TEST(AgentRedisHA, RedisDownAtStartIsUsedOnceItAnswers) {
  testsupport::RedisServer redis(kGroupBase + 30);
  Agent a;
  const uint16_t port = TestPort(262), op = TestPort(263);
  a.AddSetting("redis_address = " + redis.Address());
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  StoreRows(a, 340, 341);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  ASSERT_TRUE(a.WaitOutput("Redis init: ", 5s));
  const auto lookup = [&](int64_t id) {
    return Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(id)}},
                2s);
  };
  EXPECT_NE(lookup(340).body.find(R"("nome":"cliente 340")"), std::string::npos);
  EXPECT_NE(Http(op, "GET", "/status.json", {}, 2s).body.find(R"("redis":"not answering")"),
            std::string::npos);

  ASSERT_TRUE(redis.Start());
  ASSERT_TRUE(a.WaitOutput("Redis init: answering at " + redis.Address(), 20s)) << a.Output();
  bool there = false;
  for (int i = 0; i < 100 && !there; ++i) {
    there = redis.Cli("GET conn:cliente:340").find(R"("nome":"cliente 340")") != std::string::npos;
    if (!there) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(there);
  EXPECT_NE(lookup(341).body.find(R"("nome":"cliente 341")"), std::string::npos);
  EXPECT_TRUE(a.WaitOutput("Redis save OK: 341", 5s));  // read through Redis, filled from SQLite
  EXPECT_EQ(PageMaster(op), redis.Address());
  EXPECT_NE(Http(op, "GET", "/status.json", {}, 2s).body.find(R"("redis":"on")"),
            std::string::npos);
}

}  // namespace
