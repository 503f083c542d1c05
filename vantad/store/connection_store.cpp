// Redis in front of SQLite for connection records, and the free keys of host programs; the
// two stores' queued writes and their states.
#include "vantad/store/connection_store.h"

#include <fmt/format.h>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "vantad/base/log.h"
#include "vantad/base/metrics.h"

std::string TConnectionStore::RedisKey(int64_t clienteid) {
  return "conn:cliente:" + std::to_string(clienteid);
}

namespace {

// While a store refuses its writes, one of the records it refused is tried again this often.
constexpr std::chrono::seconds kRetryPause{5};
// SQLite saves waiting are committed together, at most this many a transaction: one sync for
// all of them, while a group's sealing and statements stay a few milliseconds of work.
constexpr size_t kSqliteGroup = 256;
// And a commit starts at least this long after the one before (unless a whole group waits):
// a commit holds the file's lock through its syncs, and saves arriving one by one would
// otherwise commit back to back and keep the first-sight reads of the file waiting nearly all
// the time. A save waits at most this for its commit to begin.
constexpr std::chrono::microseconds kSqlitePace{5000};
// A Redis that did not answer at start is tried again after 1 s, then twice as long each time,
// at most every 30 s.
constexpr std::chrono::milliseconds kInitRetryFirst{1000};
constexpr std::chrono::milliseconds kInitRetryMost{30000};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kOperations = "vantad_store_operations_total";
constexpr std::string_view kOperationsHelp = "Store operations, by store, kind and result.";

std::string OperationLabels(const char* store, const char* op, const char* result) {
  return fmt::format("store=\"{}\",op=\"{}\",result=\"{}\"", store, op, result);
}

}  // namespace

TConnectionStore::TConnectionStore(const qor::TPublished<TQORLicense>& me) : me_(me) {
  // Every series at zero from the start: a rate of errors is then defined before the first one.
  for (const char* st : {"redis", "sqlite"})
    for (const char* op : {"read", "save"})
      for (const char* result : {"ok", "error", "miss"})
        if (std::string_view(op) == "read" || std::string_view(result) != "miss")
          vmetrics::Declare(kOperations, kOperationsHelp, OperationLabels(st, op, result));
  sqlite_writer_ = std::make_unique<TStoreWriter>(
      "store-sqlite",
      [this](const std::vector<int64_t>& ids, std::vector<TStoreWriter::Outcome>& outcomes) {
        WriteSqlite(ids, outcomes);
      },
      kRetryPause, kSqliteGroup, kSqlitePace);
  redis_writer_ = std::make_unique<TStoreWriter>(
      "store-redis", [this](int64_t id) { return WriteRedis(id); }, kRetryPause);
}

TConnectionStore::~TConnectionStore() {
  Shutdown();
}

void TConnectionStore::Shutdown() {
  {
    std::lock_guard<std::mutex> g(retry_mu_);
    stopping_ = true;
  }
  retry_cv_.notify_all();
  if (retry_.joinable()) retry_.join();
  if (site_) site_->Stop();  // its threads call into the table, which may go next
  sqlite_writer_.reset();
  redis_writer_.reset();
}

void TConnectionStore::redis_init(const std::string& address, TRedisCache::Options opt) {
  redis_ = std::make_unique<TRedisCache>(address, std::move(opt));
  redis_view_ = redis_.get();
  DbUse_Redis = true;
  std::string err;
  if (InitRedis(err)) return;
  vlog::Logf("Redis init: {}", vlog::Outside(err));
  retry_ = std::thread([this] { RetryRedisInit(); });
}

bool TConnectionStore::InitRedis(std::string& err) {
  const bool ok = redis_->Set("vanta:lib:init", "Inicializado", err);
  NoteRedis(ok, err);
  redis_reached_ = ok;
  return ok;
}

void TConnectionStore::RetryRedisInit() {
  std::chrono::milliseconds pause = kInitRetryFirst;
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(retry_mu_);
      if (retry_cv_.wait_for(lk, pause, [this] { return stopping_; })) return;
    }
    std::string err;
    if (InitRedis(err)) {
      vlog::Logf("Redis init: answering at {}", redis_->CurrentMaster());
      // What was saved meanwhile is marked for Redis: a success lets it all be written.
      redis_writer_->Note(0, true);
      return;
    }
    pause = std::min(pause * 2, kInitRetryMost);
  }
}

void TConnectionStore::NoteRedis(bool ok, const std::string& err) {
  std::lock_guard<std::mutex> g(redis_mu_);
  redis_ok_ = ok;
  redis_error_ = ok ? std::string() : err;
  redis_at_ms_ = NowMs();
}

void TConnectionStore::sqlite_init(const std::string& path) {
  sqlite_.sqlite_init(path);
}

