// The connection store against a real SQLite file and a real redis-server: the table's
// creation and checks, saves and reads as other programs of the suite see them (through the
// sqlite3 and redis-cli tools), the Redis back-fill from SQLite (which leaves the SQLite row
// alone), saves committed in groups, and stores that fail: a full or read-only file system
// under the key table, a commit that cannot take its lock, a stopped Redis beside it.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "tests/support/logged_dir.h"
#include "tests/support/redis_server.h"
#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/store/connection_store.h"

namespace {

using testsupport::Shell;
using testsupport::Slurp;

// The database header's change counter: SQLite adds one at every committed write transaction.
uint32_t FileChanges(const std::string& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (uint32_t{b[24]} << 24) | (uint32_t{b[25]} << 16) | (uint32_t{b[26]} << 8) | b[27];
}

// The SQLite saves the metrics count with this result ("ok" or "error").
long SqliteSaves(const std::string& result) {
  const std::string text = vmetrics::Render({});
  const std::string key =
      R"(vantad_store_operations_total{store="sqlite",op="save",result=")" + result + "\"} ";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

// Redis ports of this file's tests (each test runs in its own process, maybe side by side).
constexpr uint16_t kRedisPortBase = 16400;

class StoreTest : public ::testing::Test {
 protected:
  std::string Db() const { return dir_ + "/vantad.db"; }
  bool Logged(const std::string& text) const { return logged_.Logged(text); }
  std::string Sql(const std::string& query) const {
    return Shell("sqlite3 " + Db() + " \"" + query + "\"");
  }
  void OpenSqlite(TConnectionStore& s) {
    s.DbUse_SqLite3 = true;
    s.sqlite_init(Db());
  }
  static TRedisCache::Options Quick() {
    TRedisCache::Options o;
    o.connect_timeout = std::chrono::milliseconds(500);
    o.io_timeout = std::chrono::milliseconds(500);
    return o;
  }
  static VantaConnectionInfoType Record(int64_t id, const std::string& nome) {
    VantaConnectionInfoType r;
    r.Cliente.Mutable().Id = id;
    r.Cliente.Mutable().Nome = nome;
    r.Server_id = 999;  // another agent's stamp: saving puts ours
    return r;
  }

