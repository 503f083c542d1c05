// The agent with its stores: records that outlive the process in SQLite and Redis, the
// back-fill of Redis from SQLite, and stores that cannot be used: a lost file, a read-only
// mount, a Redis that hangs while the agent is stopped.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/support/https_server.h"
#include "tests/support/redis_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using namespace std::chrono_literals;

const std::string kDb = "var/qort/.data//vantad.db";
constexpr uint16_t kRedisPortBase = 16500;

// A row as another agent of the suite would have written it.
void StoreRow(const Agent& a, int64_t clienteid, const std::string& nome) {
  VantaConnectionInfoType r;
  r.Cliente.Mutable().Id = clienteid;
  r.Cliente.Mutable().Nome = nome;
  r.Server_id = 999;
  r.Server_gid = "outro agente";
  std::filesystem::create_directories(a.Root() + "/var/qort/.data");
  const std::string sql =
      "create table if not exists tblkeys (id INTEGER PRIMARY KEY AUTOINCREMENT,clienteid int8 not "
      "null,chave text not null, valor text);"
      "insert into tblkeys (clienteid,chave,valor) values (" +
      std::to_string(clienteid) + ",'conn','" + C_Encrypt_String(qjson::Marshal(r)) + "');";
  std::ofstream(a.Root() + "/rows.sql") << sql;
  testsupport::Shell("sqlite3 " + a.Root() + "/" + kDb + " < " + a.Root() + "/rows.sql");
}

std::string Record(uint16_t port, int64_t clienteid) {
  return Http(port, "GET", "/zebdevs/DevicesConInfo.QORT",
              {{"clienteid", std::to_string(clienteid)}})
      .body;
}

TEST(AgentStore, StoredRecordsSurviveARestartThroughSqliteAndRedis) {
  testsupport::RedisServer redis(kRedisPortBase + 1);
  ASSERT_TRUE(redis.Start());
  Agent a;
  a.AddSetting("redis_address = " + redis.Address());
  StoreRow(a, 70, "guardado");
  const uint16_t port = TestPort(60);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  std::string body = Record(port, 70);
  EXPECT_NE(body.find(R"("nome":"guardado")"), std::string::npos) << body;
  EXPECT_EQ(
      body.rfind(
          R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,"sqliteid":1,)",
          0),
      0u)
      << body;
  // Redis had nothing: the record was read from SQLite and written to Redis, with our stamp.
  EXPECT_TRUE(a.WaitOutput("Redis read Erro clienteid: 70 erro: redis: nil", 5s));
  EXPECT_TRUE(a.WaitOutput("Redis save OK: 70", 5s));
  const std::string cached = redis.Cli("GET conn:cliente:70");
  EXPECT_EQ(cached.rfind(
                R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,)", 0),
            0u)
      << cached;
  a.Stop();

  // Restart without the SQLite file: Redis alone brings the record back.
  std::filesystem::remove(a.Root() + "/" + kDb);
  a.Start({"-port", std::to_string(port)});
  ASSERT_TRUE(a.WaitServing(port)) << a.Output();
  body = Record(port, 70);
  EXPECT_NE(body.find(R"("nome":"guardado")"), std::string::npos) << body;
}

TEST(AgentStore, WithoutRedisSqliteAloneServes) {
  Agent a;
  a.AddSetting("redis_address = 127.0.0.1:" + std::to_string(kRedisPortBase + 2));
  StoreRow(a, 71, "so sqlite");
  const uint16_t port = TestPort(61);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  EXPECT_TRUE(a.WaitOutput("Redis init: ", 5s));
  EXPECT_TRUE(a.WaitOutput("sqlite ok", 5s));
  EXPECT_NE(Record(port, 71).find(R"("nome":"so sqlite")"), std::string::npos);
  // A client no store knows gets a new record, and the agent keeps answering.
  EXPECT_NE(Record(port, 72).find(R"("webserver_contest":3)"), std::string::npos);
}

TEST(AgentStore, UnusableDatabaseFileLeavesMemoryOnly) {
  Agent a;
  a.AddSetting("redis_address = 127.0.0.1:" + std::to_string(kRedisPortBase + 3));
  a.WriteFile(kDb, "this is not a database\n");
  const uint16_t port = TestPort(62);
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  EXPECT_TRUE(a.WaitOutput("Falhou a tentativa de criar a tabela: ", 5s)) << a.Output();
  EXPECT_EQ(a.Output().find("sqlite ok"), std::string::npos);
  EXPECT_NE(Record(port, 73).find(R"("id":73,)"), std::string::npos);
  EXPECT_NE(Record(port, 73).find(R"("id":73,)"), std::string::npos);
}