namespace {

// For the operator's metrics: every store operation and its result ("ok", "error", or "miss"
// for a read of a record that is not there, which is no failure of the store).
void Counted(const char* store, const char* op, const char* result, unsigned long long n = 1) {
  vmetrics::Count(kOperations, kOperationsHelp, OperationLabels(store, op, result), n);
}
void Counted(const char* store, const char* op, bool ok, unsigned long long n = 1) {
  Counted(store, op, ok ? "ok" : "error", n);
}

// The key table's codes: 0 read, 6 no record for the client, anything else a failure.
int CountedSqliteRead(int code) {
  Counted("sqlite", "read", code == 0 ? "ok" : code == 6 ? "miss" : "error");
  return code;
}

}  // namespace

void StampIdentity(VantaConnectionInfoType& rec, const TQORLicense& me) {
  rec.Server_clienteid = me.ClienteId;
  rec.Server_gid = me.IdShowStr;
  rec.Server_id = me.DevId;
}

void TConnectionStore::Stamp(VantaConnectionInfoType& rec) const {
  StampIdentity(rec, *me_.Get());  // one identity for the three, whatever LicInit does
}

void TConnectionStore::db_save(VantaConnectionInfoType& rec) {
  Stamp(rec);
  const int64_t id = rec.Cliente->Id;
  if (DbUse_SqLite3) {
    const bool ok = sqlite_.db_save_sqlite(rec) == 0;
    Counted("sqlite", "save", ok);
    sqlite_writer_->Note(id, ok);
  }
  if (DbUse_Redis) redis_writer_->Note(id, redis_reached_ && SaveRedis(rec));
}

namespace {

int64_t AgeMs(const VantaConnectionInfoType& rec) {
  // Floor division: the zero time lies long before 1970.
  const int64_t ns = rec.AgeOfData.UnixNano();
  return ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);
}

}  // namespace

void TConnectionStore::site_init(TSiteSettings s, TSite::Address address) {
  if (s.site_id.empty()) return;
  site_ = std::make_unique<TSite>(std::move(s), std::move(address));
}

void TConnectionStore::SiteFinish(int64_t clienteid, bool failed, int64_t now_ms,
                                  std::function<void(TSite::Wrote)> done) {
  if (!site_) return;
  site_->Finish(
      clienteid, failed, now_ms,
      [this, clienteid](std::string& json, int64_t& age_ms, bool& web) {
        VantaConnectionInfoType rec;
        if (!source_ || !source_(clienteid, rec)) return false;
        Stamp(rec);
        json = qjson::Marshal(rec);
        age_ms = AgeMs(rec);
        web = rec.CfgInUse.Webserver_contest == 0;
        return true;
      },
      std::move(done));
}

void TConnectionStore::SaveLocal(int64_t clienteid) {
  if (source_ && DbUse_SqLite3) sqlite_writer_->Save(clienteid);
}

bool TConnectionStore::SaveRedis(const VantaConnectionInfoType& rec) {
  std::string err;
  bool ok = false;
  if (site_) {
    // A record older than the site's copy is not written, and is no failure of the store.
    const TSite::Wrote w = site_->Write(rec.Cliente->Id, qjson::Marshal(rec), AgeMs(rec),
                                        rec.CfgInUse.Webserver_contest == 0);
    ok = w != TSite::Wrote::kFailed;
    if (!ok) err = "redis: the site's write did not answer";
  } else {
    ok = redis_->Set(RedisKey(rec.Cliente->Id), qjson::Marshal(rec), err);
  }
  NoteRedis(ok, err);
  Counted("redis", "save", ok);
  if (ok)
    vlog::Logf("Redis save OK: {}", rec.Cliente->Id);
  else
    vlog::Logf("Redis save Erro: {}", vlog::Outside(err));
  return ok;
}

void TConnectionStore::Save(int64_t clienteid) {
  if (!source_) return;
  if (DbUse_SqLite3) sqlite_writer_->Save(clienteid);
  if (DbUse_Redis) redis_writer_->Save(clienteid);
}

void TConnectionStore::WriteSqlite(const std::vector<int64_t>& ids,
                                   std::vector<TStoreWriter::Outcome>& outcomes) {
  using Outcome = TStoreWriter::Outcome;
  std::vector<TSqliteKeys::Row> rows;
  std::vector<size_t> at;  // which id each row is of
  rows.reserve(ids.size());
  at.reserve(ids.size());
  VantaConnectionInfoType rec;
  for (size_t i = 0; i < ids.size(); ++i) {
    rec = VantaConnectionInfoType();
    if (!DbUse_SqLite3 || !source_ || !source_(ids[i], rec)) {
      outcomes[i] = Outcome::kNothing;
      continue;
    }
    Stamp(rec);
    rows.push_back({ids[i], C_Encrypt_String(qjson::Marshal(rec))});
    at.push_back(i);
  }
  if (rows.empty()) return;
  // Acknowledged only once committed: a group that failed is marked whole, to be written again.
  const bool ok = sqlite_.db_save_sqlite(rows) == 0;
  Counted("sqlite", "save", ok, rows.size());
  for (size_t i : at) outcomes[i] = ok ? Outcome::kWritten : Outcome::kFailed;
}

