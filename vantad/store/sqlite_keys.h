// The SQLite key table: one file, "vantad.db" below the public data directory, holding one
// sealed connection record per client in table tblkeys. Records survive a restart here and
// are at hand before any cloud service answers. Other programs of the suite read this file,
// so the schema and the row format are a shared interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "qorlibs/vanta_connection.h"

struct sqlite3;

class TSqliteKeys {
 public:
  // `use` is the store switch (set to true by the caller before sqlite_init); every failure
  // of the start switches it off for the life of the process.
  explicit TSqliteKeys(std::atomic<bool>& use) : use_(use) {}
  ~TSqliteKeys();
  TSqliteKeys(const TSqliteKeys&) = delete;
  TSqliteKeys& operator=(const TSqliteKeys&) = delete;

  void sqlite_init(const std::string& path);
  int sqlite_check_table_keys();
  void sqlite_check_version();

  // 0 found and loaded, 1 failure or store off, 6 no row for the client. The record is only
  // changed when a row of that very client was read.
  int db_read_sqlite(VantaConnectionInfoType& rec);
  // 0 saved (inserted or updated), 1 failure or store off.
  int db_save_sqlite(const VantaConnectionInfoType& rec);

  // Text of the creation script, as other programs of the suite run it too.
  static const char* CreationScript();

 private:
  int ReadRow(int64_t clienteid, VantaConnectionInfoType& rec, int64_t& rowid);
  void SwitchOff();

  std::atomic<bool>& use_;
  sqlite3* db = nullptr;  // serialized mode: usable from several tasks at once
  std::mutex save_mu_;    // a save's lookup and write never interleave with another save
};
