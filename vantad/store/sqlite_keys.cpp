// SQLite key table: opening and checking the table, the read of one client's record and the
// saves, gathered into one transaction per group. Values from outside always travel as bound
// parameters.
#include "vantad/store/sqlite_keys.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "vantad/base/log.h"

namespace {

constexpr char kTableCheck[] = "select id,clienteid,chave, valor from tblkeys LIMIT 1";
constexpr char kVersionRow[] =
    "SELECT id,clienteid,chave,valor FROM tblkeys WHERE clienteid=? AND chave='versao' LIMIT 1";
constexpr char kReadRecord[] =
    "SELECT id,clienteid,chave,valor FROM tblkeys WHERE clienteid=? AND chave='conn' LIMIT 1";
constexpr char kInsert[] = "INSERT INTO tblkeys (clienteid,chave,valor) VALUES (?,'conn',?);";
// By the client, not by the row id: the statement finds the row itself (through the clienteid
// index), so a save reads nothing back; no row changed means the client has none yet. The table
// has no unique key on the client an upsert could go by, and its schema is shared.
constexpr char kUpdate[] = "UPDATE tblkeys SET valor=? WHERE clienteid=? AND chave='conn';";

// A prepared statement that finalizes itself on every way out.
class Stmt {
 public:
  // ok() must be checked before get() is used, because a failed prepare leaves st_ null.
  // Finalizing a null statement does nothing.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  std::string error() const { return sqlite3_errmsg(db_); }
  sqlite3_stmt* get() { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// A file lost under the agent is opened again no more often than this.
constexpr auto kReopenPause = std::chrono::seconds(2);

// Results of a write that a deleted, moved or replaced file (or its lost directory) gives.
bool LostFile(int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_READONLY_DBMOVED is 1032, and
  // 1032 & 0xff is 8, SQLITE_READONLY. A busy or constraint error is not in the list, so the
  // handle is kept.
  switch (rc & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return true;
    default:
      return false;
  }
}

// The quoted form of an error text in the "%q" log line: double quotes, inner quotes escaped.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The script drops an existing tblkeys together with its rows, so it must not be run on a table
// that is to be kept.
const char* TSqliteKeys::CreationScript() {
  return "\n\t\tDROP TABLE IF EXISTS tblkeys;"
         "\n\t\tCREATE TABLE tblkeys (id INTEGER PRIMARY KEY AUTOINCREMENT,clienteid int8 not "
         "null,chave text not null, valor text);"
         "\n\t\tDELETE FROM tblkeys;"
         "\n\t\tCREATE UNIQUE INDEX idx_tblkeys_id ON tblkeys(id);"
         "\n\t\tCREATE INDEX idx_tblkeys_clienteid ON tblkeys(clienteid);"
         "\n\t\tCREATE INDEX idx_tblkeys_chave ON tblkeys(chave);"
         "\n\t\t";
}

TSqliteKeys::~TSqliteKeys() {
  sqlite3_close_v2(db);
}

// The caller holds db_mu_ exclusively. Open has already set db to null when it fails, and closing
// a null handle does nothing.
void TSqliteKeys::SwitchOff() {
  use_ = false;
  sqlite3_close_v2(db);
  db = nullptr;
}

void TSqliteKeys::sqlite_init(const std::string& path) {
  if (!use_) return;
  path_ = path;
  std::unique_lock<std::shared_mutex> g(db_mu_);
  if (!Open(true)) {
    SwitchOff();
    return;
  }
  use_ = true;
  g.unlock();
  // A file that opens but cannot be written keeps the store on (it may be writable later),
  // and the agent not ready.
  if (const std::string why = FileProblem(); !why.empty())
    vlog::Logf("sqlite: {} cannot be written: {}", path_, why);
}

bool TSqliteKeys::Open(bool at_start) {
  vlog::Logf("Database: {}", path_);
  // A new file grants nothing to others and may be shared with the group (a library host that
  // opens the same file joins it); made here with its mode, which the service's umask would
  // narrow (SQLite gives its journal the same mode).
  if (const int fd =
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
      fd >= 0) {
    (void)::fchmod(fd, 0660);
    ::close(fd);
  }
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  const auto fail = [this] {
    sqlite3_close_v2(db);
    db = nullptr;
    return false;
  };
  if (rc != SQLITE_OK) {
    vlog::Logf("erro abrindo: {} {}", path_, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    return fail();
  }
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_CANTOPEN) {
    // An unreadable directory shows only at the first statement.
    vlog::Logf("erro abrindo: {} {}", path_, sqlite3_errmsg(db));
    return fail();
  }
  const int checked = sqlite_check_table_keys();
  // Opened again while running, a failed check leaves the store on, to be tried again.
  if (!at_start) use_ = true;
  if (checked != 0) {
    vlog::Logf("Falhou a tentativa de criar a tabela: {} {}", path_, sqlite3_errmsg(db));
    return fail();
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  sqlite_check_version();
  vlog::Logf("sqlite ok");
  return true;
}

// A deleted file makes stat fail, and a replaced one shows another inode. A null handle also
// counts as a different file, so the next save tries to open the store again.
bool TSqliteKeys::SameFile() const {
  struct stat st;
  return db != nullptr && ::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

// Runs under save_mu_, which also guards last_reopen_. A call 1.5 s after the previous attempt
// returns false at once; one 2 s after it goes ahead.
bool TSqliteKeys::Reopen() {
  const auto now = std::chrono::steady_clock::now();
  if (last_reopen_ != std::chrono::steady_clock::time_point{} && now - last_reopen_ < kReopenPause)
    return false;
  // Noted before the attempt, so failed attempts are spaced out as well.
  last_reopen_ = now;
  // The exclusive lock waits for running reads to end, so no statement is using the handle when it
  // is closed.
  std::unique_lock<std::shared_mutex> g(db_mu_);
  vlog::Logf("sqlite: {} was deleted, moved or replaced; opening it again", path_);
  sqlite3_close_v2(db);
  db = nullptr;
  return Open(false);
}

int TSqliteKeys::sqlite_check_table_keys() {
  const auto check = [this](std::string& err) {
    Stmt st(db, kTableCheck);
    if (!st.ok()) {
      err = st.error();
      return false;
    }
    const int rc = sqlite3_step(st.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      err = st.error();
      return false;
    }
    return true;
  };
  std::string err;
  if (check(err)) return 0;
  vlog::Logf("Erro checando tabela: {}", err);
  // The line above is what a fresh machine always shows: the line after the creation says so.
  const bool missing = err.find("no such table") != std::string::npos;
  char* msg = nullptr;
  if (sqlite3_exec(db, CreationScript(), nullptr, nullptr, &msg) != SQLITE_OK) {
    vlog::Logf("Erro criando tabela: {}: {}\n", Quote(msg ? msg : "?"), CreationScript());
    sqlite3_free(msg);
    use_ = false;
    return 1;
  }
  if (check(err)) {
    vlog::Logf(missing ? "sqlite: new database, key table created"
                       : "sqlite: key table of another shape dropped and created anew (its rows "
                         "are lost)");
    return 0;
  }
  use_ = false;
  return 1;
}

// Looks for the 'versao' row under client 0. The outcome is only logged and does not decide
// whether the store opens; having no such row is normal.
void TSqliteKeys::sqlite_check_version() {
  Stmt st(db, kVersionRow);
  if (!st.ok()) {
    vlog::Logf("Erro read db: {}", st.error());
    return;
  }
  sqlite3_bind_int64(st.get(), 1, 0);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return;
  if (rc != SQLITE_ROW || sqlite3_column_type(st.get(), 3) == SQLITE_NULL) {
    vlog::Logf("Erro read db: {}", rc != SQLITE_ROW ? st.error() : "valor is NULL");
    return;
  }
  const auto* valor = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
  TVantaConnectionInfoType version;
  qjson::Read(C_DeCrypt_String(valor ? valor : ""), version);
  vlog::Logf("sqlite db read ok clienteid: {}  iddb: {}", sqlite3_column_int64(st.get(), 1),
             sqlite3_column_int64(st.get(), 0));
}

// Returns 0 when the record was loaded, 6 when the client has none and 1 on a failure. The caller
// holds db_mu_ and has checked that db is not null.
int TSqliteKeys::ReadRow(int64_t clienteid, VantaConnectionInfoType& rec, int64_t& rowid) {
  Stmt st(db, kReadRecord);
  if (!st.ok()) {
    vlog::Logf("Erro read db: {}", st.error());
    return 1;
  }
  sqlite3_bind_int64(st.get(), 1, clienteid);
  const int rc = sqlite3_step(st.get());
  if (rc == SQLITE_DONE) return 6;
  if (rc != SQLITE_ROW) {
    vlog::Logf("Erro read db: {}", st.error());
    return 1;
  }
  if (sqlite3_column_type(st.get(), 3) == SQLITE_NULL) {
    vlog::Logf("Erro read db: {}", "converting NULL to string is unsupported");
    return 1;
  }
  rowid = sqlite3_column_int64(st.get(), 0);
  const int64_t row_client = sqlite3_column_int64(st.get(), 1);
  const auto* raw = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 3));
  // SQLite owns the column text and frees it with the statement, so it is copied.
  const std::string valor = raw ? raw : "";
  std::string text = C_DeCrypt_String(valor);
  if (text.empty()) text = valor;  // a row may hold plain JSON
  // Read into a copy: a row that turns out to belong to another client leaves the record as
  // it was.
  VantaConnectionInfoType tmp = rec;
  qjson::Read(text, tmp);
  if (tmp.Cliente->Id != clienteid) return 6;
  rec = std::move(tmp);
  rec.SqliteId = rowid;
  rec.Detector.Running = false;
  rec.Detector.GetInfoFromWebServerRunning = false;
  vlog::Logf("sqlite db read ok clienteid: {}  iddb: {}", row_client, rowid);
  return 0;
}

int TSqliteKeys::db_read_sqlite(VantaConnectionInfoType& rec) {
  if (!use_) return 1;
  std::shared_lock<std::shared_mutex> g(db_mu_);
  // After a failed reopening db stays null and reads return 1 until a later save opens the file;
  // reads do not reopen it themselves.
  if (db == nullptr) return 1;
  int64_t rowid = 0;
  return ReadRow(rec.Cliente->Id, rec, rowid);
}

int TSqliteKeys::db_save_sqlite(const VantaConnectionInfoType& rec) {
  if (!use_) return 1;
  return db_save_sqlite(std::vector<Row>{{rec.Cliente->Id, C_Encrypt_String(qjson::Marshal(rec))}});
}

int TSqliteKeys::db_save_sqlite(const std::vector<Row>& rows) {
  if (!use_) return 1;
  if (rows.empty()) return 0;
  int result = 1;
  std::string error;
  bool failed_update = false;
  {
    std::lock_guard<std::mutex> g(save_mu_);
    bool same = false;
    {
      std::shared_lock<std::shared_mutex> r(db_mu_);
      same = SameFile();
    }
    // SQLite keeps writing into a file that lost its name, so a deleted file is not noticed by
    // the saves themselves: its identity is checked first.
    save_error_ = "the file could not be opened again";
    save_failed_update_ = false;
    if (same || Reopen()) {
      int rc = SQLITE_OK;
      result = SaveOnce(rows, &rc);
      if (result != 0 && LostFile(rc)) {
        save_error_ = "the file could not be opened again";
        if (Reopen()) result = SaveOnce(rows, &rc);
      }
    }
    writable_ = result == 0;
    error = result == 0 ? std::string() : save_error_;
    failed_update = save_failed_update_;
    std::lock_guard<std::mutex> l(last_mu_);
    last_.ok = result == 0;
    last_.error = error;
    last_.at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  }
  // Logged once the next group may go on: the log may be slow.
  if (result != 0) {
    if (failed_update) vlog::Logf("Erro update db: {}", error);
    for (const Row& row : rows) vlog::Logf("Erro saving db clienteid: {} {}", row.clienteid, error);
  }
  return result;
}

TSqliteKeys::SaveResult TSqliteKeys::LastSave() const {
  std::lock_guard<std::mutex> l(last_mu_);
  return last_;
}

std::string TSqliteKeys::FileProblem() {
  {
    // A save may hold the handle for its busy time-out, or a reopen alone: then only the file
    // system is asked.
    std::shared_lock<std::shared_mutex> g(db_mu_, std::try_to_lock);
    if (g.owns_lock() && db != nullptr && sqlite3_db_readonly(db, "main") == 1)
      return "the database is open read-only";
  }
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path_.substr(0, slash);
  // The directory takes the rollback journal of every write, and a file that is gone is made
  // there again at the next save.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
  if (::access(path_.c_str(), W_OK) != 0 && errno != ENOENT)
    return path_ + ": " + std::strerror(errno);
  // root passes access() on a read-only mount.
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
    return dir + ": read-only file system";
  return {};
}

int TSqliteKeys::SaveOnce(const std::vector<Row>& rows, int* sqlite_rc) {
  std::shared_lock<std::shared_mutex> g(db_mu_);
  if (db == nullptr) return 1;
  // Whatever fails undoes the whole group: none of its saves is in the file, all are retried.
  const auto fail = [&] {
    *sqlite_rc = sqlite3_extended_errcode(db);
    save_error_ = sqlite3_errmsg(db);
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return 1;
  };
  // IMMEDIATE: the write lock is taken (or waited for) before the first statement, so a
  // reader elsewhere cannot turn the group into a deadlock half way.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  Stmt update(db, kUpdate), insert(db, kInsert);
  if (!update.ok() || !insert.ok()) return fail();
  for (const Row& row : rows) {
    const int size = static_cast<int>(row.sealed.size());
    sqlite3_reset(update.get());
    sqlite3_bind_text(update.get(), 1, row.sealed.data(), size, SQLITE_STATIC);
    sqlite3_bind_int64(update.get(), 2, row.clienteid);
    if (sqlite3_step(update.get()) != SQLITE_DONE) {
      save_failed_update_ = true;
      return fail();
    }
    if (sqlite3_changes(db) > 0) continue;
    sqlite3_reset(insert.get());
    sqlite3_bind_int64(insert.get(), 1, row.clienteid);
    sqlite3_bind_text(insert.get(), 2, row.sealed.data(), size, SQLITE_STATIC);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return fail();
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail();
  return 0;
}
