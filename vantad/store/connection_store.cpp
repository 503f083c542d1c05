// Redis in front of SQLite for connection records, and the free keys of host programs.
#include "vantad/store/connection_store.h"

#include "qorlibs/json.h"
#include "vantad/log.h"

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
  vlog::Logf("Redis init: {}", err);
}

void TConnectionStore::sqlite_init(const std::string& path) {
  sqlite_.sqlite_init(path);
}

void TConnectionStore::db_save(VantaConnectionInfoType& rec) {
  rec.Server_clienteid = me_.ClienteId;
  rec.Server_gid = me_.IdShowStr;
  rec.Server_id = me_.DevId;
  sqlite_.db_save_sqlite(rec);
  if (!DbUse_Redis) return;
  std::string err;
  if (redis_->Set(RedisKey(rec.Cliente.Id), qjson::Marshal(rec), err))
    vlog::Logf("Redis save OK: {}", rec.Cliente.Id);
  else
    vlog::Logf("Redis save Erro: {}", err);
}

int TConnectionStore::db_read(VantaConnectionInfoType& rec) {
  if (!DbUse_Redis) return sqlite_.db_read_sqlite(rec);
  const int64_t clienteid = rec.Cliente.Id;
  std::string value, err;
  if (redis_->Get(RedisKey(clienteid), value, err)) {
    // Read into a copy: a value that does not parse, or that names another client, is
    // ignored in favour of SQLite and leaves the record as it was.
    VantaConnectionInfoType tmp = rec;
    if (qjson::Read(value, tmp) && tmp.Cliente.Id == clienteid) {
      rec = std::move(tmp);
      return 0;
    }
  } else {
    vlog::Logf("Redis read Erro clienteid: {} erro: {}", clienteid, err);
  }
  if (sqlite_.db_read_sqlite(rec) != 0) return 1;
  db_save(rec);  // refills the Redis key from SQLite
  rec.Detector.Running = false;
  rec.Detector.GetInfoFromWebServerRunning = false;
  return 0;
}

int TConnectionStore::Key_Save(const std::string& key, const std::string& value) {
  if (!DbUse_Redis) return 1;
  std::string err;
  if (!redis_->Set(key, value, err)) {
    vlog::Logf("Redis save Erro: {}", err);
    return 1;
  }
  return 0;
}

std::string TConnectionStore::Key_Read(const std::string& key) {
  if (!DbUse_Redis) return {};
  std::string value, err;
  if (!redis_->Get(key, value, err)) {
    vlog::Logf("Redis read erro: {}", err);
    return {};
  }
  return value;
}
