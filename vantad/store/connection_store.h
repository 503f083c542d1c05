// The connection store: where a client's record is kept beyond the process. Redis in front,
// where other programs of the suite read the records, and the SQLite key table behind it,
// written through on every save and read when Redis has nothing. A store that fails at start
// is switched off for the life of the process. Host programs also keep free keys in Redis.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/store/redis_cache.h"
#include "vantad/store/sqlite_keys.h"

class TConnectionStore {
 public:
  // `me` is the installation identity stamped into every saved record; it outlives the store.
  explicit TConnectionStore(const TQORLicense& me) : me_(me) {}

  std::atomic<bool> DbUse_Redis{false};
  std::atomic<bool> DbUse_SqLite3{false};

  // Creates the Redis client and marks the start; Redis stays off when that fails.
  void redis_init(const std::string& address, TRedisCache::Options opt = {});
  // Opens the key table (only while DbUse_SqLite3 is set).
  void sqlite_init(const std::string& path);

  // Stamps the identity into `rec` and saves it to SQLite and Redis.
  void db_save(VantaConnectionInfoType& rec);
  // Fills `rec` (whose cliente.id names the client) from Redis, else from SQLite; 0 when a
  // stored record was loaded. `rec` is left as it was when nothing of that client was found.
  int db_read(VantaConnectionInfoType& rec);

  int Key_Save(const std::string& key, const std::string& value);
  std::string Key_Read(const std::string& key);

  static std::string RedisKey(int64_t clienteid);

  // false while the SQLite file cannot be written (its last save failed and opening it again
  // did not help).
  bool SqliteWritable() const { return sqlite_.Writable(); }

 private:
  const TQORLicense& me_;
  std::unique_ptr<TRedisCache> redis_;
  TSqliteKeys sqlite_{DbUse_SqLite3};
};