  qor::TPublished<TQORLicense> me_{DefaultLicense()};
  testsupport::LoggedDir logged_;
  const std::string dir_ = logged_.Dir();
};

TEST_F(StoreTest, FreshFileGetsTheTableAndSavesUpdateOneRow) {
  TConnectionStore s(me_);
  OpenSqlite(s);
  EXPECT_TRUE(s.DbUse_SqLite3);
  EXPECT_TRUE(Logged("Database: " + Db()));
  EXPECT_TRUE(Logged("Erro checando tabela: no such table: tblkeys"));
  EXPECT_TRUE(Logged("sqlite ok"));

  auto rec = Record(17, "primeiro");
  s.db_save(rec);
  EXPECT_EQ(rec.Server_id, 1294);
  const std::string first = Sql("select id, clienteid, chave from tblkeys");
  EXPECT_EQ(first, "1|17|conn");
  rec.Cliente.Mutable().Nome = "segundo";
  s.db_save(rec);
  EXPECT_EQ(Sql("select id, clienteid, chave from tblkeys"), first);  // updated in place
  // What another program reads: sealed hex that opens to the record with our identity.
  const std::string valor = Sql("select valor from tblkeys where clienteid=17");
  EXPECT_EQ(valor.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  VantaConnectionInfoType back;
  ASSERT_TRUE(qjson::Read(C_DeCrypt_String(valor), back));
  EXPECT_EQ(back.Cliente->Nome, "segundo");
  EXPECT_EQ(back.Server_clienteid, 4368);
  EXPECT_EQ(back.Server_gid, "100 001 294");

  VantaConnectionInfoType got;
  got.Cliente.Mutable().Id = 17;
  EXPECT_EQ(s.db_read(got), 0);
  EXPECT_EQ(got.Cliente->Nome, "segundo");
  EXPECT_EQ(got.SqliteId, 1);
  EXPECT_TRUE(Logged("sqlite db read ok clienteid: 17  iddb: 1"));

  VantaConnectionInfoType none;
  none.Cliente.Mutable().Id = 18;
  none.Conta = 7;
  EXPECT_EQ(s.db_read(none), 6);  // without Redis the key table answers itself
  EXPECT_EQ(none.Conta, 7);
}

// A new file grants nothing to others whatever the process's umask (the service's is 0027),
// and its group may share it (a library host joins the group); one already there keeps its mode.
TEST_F(StoreTest, NewFileIsSharedWithTheGroupOnly) {
  const mode_t old = umask(027);
  {
    TConnectionStore s(me_);
    OpenSqlite(s);
    auto rec = Record(17, "primeiro");
    s.db_save(rec);
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Sql("select clienteid from tblkeys"), "17");

  ASSERT_EQ(chmod(Db().c_str(), 0600), 0);
  TConnectionStore again(me_);
  OpenSqlite(again);
  ASSERT_EQ(stat(Db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StoreTest, ConcurrentSavesOfOneClientLeaveOneRow) {
  TConnectionStore s(me_);
  OpenSqlite(s);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&s, i] {
      for (int k = 0; k < 10; ++k) {
        auto r = Record(33, "t" + std::to_string(i));
        s.db_save(r);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Sql("select count(*) from tblkeys where clienteid=33"), "1");
}

TEST_F(StoreTest, StoredRowsOfEveryKind) {
  {
    TConnectionStore s(me_);
    OpenSqlite(s);
  }
  // Rows other programs may leave: plain JSON, a cut-short JSON, a value of another client,
  // a NULL value, and a version row.
  const std::string plain = qjson::Marshal(Record(40, "plano"));
  std::string script = "insert into tblkeys (clienteid,chave,valor) values (40,'conn','" + plain +
                       "');"
                       "insert into tblkeys (clienteid,chave,valor) values "
                       "(41,'conn','{\"cliente\":{\"id\":41,\"nome\":\"cor');"
                       "insert into tblkeys (clienteid,chave,valor) values (42,'conn','" +
                       C_Encrypt_String(qjson::Marshal(Record(43, "outro"))) +
                       "');"
                       "insert into tblkeys (clienteid,chave,valor) values (44,'conn',NULL);"
                       "insert into tblkeys (clienteid,chave,valor) values (0,'versao','" +
                       C_Encrypt_String("{\"versao\":3}") + "');";
  std::ofstream(dir_ + "/rows.sql") << script;
  Shell("sqlite3 " + Db() + " < " + dir_ + "/rows.sql");

  TConnectionStore s(me_);
  OpenSqlite(s);
  EXPECT_TRUE(Logged("sqlite db read ok clienteid: 0  iddb: 5"));  // the version row, at start
  struct Case {
    int64_t id;
    int want;
    std::string nome;
  } cases[] = {{40, 0, "plano"}, {41, 0, ""}, {42, 6, ""}, {44, 1, ""}};
  for (const auto& c : cases) {
    VantaConnectionInfoType r;
    r.Cliente.Mutable().Id = c.id;
    EXPECT_EQ(s.db_read(r), c.want) << c.id;
    EXPECT_EQ(r.Cliente->Id, c.id);  // never turned into another client
    EXPECT_EQ(r.Cliente->Nome, c.nome) << c.id;
  }
  EXPECT_TRUE(Logged("Erro read db: "));
}

TEST_F(StoreTest, TableOfAnotherShapeIsRecreatedAndBadFilesSwitchSqliteOff) {
  Shell("sqlite3 " + Db() +
        " \"create table tblkeys (id integer, clienteid int8, chave text); insert into tblkeys "
        "values (1, 2, 'x');\"");
  {
    TConnectionStore s(me_);
    OpenSqlite(s);
    EXPECT_TRUE(s.DbUse_SqLite3);
    EXPECT_EQ(Sql("select count(*) from tblkeys"), "0");
    EXPECT_EQ(Sql("select sql from sqlite_master where name='tblkeys'"),
              "CREATE TABLE tblkeys (id INTEGER PRIMARY KEY AUTOINCREMENT,clienteid int8 not "
              "null,chave text not null, valor text)");
  }
  for (const std::string& bad :
       {std::string("not a database at all, just text\n"), std::string()}) {
    const std::string path = dir_ + "/bad.db";
    std::filesystem::remove_all(path);
    if (bad.empty())
      std::filesystem::create_directory(path);  // a directory where the file should be
    else
      std::ofstream(path) << bad;
    TConnectionStore s(me_);
    s.DbUse_SqLite3 = true;
    s.sqlite_init(path);
    EXPECT_FALSE(s.DbUse_SqLite3);
    auto r = Record(5, "x");
    s.db_save(r);  // nothing to save to, and no crash
    VantaConnectionInfoType got;
    got.Cliente.Mutable().Id = 5;
    EXPECT_EQ(s.db_read(got), 1);
  }
  EXPECT_TRUE(Logged("Falhou a tentativa de criar a tabela: ") || Logged("erro abrindo: "));
}

TEST_F(StoreTest, RedisInFrontWithBackFillFromSqlite) {
  testsupport::RedisServer redis(kRedisPortBase + 1);
  ASSERT_TRUE(redis.Start());
  TConnectionStore s(me_);
  s.redis_init(redis.Address(), Quick());
  ASSERT_TRUE(s.DbUse_Redis);
  EXPECT_EQ(redis.Cli("GET vanta:lib:init"), "Inicializado");
  OpenSqlite(s);

  auto rec = Record(60, "redis");
  s.db_save(rec);
  EXPECT_TRUE(Logged("Redis save OK: 60"));
  // Plain JSON, no newline, our identity: what other programs of the suite read.
  const std::string value = redis.Cli("GET conn:cliente:60");
  EXPECT_EQ(
      value.rfind(R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,)", 0),
      0u);

  // Served from Redis even when SQLite lost the row.
  Sql("delete from tblkeys");
  VantaConnectionInfoType got;
  got.Cliente.Mutable().Id = 60;
  EXPECT_EQ(s.db_read(got), 0);
  EXPECT_EQ(got.Cliente->Nome, "redis");

  // Only in SQLite: read there, then written back to Redis.
  auto only = Record(61, "so no sqlite");
  s.db_save(only);
  redis.Cli("DEL conn:cliente:61");
  VantaConnectionInfoType back;
  back.Cliente.Mutable().Id = 61;
  EXPECT_EQ(s.db_read(back), 0);
  EXPECT_EQ(back.Cliente->Nome, "so no sqlite");
  EXPECT_TRUE(Logged("Redis read Erro clienteid: 61 erro: redis: nil"));
  EXPECT_NE(redis.Cli("GET conn:cliente:61").find("so no sqlite"), std::string::npos);

  // A row another agent wrote, read for the first time: Redis gets it with our stamp, and the
  // SQLite file is not written (the row keeps its bytes, the file sees no transaction).
  VantaConnectionInfoType theirs = Record(62, "de outro agente");
  theirs.Server_gid = "outro agente";
  const std::string sealed = C_Encrypt_String(qjson::Marshal(theirs));
  Sql("insert into tblkeys (clienteid,chave,valor) values (62,'conn','" + sealed + "')");
  const uint32_t changes = FileChanges(Db());
  VantaConnectionInfoType first;
  first.Cliente.Mutable().Id = 62;
  EXPECT_EQ(s.db_read(first), 0);
  EXPECT_EQ(first.Cliente->Nome, "de outro agente");
  const std::string refilled = redis.Cli("GET conn:cliente:62");
  EXPECT_EQ(refilled.rfind(
                R"({"_server_clienteid":4368,"_server_gid":"100 001 294","_server_id":1294,)", 0),
            0u)
      << refilled;
  EXPECT_NE(refilled.find("de outro agente"), std::string::npos);
  EXPECT_EQ(Sql("select valor from tblkeys where clienteid=62"), sealed);
  EXPECT_EQ(Sql("select count(*) from tblkeys where clienteid=62"), "1");
  EXPECT_EQ(FileChanges(Db()), changes);

  // A Redis value of another client, or one that is not JSON, gives way to SQLite.
  redis.Cli("SET conn:cliente:61 '{\"cliente\":{\"id\":99}}'");
  VantaConnectionInfoType other;
  other.Cliente.Mutable().Id = 61;
  EXPECT_EQ(s.db_read(other), 0);
  EXPECT_EQ(other.Cliente->Nome, "so no sqlite");
  redis.Cli("SET conn:cliente:61 garbage");
  VantaConnectionInfoType garbage;
  garbage.Cliente.Mutable().Id = 61;
  EXPECT_EQ(s.db_read(garbage), 0);
  EXPECT_EQ(garbage.Cliente->Nome, "so no sqlite");

  // Free keys of host programs.
  EXPECT_EQ(s.Key_Save("host:k", "v1"), 0);
  EXPECT_EQ(redis.Cli("GET host:k"), "v1");
  EXPECT_EQ(redis.Cli("TTL host:k"), "-1");  // never expires
  EXPECT_EQ(s.Key_Read("host:k"), "v1");
  EXPECT_EQ(s.Key_Read("host:never"), "");
  EXPECT_TRUE(Logged("Redis read erro: redis: nil"));
}

TEST_F(StoreTest, RedisGoneAtStartOrLaterAndBack) {
  {
    TConnectionStore s(me_);
    s.redis_init("127.0.0.1:" + std::to_string(kRedisPortBase + 2), Quick());
    EXPECT_TRUE(s.DbUse_Redis);  // in use, tried again in the background
    EXPECT_FALSE(s.RedisReached());
    EXPECT_FALSE(s.RedisState().up);
    EXPECT_TRUE(Logged("Redis init: "));
    EXPECT_EQ(s.Key_Save("k", "v"), 1);
    EXPECT_EQ(s.Key_Read("k"), "");
  }
  testsupport::RedisServer redis(kRedisPortBase + 3);
  ASSERT_TRUE(redis.Start());
  TConnectionStore s(me_);
  s.redis_init(redis.Address(), Quick());
  ASSERT_TRUE(s.DbUse_Redis);
  EXPECT_EQ(s.Key_Save("a", "1"), 0);
  redis.Stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Key_Save("a", "2"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // bounded
  EXPECT_TRUE(Logged("Redis save Erro: "));
  ASSERT_TRUE(redis.Start());
  EXPECT_EQ(s.Key_Save("a", "3"), 0);  // reconnected
  EXPECT_EQ(s.Key_Read("a"), "3");
}

// The connection table as the stores' queued writes see it: the current copy of a record.
// `on_read`, when set, runs before each copy is taken (the tests hold the writer there).
class Table {
 public:
  std::function<void(int64_t)> on_read;

  void Put(int64_t id, const std::string& nome) {
    std::lock_guard<std::mutex> g(mu_);
    auto& r = recs_[id];
    r.Cliente.Mutable().Id = id;
    r.Cliente.Mutable().Nome = nome;
  }
  TConnectionStore::RecordSource Source() {
    return [this](int64_t id, VantaConnectionInfoType& out) {
      if (on_read) on_read(id);
      std::lock_guard<std::mutex> g(mu_);
      const auto it = recs_.find(id);
      if (it == recs_.end()) return false;
      out = it->second;
      return true;
    };
  }

 private:
  std::mutex mu_;
  std::map<int64_t, VantaConnectionInfoType> recs_;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// A Redis that does not answer at start is used once it does, without a restart: what was
// saved meanwhile, and a record read from SQLite meanwhile, are written there then; until then
// SQLite serves alone and no read waits on Redis.
TEST_F(StoreTest, RedisDownAtStartIsUsedOnceItAnswers) {
  testsupport::RedisServer redis(kRedisPortBase + 5);
  Table table;
  table.Put(81, "saved while down");
  TConnectionStore s(me_);
  OpenSqlite(s);
  s.SetRecordSource(table.Source());
  auto old = Record(82, "in sqlite only");
  s.db_save(old);  // SQLite only: Redis has not answered
  s.redis_init(redis.Address(), Quick());
  EXPECT_TRUE(Logged("Redis init: "));
  ASSERT_TRUE(s.DbUse_Redis);
  EXPECT_FALSE(s.RedisReached());
  s.Save(81);
  table.Put(82, "in sqlite only");  // what the table holds once the read below gave it
  VantaConnectionInfoType back;
  back.Cliente.Mutable().Id = 82;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.db_read(back), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(back.Cliente->Nome, "in sqlite only");
  EXPECT_EQ(s.Key_Save("k", "v"), 1);
  EXPECT_TRUE(WaitFor([&] { return s.SqliteState().queued == 0; }, std::chrono::seconds(5)));
  EXPECT_GE(s.RedisState().marked, 2u);

  ASSERT_TRUE(redis.Start());
  // The first retry comes 1 s after the start, the next ones 2 s and 4 s after it.
  ASSERT_TRUE(WaitFor([&] { return s.RedisReached(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(Logged("Redis init: answering at " + redis.Address()));
  EXPECT_TRUE(WaitFor([&] { return s.RedisState().marked == 0 && s.RedisState().queued == 0; },
                      std::chrono::seconds(5)));
  EXPECT_EQ(redis.Cli("GET vanta:lib:init"), "Inicializado");
  VantaConnectionInfoType r81, r82;
  ASSERT_TRUE(qjson::Read(redis.Cli("GET conn:cliente:81"), r81));
  EXPECT_EQ(r81.Cliente->Nome, "saved while down");
  EXPECT_EQ(r81.Server_id, 1294);
  ASSERT_TRUE(qjson::Read(redis.Cli("GET conn:cliente:82"), r82));
  EXPECT_EQ(r82.Cliente->Nome, "in sqlite only");
  EXPECT_TRUE(s.RedisState().up);
  EXPECT_EQ(s.RedisState().address, redis.Address());
  EXPECT_EQ(s.Key_Save("k", "v"), 0);
  EXPECT_EQ(s.Key_Read("k"), "v");
}

// The key table on a small file system of its own (a tmpfs in a mount namespace of this test's
// process: tests run as root, and root ignores mode bits, so "read-only" is a read-only mount).
// Saves fail while it is full or read-only; once it takes writes again every record whose save
// failed is in the file with its latest content, without another save being asked for.
TEST_F(StoreTest, RecordsWhoseSaveFailedAreWrittenOnceTheFileTakesWritesAgain) {
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "needs root: " << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string fs = dir_ + "/small";
  std::filesystem::create_directories(fs);
  ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1m"), 0) << strerror(errno);
  const std::string db = fs + "/vantad.db", filler = fs + "/filler";
  const auto rows = [&](const std::string& where) {
    return Shell("sqlite3 " + db + " \"select count(*) from tblkeys where chave='conn'" + where +
                 "\" 2>&1");
  };
  const auto remount = [&](unsigned long flags) {
    return mount(nullptr, fs.c_str(), nullptr, MS_REMOUNT | flags, nullptr);
  };
  struct Case {
    const char* name;
    std::function<void()> fail, mend;
    const char* problem;  // what the file check says before any save, if anything
  } const cases[] = {
      {"full",
       [&] {
         // Fills every block left: the journal of the next write finds no room.
         std::ofstream out(filler, std::ios::binary);
         const std::string block(4096, 'x');
         while (out.write(block.data(), block.size())) {
         }
       },
       [&] { std::filesystem::remove(filler); }, nullptr},
      // The open file keeps a remount from going read-only (EBUSY): a read-only mount of the
      // same file system goes on top, as a directory made read-only under the agent would.
      {"read-only",
       [&] {
         ASSERT_EQ(mount(fs.c_str(), fs.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
         ASSERT_EQ(remount(MS_BIND | MS_RDONLY), 0) << strerror(errno);
       },
       [&] { ASSERT_EQ(umount2(fs.c_str(), MNT_DETACH), 0) << strerror(errno); },
       "ead-only file system"},
  };

  Table table;
  TConnectionStore s(me_);
  s.SetRecordSource(table.Source());
  s.DbUse_SqLite3 = true;
  s.sqlite_init(db);
  ASSERT_TRUE(s.DbUse_SqLite3);
  EXPECT_TRUE(s.SqliteState().up);
  for (int64_t id = 1; id <= 20; ++id) {
    table.Put(id, "v0");
    s.Save(id);
  }
  ASSERT_TRUE(WaitFor([&] { return rows("") == "20"; }, std::chrono::seconds(10)));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    c.fail();
    if (c.problem != nullptr) {
      // Known before any save fails: the readiness probe's question.
      const TStoreState before = s.SqliteState();
      EXPECT_FALSE(before.up);
      EXPECT_NE(before.reason.find(c.problem), std::string::npos) << before.reason;
    }
    // Every record changes, and ten new ones come.
    const std::string v = "v" + std::to_string(round);
    for (int64_t id = 1; id <= 20 + 10 * round; ++id) {
      table.Put(id, v);
      s.Save(id);
    }
    ASSERT_TRUE(WaitFor([&] { return s.SqliteState().queued == 0; }, std::chrono::seconds(20)));
    const TStoreState down = s.SqliteState();
    EXPECT_FALSE(down.up);
    EXPECT_FALSE(down.reason.empty());
    EXPECT_GT(down.marked, 0u);
    EXPECT_NE(down.last_op_ms, 0);
    c.mend();
    // No save is asked for: the retry finds the file writable and writes them all.
    EXPECT_TRUE(WaitFor(
        [&] {
          const TStoreState st = s.SqliteState();
          return st.up && st.marked == 0 && st.queued == 0;
        },
        std::chrono::seconds(20)))
        << s.SqliteState().reason;
    EXPECT_EQ(rows(""), std::to_string(20 + 10 * round));
    EXPECT_EQ(rows(" and clienteid <= " + std::to_string(20 + 10 * round)),
              std::to_string(20 + 10 * round));
    // One row each, with the latest content.
    for (int64_t id = 1; id <= 20 + 10 * round; ++id) {
      const std::string valor =
          Shell("sqlite3 " + db +
                " \"select valor from tblkeys where clienteid=" + std::to_string(id) + "\"");
      ASSERT_EQ(valor.find('\n'), std::string::npos) << id;  // exactly one row
      VantaConnectionInfoType back;
      ASSERT_TRUE(qjson::Read(C_DeCrypt_String(valor), back)) << id;
      EXPECT_EQ(back.Cliente->Nome, v) << id;
      EXPECT_EQ(back.Server_id, 1294) << id;
    }
  }
  s.Shutdown();
  umount2(fs.c_str(), MNT_DETACH);
}

// The saves waiting while the writer is busy go into the file in one transaction, and each is
// acknowledged (counted, unmarked) only once its commit returned: not while the commit waits
// for its lock, never when it failed. A failed commit leaves the file as it was and every save
// of the group marked; the retry writes them all once the file takes writes.
TEST_F(StoreTest, SavesWaitingAreCommittedTogetherAndAcknowledgedOnlyAfterTheCommit) {
  // The writer is held while it looks for client 1000, which the table does not have (so its
  // write is no transaction): what is saved meanwhile waits, and then goes as one group.
  Table table;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool held = false, open = false;
  table.on_read = [&](int64_t id) {
    if (id != 1000) return;
    std::unique_lock<std::mutex> g(gate_mu);
    held = true;
    gate_cv.notify_all();
    gate_cv.wait_for(g, std::chrono::seconds(20), [&] { return open; });
  };
  TConnectionStore s(me_);
  s.SetRecordSource(table.Source());
  OpenSqlite(s);
  // Saves of clients 1 to 100 with `nome`, asked while the writer is held.
  const auto save_all_held = [&](const std::string& nome) {
    {
      std::lock_guard<std::mutex> g(gate_mu);
      held = open = false;
    }
    s.Save(1000);
    {
      std::unique_lock<std::mutex> g(gate_mu);
      ASSERT_TRUE(gate_cv.wait_for(g, std::chrono::seconds(10), [&] { return held; }));
    }
    for (int64_t id = 1; id <= 100; ++id) {
      table.Put(id, nome);
      s.Save(id);
    }
    {
      std::lock_guard<std::mutex> g(gate_mu);
      open = true;
    }
    gate_cv.notify_all();
  };
  // Every client's row holds `nome`, one row each.
  const auto all = [&](const std::string& nome) {
    std::istringstream rows(Sql("select valor from tblkeys order by clienteid"));
    int n = 0;
    for (std::string valor; std::getline(rows, valor); ++n) {
      VantaConnectionInfoType back;
      if (!qjson::Read(C_DeCrypt_String(valor), back) || back.Cliente->Nome != nome ||
          back.Cliente->Id != n + 1)
        return false;
    }
    return n == 100;
  };

  const uint32_t changes = FileChanges(Db());
  const long ok0 = SqliteSaves("ok");
  save_all_held("v1");
  ASSERT_TRUE(s.FlushSqlite(std::chrono::seconds(20)));
  EXPECT_EQ(FileChanges(Db()) - changes, 1u);  // one transaction for the hundred
  EXPECT_EQ(SqliteSaves("ok") - ok0, 100);
  EXPECT_TRUE(all("v1"));
  EXPECT_FALSE(Logged("sqlite db read ok clienteid: 1 "));  // saves read nothing back

  // Another program reading the file (a shared lock) holds the commit back: the group's
  // statements ran, but nothing is acknowledged until the commit returns.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &reader), SQLITE_OK);
  struct Round {
    const char* name;
    std::chrono::milliseconds hold;  // the writer waits 5 s for its lock
    bool commits;
  } const rounds[] = {{"lock let go in time", std::chrono::milliseconds(1500), true},
                      {"lock held past the wait", std::chrono::milliseconds(6500), false}};
  int n = 1;
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.name);
    const std::string before = "v" + std::to_string(n), nome = "v" + std::to_string(++n);
    const long ok = SqliteSaves("ok"), err = SqliteSaves("error");
    const uint32_t changed = FileChanges(Db());
    ASSERT_EQ(
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM tblkeys;", nullptr, nullptr, nullptr),
        SQLITE_OK);
    save_all_held(nome);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const TStoreState waiting = s.SqliteState();
    EXPECT_EQ(waiting.queued, 100u);  // in the commit, waiting for its lock
    EXPECT_EQ(waiting.marked, 0u);
    EXPECT_EQ(SqliteSaves("ok"), ok);
    std::this_thread::sleep_for(r.hold - std::chrono::milliseconds(1000));
    ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    if (r.commits) {
      ASSERT_TRUE(s.FlushSqlite(std::chrono::seconds(10)));
      EXPECT_EQ(SqliteSaves("ok") - ok, 100);
      EXPECT_EQ(SqliteSaves("error"), err);
      EXPECT_EQ(FileChanges(Db()) - changed, 1u);
      EXPECT_TRUE(all(nome));
      continue;
    }
    // Rolled back: the file holds what it held, every save of the group waits for the retry.
    const TStoreState failed = s.SqliteState();
    EXPECT_EQ(failed.marked, 100u);
    EXPECT_EQ(failed.queued, 0u);
    EXPECT_FALSE(failed.up);
    EXPECT_EQ(SqliteSaves("ok"), ok);
    EXPECT_EQ(SqliteSaves("error") - err, 100);
    EXPECT_EQ(FileChanges(Db()), changed);
    EXPECT_TRUE(all(before));
    EXPECT_TRUE(Logged("Erro saving db clienteid: 100 database is locked"));
    // No save is asked for: the retry writes them all, each once.
    EXPECT_TRUE(WaitFor(
        [&] {
          const TStoreState st = s.SqliteState();
          return st.up && st.marked == 0 && st.queued == 0;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(SqliteSaves("ok") - ok, 100);
    EXPECT_TRUE(all(nome));
  }
  sqlite3_close(reader);
}

// A Redis that hangs (SIGSTOP) holds only Redis's writes: the SQLite rows of queued saves land
// meanwhile, repeated saves of a client wait as one, the state says Redis is not answering and
// why; once it answers again every record is in it.
TEST_F(StoreTest, SqliteSavesNeverWaitBehindAStoppedRedis) {
  testsupport::RedisServer redis(kRedisPortBase + 4);
  ASSERT_TRUE(redis.Start());
  Table table;
  TConnectionStore s(me_);
  s.SetRecordSource(table.Source());
  s.redis_init(redis.Address());  // the client's own time limits: 3 s a read
  ASSERT_TRUE(s.DbUse_Redis);
  OpenSqlite(s);
  EXPECT_TRUE(s.RedisState().up);

  redis.Pause();
  for (int64_t id = 1; id <= 30; ++id) {
    table.Put(id, "n" + std::to_string(id));
    s.Save(id);
  }
  for (int i = 0; i < 50; ++i) s.Save(1);
  EXPECT_TRUE(WaitFor([&] { return Sql("select count(*) from tblkeys") == "30"; },
                      std::chrono::seconds(10)));
  // Redis is still on its first write: everything else waits, each client once.
  const TStoreState held = s.RedisState();
  EXPECT_LE(held.queued, 31u);
  EXPECT_GE(held.queued, 29u);
  EXPECT_TRUE(s.FlushSqlite(std::chrono::seconds(1)));
  EXPECT_FALSE(s.FlushRedis(std::chrono::milliseconds(100)));
  EXPECT_TRUE(WaitFor([&] { return !s.RedisState().up; }, std::chrono::seconds(30)));
  const TStoreState down = s.RedisState();
  EXPECT_FALSE(down.reason.empty());
  EXPECT_TRUE(s.SqliteState().up);

  redis.Resume();
  EXPECT_TRUE(WaitFor(
      [&] {
        const TStoreState st = s.RedisState();
        return st.up && st.queued == 0 && st.marked == 0;
      },
      std::chrono::seconds(60)));
  for (int64_t id : {1, 15, 30})
    EXPECT_NE(redis.Cli("GET conn:cliente:" + std::to_string(id)).find("\"n" + std::to_string(id)),
              std::string::npos)
        << id;
  EXPECT_TRUE(Logged("Redis save Erro: "));
  EXPECT_TRUE(Logged("Redis save OK: 30"));
}

}  // namespace