TStoreWriter::Outcome TConnectionStore::WriteRedis(int64_t clienteid) {
  VantaConnectionInfoType rec;
  if (!DbUse_Redis || !source_ || !source_(clienteid, rec)) return TStoreWriter::Outcome::kNothing;
  if (!redis_reached_) return TStoreWriter::Outcome::kFailed;  // written once Redis answers
  Stamp(rec);
  return SaveRedis(rec) ? TStoreWriter::Outcome::kWritten : TStoreWriter::Outcome::kFailed;
}

bool TConnectionStore::FlushSqlite(std::chrono::milliseconds limit) {
  return sqlite_writer_->Flush(limit);
}

bool TConnectionStore::FlushRedis(std::chrono::milliseconds limit) {
  return redis_writer_->Flush(limit);
}

TStoreState TConnectionStore::RedisState() {
  TStoreState st;
  st.on = DbUse_Redis;
  {
    std::lock_guard<std::mutex> g(redis_mu_);
    st.up = st.on && redis_ok_;
    st.reason = redis_error_;
    st.last_op_ms = redis_at_ms_;
  }
  st.queued = redis_writer_->Queued();
  st.marked = redis_writer_->Marked();
  if (TRedisCache* r = redis_view_.load()) st.address = r->CurrentMaster();
  return st;
}

TStoreState TConnectionStore::SqliteState() {
  TStoreState st;
  st.on = DbUse_SqLite3;
  const TSqliteKeys::SaveResult last = sqlite_.LastSave();
  const std::string problem = st.on ? sqlite_.FileProblem() : std::string();
  st.up = st.on && last.ok && problem.empty();
  st.reason = !problem.empty() ? problem : last.ok ? std::string() : last.error;
  st.last_op_ms = last.at_ms;
  st.queued = sqlite_writer_->Queued();
  st.marked = sqlite_writer_->Marked();
  return st;
}

int TConnectionStore::db_read(VantaConnectionInfoType& rec) {
  if (!DbUse_Redis) return CountedSqliteRead(sqlite_.db_read_sqlite(rec));
  if (!redis_reached_) {
    // Until Redis first answers, SQLite serves alone; a record found there is marked for
    // Redis, to be written once it answers.
    const int code = CountedSqliteRead(sqlite_.db_read_sqlite(rec));
    if (code != 0) return 1;
    redis_writer_->Note(rec.Cliente->Id, false);
    rec.Detector.Running = false;
    rec.Detector.GetInfoFromWebServerRunning = false;
    return 0;
  }
  const int64_t clienteid = rec.Cliente->Id;
  std::string value, err;
  const bool got = redis_->Get(RedisKey(clienteid), value, err);
  NoteRedis(got || err == TRedisCache::kNil, err);
  Counted("redis", "read", got ? "ok" : err == TRedisCache::kNil ? "miss" : "error");
  if (got) {
    // Read into a copy: a value that does not parse, or that names another client, is
    // ignored in favour of SQLite and leaves the record as it was.
    VantaConnectionInfoType tmp = rec;
    if (qjson::Read(value, tmp) && tmp.Cliente->Id == clienteid) {
      rec = std::move(tmp);
      return 0;
    }
  } else {
    vlog::Logf("Redis read Erro clienteid: {} erro: {}", clienteid, vlog::Outside(err));
  }
  if (CountedSqliteRead(sqlite_.db_read_sqlite(rec)) != 0) return 1;
  // Refills the Redis key, stamped as any save; the SQLite row is left as it is (the record is
  // what it holds, and a write there would wait for the saves' commits).
  Stamp(rec);
  redis_writer_->Note(clienteid, SaveRedis(rec));
  rec.Detector.Running = false;
  rec.Detector.GetInfoFromWebServerRunning = false;
  return 0;
}

int TConnectionStore::Key_Save(const std::string& key, const std::string& value) {
  if (!DbUse_Redis || !redis_reached_) return 1;
  std::string err;
  const bool ok = redis_->Set(key, value, err);
  NoteRedis(ok, err);
  if (!ok) {
    vlog::Logf("Redis save Erro: {}", vlog::Outside(err));
    return 1;
  }
  return 0;
}

std::string TConnectionStore::Key_Read(const std::string& key) {
  if (!DbUse_Redis || !redis_reached_) return {};
  std::string value, err;
  const bool got = redis_->Get(key, value, err);
  NoteRedis(got || err == TRedisCache::kNil, err);
  if (!got) {
    vlog::Logf("Redis read erro: {}", vlog::Outside(err));
    return {};
  }
  return value;
}
