// The connection store: where a client's record is kept beyond the process. Redis in front,
// where other programs of the suite read the records, and the SQLite key table behind it,
// written through on every save and read when Redis has nothing (a record found there only
// refills Redis). SQLite that fails at start is switched off for the life of the process;
// Redis that does not answer at start is tried again in the background (from 1 s, doubling,
// at most every 30 s), SQLite serving alone meanwhile, and what was saved in the meantime is
// written to Redis once it answers. Host programs also keep free keys in Redis.
//
// The saves of refreshed records are queued, one writer per store (store_writer), so SQLite
// never waits behind a Redis that hangs; SQLite commits the saves waiting together; a record a
// store refused is written again once the store takes writes. What each store did last is kept
// for the operator's views.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/store/redis_cache.h"
#include "vantad/store/site.h"
#include "vantad/store/sqlite_keys.h"
#include "vantad/store/store_writer.h"

// Writes the agent's own identity into the three _server_ members of a record: the store's
// saves and the table's new records stamp the same way.
void StampIdentity(VantaConnectionInfoType& rec, const TQORLicense& me);

// A store as the operator's views show it.
struct TStoreState {
  bool on = false;         // opened at start (the store switch)
  bool up = false;         // on, and it took its last operation (SQLite: and the file is writable)
  std::string reason;      // why not up: the last error, or what the file check found
  int64_t last_op_ms = 0;  // end of the last operation, ms since 1970 (0: none yet)
  size_t queued = 0;       // records waiting for their write
  size_t marked = 0;       // records the store refused, to be written again
  std::string address;     // Redis: the server in use (with Sentinels, the master they named)
};

class TConnectionStore {
 public:
  // `me` is the installation identity stamped into every saved record; it outlives the store.
  explicit TConnectionStore(const qor::TPublished<TQORLicense>& me);
  ~TConnectionStore();

  // Redis is in use from redis_init on, even while it has not answered yet.
  std::atomic<bool> DbUse_Redis{false};
  std::atomic<bool> DbUse_SqLite3{false};

  // Creates the Redis client and marks the start; when that fails, it is tried again in the
  // background until it succeeds, and Redis is left alone until then.
  void redis_init(const std::string& address, TRedisCache::Options opt = {});
  // The client itself, for the site's calls (scripts, PUBLISH, a subscriber's connection);
  // nullptr before redis_init.
  TRedisCache* Redis() { return redis_view_.load(); }
  // true once Redis took the start's write (false before redis_init).
  bool RedisReached() const { return redis_reached_; }
  // Opens the key table (only while DbUse_SqLite3 is set).
  void sqlite_init(const std::string& path);

  // Stamps the identity into `rec` and saves it to SQLite and Redis, on the caller's thread.
  void db_save(VantaConnectionInfoType& rec);

  // Where the queued writes read a client's record: its current copy into `out`, false when
  // there is no such client. Set once, before the first Save; called on the writers' threads.
  using RecordSource = std::function<bool(int64_t clienteid, VantaConnectionInfoType& out)>;
  void SetRecordSource(RecordSource source) { source_ = std::move(source); }
  // Saves the client's record as db_save does, queued: SQLite and Redis each write it on
  // their own thread, with the identity stamped, from the copy the record source gives when
  // its turn comes. Never waits.
  void Save(int64_t clienteid);
  // For the orderly stop: the store writes everything queued and marked, waiting at most
  // `limit`; true when nothing was left.
  bool FlushSqlite(std::chrono::milliseconds limit);
  bool FlushRedis(std::chrono::milliseconds limit);
  // Ends both writers after their write in progress. Before the record source goes.
  void Shutdown();

  // The stores' states. The SQLite one also checks the file for writing (no save needed).
  TStoreState RedisState();
  TStoreState SqliteState();
  // Fills `rec` (whose cliente.id names the client) from Redis, else from SQLite; 0 when a
  // stored record was loaded. `rec` is left as it was when nothing of that client was found.
  // A record found in SQLite only is written to Redis (with the identity stamped), not back
  // to SQLite.
  int db_read(VantaConnectionInfoType& rec);

  int Key_Save(const std::string& key, const std::string& value);
  std::string Key_Read(const std::string& key);

  static std::string RedisKey(int64_t clienteid);

  // The site this agent shares its refreshes with (null without site_id). Made before Redis is
  // used; in a site, every Redis write of a record goes through the site's scripts.
  void site_init(TSiteSettings s, TSite::Address address = {});
  TSite* Site() { return site_.get(); }
  // The end of a refresh of the client in a site: its record as it is now, written through the
  // site (which gives the lease back and tells the peers). `done` on the site's thread.
  void SiteFinish(int64_t clienteid, bool failed, int64_t now_ms,
                  std::function<void(TSite::Wrote)> done);
  // A record taken from the site's shared copy: written to SQLite only (Redis has it).
  void SaveLocal(int64_t clienteid);

  // false while the SQLite file cannot be written: its last save failed (and opening it again
  // did not help), or the file or its file system is read-only.
  bool SqliteWritable() { return SqliteState().up; }

 private:
  void Stamp(VantaConnectionInfoType& rec) const;
  // One transaction for the records of every client given.
  void WriteSqlite(const std::vector<int64_t>& ids, std::vector<TStoreWriter::Outcome>& outcomes);
  TStoreWriter::Outcome WriteRedis(int64_t clienteid);
  bool SaveRedis(const VantaConnectionInfoType& rec);
  // The result of a Redis call; a missing key is an answer.
  void NoteRedis(bool ok, const std::string& err);

  // The start's write tried again until it succeeds.
  void RetryRedisInit();
  bool InitRedis(std::string& err);

  const qor::TPublished<TQORLicense>& me_;
  std::unique_ptr<TRedisCache> redis_;
  // The same client for the threads that may look before redis_init made it (the operator's).
  std::atomic<TRedisCache*> redis_view_{nullptr};
  std::atomic<bool> redis_reached_{false};
  std::mutex retry_mu_;
  std::condition_variable retry_cv_;
  bool stopping_ = false;  // under retry_mu_
  std::thread retry_;
  TSqliteKeys sqlite_{DbUse_SqLite3};
  RecordSource source_;
  std::mutex redis_mu_;  // the last Redis result
  bool redis_ok_ = true;
  std::string redis_error_;
  int64_t redis_at_ms_ = 0;
  std::unique_ptr<TSite> site_;
  // Last, so that they end first.
  std::unique_ptr<TStoreWriter> sqlite_writer_, redis_writer_;
};
