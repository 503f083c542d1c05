// Redis in front of SQLite for connection records, and the free keys of host programs.
#include "vantad/store/connection_store.h"

#include <fmt/format.h>

#include "qorlibs/json.h"
#include "vantad/log.h"
#include "vantad/ops/metrics.h"

std::string TConnectionStore::RedisKey(int64_t clienteid) {
  return "conn:cliente:" + std::to_string(clienteid);
}

void TConnectionStore::redis_init(const std::string& address, TRedisCache::Options opt) {
  redis_ = std::make_unique<TRedisCache>(address, opt);
  std::string err;
  if (redis_->Set("vanta:lib:init", "Inicializado", err)) {
    DbUse_Redis = true;
    return;
  }
  DbUse_Redis = false;
  vlog::Logf("Redis init: {}", vlog::Outside(err));
}

void TConnectionStore::sqlite_init(const std::string& path) {
  sqlite_.sqlite_init(path);
}

namespace {

// For the operator's metrics: every store operation and its result ("ok", "error", or "miss"
// for a read of a record that is not there, which is no failure of the store).
void Counted(const char* store, const char* op, const char* result) {
  vmetrics::Count("vantad_store_operations_total", "Store operations, by store, kind and result.",
                  fmt::format("store=\"{}\",op=\"{}\",result=\"{}\"", store, op, result));
}
void Counted(const char* store, const char* op, bool ok) {
  Counted(store, op, ok ? "ok" : "error");
}

// The key table's codes: 0 read, 6 no record for the client, anything else a failure.
int CountedSqliteRead(int code) {
  Counted("sqlite", "read", code == 0 ? "ok" : code == 6 ? "miss" : "error");
  return code;
}

}  // namespace

void TConnectionStore::db_save(VantaConnectionInfoType& rec) {
  rec.Server_clienteid = me_.ClienteId;
  rec.Server_gid = me_.IdShowStr;
  rec.Server_id = me_.DevId;
  if (DbUse_SqLite3) Counted("sqlite", "save", sqlite_.db_save_sqlite(rec) == 0);
  if (!DbUse_Redis) return;
  std::string err;
  const bool ok = redis_->Set(RedisKey(rec.Cliente->Id), qjson::Marshal(rec), err);
  Counted("redis", "save", ok);
  if (ok)
    vlog::Logf("Redis save OK: {}", rec.Cliente->Id);
  else
    vlog::Logf("Redis save Erro: {}", vlog::Outside(err));
}

int TConnectionStore::db_read(VantaConnectionInfoType& rec) {
  if (!DbUse_Redis) return CountedSqliteRead(sqlite_.db_read_sqlite(rec));
  const int64_t clienteid = rec.Cliente->Id;
  std::string value, err;
  const bool got = redis_->Get(RedisKey(clienteid), value, err);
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
  db_save(rec);  // refills the Redis key from SQLite
  rec.Detector.Running = false;
  rec.Detector.GetInfoFromWebServerRunning = false;
  return 0;
}

int TConnectionStore::Key_Save(const std::string& key, const std::string& value) {
  if (!DbUse_Redis) return 1;
  std::string err;
  if (!redis_->Set(key, value, err)) {
    vlog::Logf("Redis save Erro: {}", vlog::Outside(err));
    return 1;
  }
  return 0;
}

std::string TConnectionStore::Key_Read(const std::string& key) {
  if (!DbUse_Redis) return {};
  std::string value, err;
  if (!redis_->Get(key, value, err)) {
    vlog::Logf("Redis read erro: {}", vlog::Outside(err));
    return {};
  }
  return value;
}
