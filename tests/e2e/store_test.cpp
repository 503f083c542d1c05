// The agent with its stores: records that outlive the process in SQLite and Redis, the
// back-fill of Redis from SQLite, and stores that cannot be used.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

const std::string kDb = "var/qort/.data//vantad.db";
constexpr uint16_t kRedisPortBase = 16500;

// A row as another agent of the suite would have written it.
void StoreRow(const Agent& a, int64_t clienteid, const std::string& nome) {
  VantaConnectionInfoType r;
  r.Cliente.Id = clienteid;
  r.Cliente.Nome = nome;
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
  // Redis had nothing: the record was read from SQLite and written back, with our stamp.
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

}  // namespace