// The database file lost under the running agent: deleted, moved away, replaced by another
// database, and its directory made unusable for a while. Every save after that finds the file
// again (re-created as at start) with the client's row in it; while it cannot be written the
// agent is not ready and the failures are counted.
TEST(AgentStore, ALostDatabaseFileIsOpenedAgainAtTheNextSave) {
  namespace fs = std::filesystem;
  // A client of an unknown server type: every lookup refreshes it and so saves its record (no
  // backoff of the failing client here, so each lookup is a save).
  testsupport::HttpsServer config("127.0.0.245", 8443);
  config.UseCaSignedCertificate(true);
  config.SetHandler([](const std::string&, const std::map<std::string, std::string>&) {
    return testsupport::HttpsReply{
        200, R"({"cliente":{"id":81,"server_type":"outro","nome":"Perdido"}})", {}, 0ms};
  });
  ASSERT_TRUE(config.Start());
  Agent a;
  const uint16_t port = TestPort(98), op = TestPort(99);
  a.AddSetting("redis_address = 127.0.0.1:" + std::to_string(kRedisPortBase + 4));
  a.AddSetting("tls_ca_file = " + testsupport::HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("refresh_retry_max_ms = 0");
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const std::string data = a.Root() + "/var/qort/.data";
  const std::string db = a.Root() + "/" + kDb;
  const auto rows = [&] {
    return testsupport::Shell(
        "sqlite3 " + db +
        " \"select count(*) from tblkeys where chave='conn' and clienteid=81\" "
        "2>/dev/null");
  };
  // Lookups (each one a refresh and a save) until `done` holds.
  const auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      Record(port, 81);
      if (done()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  const auto readiness = [&] { return Http(op, "GET", "/readyz", {}, 1s).body; };
  ASSERT_TRUE(until([&] { return rows() == "1"; })) << a.Output();

  struct Case {
    const char* name;
    std::function<void()> lose;
  } const cases[] = {
      {"deleted", [&] { fs::remove(db); }},
      {"moved away", [&] { fs::rename(db, db + ".old"); }},
      {"replaced by another database",
       [&] {
         testsupport::Shell("sqlite3 " + db + ".new 'create table outra (x int);'");
         fs::rename(db + ".new", db);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.lose();
    EXPECT_TRUE(until([&] { return rows() == "1"; })) << a.Output();
  }
  EXPECT_TRUE(a.WaitOutput("Erro checando tabela: no such table: tblkeys", 1s));
  EXPECT_EQ(readiness(), "{\"ready\":true}\n");

  // The directory gone and a file in its place: nothing can be written until it is back.
  fs::rename(data, data + ".gone");
  std::ofstream(data) << "not a directory\n";
  EXPECT_TRUE(until([&] { return readiness().find("store not writable") != std::string::npos; }))
      << a.Output();
  EXPECT_EQ(readiness(), "{\"ready\":false,\"reason\":\"store not writable\"}\n");
  const std::string metrics = Http(op, "GET", "/metrics").body;
  EXPECT_NE(
      metrics.find(R"(vantad_store_operations_total{store="sqlite",op="save",result="error"})"),
      std::string::npos)
      << metrics;
  fs::remove(data);
  fs::create_directories(data);
  EXPECT_TRUE(until([&] { return rows() == "1" && readiness() == "{\"ready\":true}\n"; }))
      << a.Output();
}

// A cloud configuration service that answers every client after `delay`, with a server type
// no detector knows: each refresh is the fetch and one save.
void ServeEveryClient(testsupport::HttpsServer& config, std::chrono::milliseconds delay) {
  config.UseCaSignedCertificate(true);
  config.SetHandler([delay](const std::string& target, const std::map<std::string, std::string>&) {
    const std::string id = target.substr(target.find("clienteid=") + 10);
    return testsupport::HttpsReply{
        200,
        R"({"cliente":{"id":)" + id + R"(,"server_type":"outro","nome":"Cliente )" + id + R"("}})",
        {},
        delay};
  });
}

// SIGTERM while Redis is stopped (SIGSTOP) and first-sight lookups wait on it: every record
// refreshed before the signal is in the SQLite file afterwards, with what the refresh brought.
TEST(AgentStore, StopWithRedisStoppedLeavesEveryRefreshedRecordInSqlite) {
  testsupport::RedisServer redis(kRedisPortBase + 5);
  ASSERT_TRUE(redis.Start());
  testsupport::HttpsServer config("127.0.0.246", 8443);
  ServeEveryClient(config, 1000ms);
  ASSERT_TRUE(config.Start());
  Agent a;
  const uint16_t port = TestPort(230);
  a.AddSetting("redis_address = " + redis.Address());
  a.AddSetting("tls_ca_file = " + testsupport::HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
  ASSERT_TRUE(a.StartServing(port)) << a.Output();

  // Sixty new clients: their refreshes wait a second for the configuration, and Redis stops
  // before any of them is saved.
  for (int64_t id = 1; id <= 60; ++id)
    ASSERT_NE(Record(port, id).find("\"id\":" + std::to_string(id) + ","), std::string::npos);
  redis.Pause();
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookups;
  for (int t = 0; t < 6; ++t)
    lookups.emplace_back([&, t] {
      for (int64_t id = 1000 + 100 * t; !stop; ++id)
        Http(port, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", std::to_string(id)}}, 1s);
    });
  const auto refreshed = [&](int64_t id) {
    return a.Output().find("Info cliente atualizada: " + std::to_string(id) + "\n") !=
           std::string::npos;
  };
  bool all = false;
  for (int i = 0; i < 200 && !all; ++i) {
    std::this_thread::sleep_for(50ms);
    all = true;
    for (int64_t id = 1; id <= 60 && all; ++id) all = refreshed(id);
  }
  EXPECT_TRUE(all) << a.Output();
  ASSERT_EQ(kill(a.Pid(), SIGTERM), 0);
  EXPECT_EQ(a.Wait(10s), 0) << a.Output();
  stop = true;
  for (auto& t : lookups) t.join();

  const std::string out = a.Output();
  const size_t stopping = out.find("SIGTERM: stopping");
  ASSERT_NE(stopping, std::string::npos) << out;
  const std::string db = a.Root() + "/" + kDb;
  int checked = 0;
  for (size_t at = out.find("Info cliente atualizada: "); at < stopping;
       at = out.find("Info cliente atualizada: ", at + 1)) {
    const std::string id = out.substr(at + 25, out.find('\n', at) - at - 25);
    SCOPED_TRACE("client " + id);
    const std::string valor = testsupport::Shell(
        "sqlite3 " + db + " \"select valor from tblkeys where chave='conn' and clienteid=" + id +
        "\"");
    VantaConnectionInfoType back;
    ASSERT_TRUE(qjson::Read(C_DeCrypt_String(valor), back)) << "no row";
    EXPECT_EQ(back.Cliente->Nome, "Cliente " + id);
    ++checked;
  }
  EXPECT_GE(checked, 60);
  redis.Resume();
}

// The key table's file system full, or mounted read-only, while clients are served: their
// saves fail; once it takes writes again, every record served is written without another
// lookup, and survives a kill -9.
TEST(AgentStore, RecordsWhoseSaveFailedLandOnceTheFileTakesWritesAgain) {
  namespace fs = std::filesystem;
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  testsupport::HttpsServer config("127.0.0.247", 8443);
  ServeEveryClient(config, 0ms);
  ASSERT_TRUE(config.Start());
  struct Case {
    const char* name;
    std::function<void(const std::string&data)> fail, mend;
  } const cases[] = {
      {"full disk",
       [](const std::string& data) {
         std::ofstream out(data + "/filler", std::ios::binary);
         const std::string block(4096, 'x');
         while (out.write(block.data(), block.size())) {
         }
       },
       [](const std::string& data) { fs::remove(data + "/filler"); }},
      {"read-only mount",
       [](const std::string& data) {
         // The open database keeps its file system from a read-only remount: a read-only
         // mount of it goes on top.
         ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
         ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                   0);
       },
       [](const std::string& data) { ASSERT_EQ(umount2(data.c_str(), MNT_DETACH), 0); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a;
    const std::string data = a.Root() + "/var/qort/.data";
    fs::create_directories(data);
    ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=2m"), 0) << strerror(errno);
    const uint16_t port = TestPort(233 + n++);
    a.AddSetting("redis_address = 127.0.0.1:" + std::to_string(kRedisPortBase + 7));
    a.AddSetting("tls_ca_file = " + testsupport::HttpsServer::CaFile());
    a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
    ASSERT_TRUE(a.StartServing(port)) << a.Output();
    const std::string db = data + "/vantad.db";
    const auto rows = [&] {
      return testsupport::Shell("sqlite3 " + db +
                                " \"select count(distinct clienteid) from tblkeys where "
                                "chave='conn'\" 2>/dev/null");
    };
    const auto until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
      }
      return true;
    };
    for (int64_t id = 1; id <= 20; ++id) Record(port, id);
    ASSERT_TRUE(until([&] { return rows() == "20"; }, 20s)) << a.Output();

    c.fail(data);
    for (int64_t id = 21; id <= 60; ++id) Record(port, id);
    EXPECT_TRUE(until(
        [&] {
          const std::string out = a.Output();
          return out.find("Erro saving db clienteid: 60 ") != std::string::npos &&
                 out.find("Info cliente atualizada: 60\n") != std::string::npos;
        },
        20s))
        << a.Output();
    EXPECT_EQ(rows(), "20");
    c.mend(data);
    // No lookup from here on: the retry writes them.
    EXPECT_TRUE(until([&] { return rows() == "60"; }, 30s)) << a.Output();
    ASSERT_EQ(kill(a.Pid(), SIGKILL), 0);
    a.Wait(10s);
    EXPECT_EQ(rows(), "60");
    for (int64_t id : {21, 40, 60}) {
      const std::string valor = testsupport::Shell(
          "sqlite3 " + db + " \"select valor from tblkeys where chave='conn' and clienteid=" +
          std::to_string(id) + "\"");
      VantaConnectionInfoType back;
      ASSERT_TRUE(qjson::Read(C_DeCrypt_String(valor), back)) << id;
      EXPECT_EQ(back.Cliente->Nome, "Cliente " + std::to_string(id));
    }
    umount2(data.c_str(), MNT_DETACH);
  }
}

// Readiness and the status page tell what the stores do now: a read-only mount under the
// SQLite file makes the agent not ready before any save fails, and a Redis that stopped
// answering shows so, with the reason, from its first failed call on.
TEST(AgentStore, ReadinessAndStatusFollowTheStores) {
  // Tests run as root, which writes through mode bits: read-only is a mount, made in a mount
  // namespace of this test's own that the agent inherits.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  testsupport::RedisServer redis(kRedisPortBase + 6);
  ASSERT_TRUE(redis.Start());
  Agent a;
  const std::string data = a.Root() + "/var/qort/.data";
  std::filesystem::create_directories(data);
  ASSERT_EQ(mount("tmpfs", data.c_str(), "tmpfs", 0, "size=4m"), 0) << strerror(errno);
  const uint16_t port = TestPort(231), op = TestPort(232);
  a.AddSetting("redis_address = " + redis.Address());
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  ASSERT_TRUE(a.StartServing(port)) << a.Output();
  const auto readiness = [&] { return Http(op, "GET", "/readyz", {}, 1s).body; };
  const auto status = [&] { return Http(op, "GET", "/status.json", {}, 2s).body; };
  ASSERT_TRUE(a.WaitOutput("sqlite ok", 5s));
  EXPECT_EQ(readiness(), "{\"ready\":true}\n");
  std::string st = status();
  EXPECT_NE(st.find(R"("redis":"on")"), std::string::npos) << st;
  EXPECT_NE(st.find(R"("redis_master":")" + redis.Address() + "\""), std::string::npos) << st;
  EXPECT_NE(st.find(R"("sqlite":"on")"), std::string::npos) << st;

  // The open database keeps its file system from a read-only remount: a read-only mount of it
  // goes on top instead.
  ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << strerror(errno);
  EXPECT_EQ(readiness(), "{\"ready\":false,\"reason\":\"store not writable\"}\n");
  st = status();
  EXPECT_NE(st.find(R"("sqlite":"not writable")"), std::string::npos) << st;
  EXPECT_NE(st.find("Read-only file system"), std::string::npos) << st;
  EXPECT_EQ(a.Output().find("Erro saving db"), std::string::npos);  // no save was needed
  ASSERT_EQ(umount2(data.c_str(), MNT_DETACH), 0);
  EXPECT_EQ(readiness(), "{\"ready\":true}\n");

  // Redis stopped: the first call that runs into it (a new client's read) fails after the
  // client's time limits, and from then on the page says so.
  redis.Pause();
  std::thread lookup([&] { Record(port, 90); });
  bool down = false;
  for (int i = 0; i < 150 && !down; ++i) {
    std::this_thread::sleep_for(200ms);
    st = status();
    down = st.find(R"("redis":"not answering")") != std::string::npos;
  }
  EXPECT_TRUE(down) << st;
  EXPECT_NE(st.find(R"("redis_reason":")"), std::string::npos) << st;
  EXPECT_EQ(st.find(R"("redis_reason":"")"), std::string::npos) << st;
  redis.Resume();
  lookup.join();
  Record(port, 91);  // a call that Redis answers
  EXPECT_NE(status().find(R"("redis":"on")"), std::string::npos);
  a.Stop();
  umount2(data.c_str(), MNT_DETACH);
}

}  // namespace
