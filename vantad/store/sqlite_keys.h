// The SQLite key table: one file, "vantad.db" below the public data directory, holding one
// sealed connection record per client in table tblkeys. Records survive a restart here and
// are at hand before any cloud service answers. Other programs of the suite read this file,
// so the schema and the row format are a shared interface.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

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
  // 0 saved (inserted or updated), 1 failure or store off. A file that was deleted, moved or
  // replaced since it was opened (or a save that fails the way a lost file makes it fail) is
  // opened again as at start, the table made anew where it is missing, and the save retried.
  int db_save_sqlite(const VantaConnectionInfoType& rec);
  // One client's row as a save writes it: the record already sealed.
  struct Row {
    int64_t clienteid = 0;
    std::string sealed;
  };
  // Saves every row in one transaction (one sync for all of them): 0 when the commit took them
  // all, 1 when none was saved (a failure or the store off), so that each one is acknowledged
  // only once it is in the file. The same reopening of a lost file as a single save.
  int db_save_sqlite(const std::vector<Row>& rows);

  // false while the last save failed and the file could not be had again.
  bool Writable() const { return writable_.load(); }
  // The last save: whether it was written, the error when not, and when (ms since 1970).
  struct SaveResult {
    bool ok = true;
    std::string error;
    int64_t at_ms = 0;
  };
  SaveResult LastSave() const;
  // Why the file cannot be written as far as the file system tells (the open handle is
  // read-only, the file or its directory refuses writing, a read-only mount), or empty text.
  // Runs no statement and never waits for a save.
  std::string FileProblem();

  // Text of the creation script, as other programs of the suite run it too.
  static const char* CreationScript();

 private:
  int ReadRow(sqlite3* h, int64_t clienteid, VantaConnectionInfoType& rec, int64_t& rowid);
  // Opens the reads' handle on the file just opened; without one, reads share the saves'.
  void OpenReader();
  void CloseAll();
  void SwitchOff();
  // Opens the file and makes sure of the table; false with db closed when that failed.
  bool Open(bool at_start);
  // The file under its name is still the one open (same device and inode).
  bool SameFile() const;
  // Closes and opens the file again, at most every few seconds; false when it failed.
  bool Reopen();
  // One transaction of every row; on failure the error is in save_error_ and the SQLite code
  // in *sqlite_rc.
  int SaveOnce(const std::vector<Row>& rows, int* sqlite_rc);

  std::atomic<bool>& use_;
  std::string path_;
  sqlite3* db = nullptr;  // serialized mode: usable from several tasks at once
  // The reads' own handle on the same file: a read never waits behind the statements of a group
  // of saves, only for the file lock a commit holds, and no read's result can replace the
  // error text of a save on the handle the saves use.
  sqlite3* rdb_ = nullptr;
  std::mutex save_mu_;  // one transaction of saves at a time (they share the handle)
  // Shared by every use of db and rdb_, held alone while the file is opened again.
  std::shared_mutex db_mu_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::atomic<bool> writable_{true};
  std::string save_error_;           // of the save in progress, under save_mu_
  bool save_failed_update_ = false;  // its update statement failed, under save_mu_
  mutable std::mutex last_mu_;
  SaveResult last_;  // under last_mu_
  std::chrono::steady_clock::time_point last_reopen_{};
};
