// The logger singleton: console output, the writer thread that owns the log file, and the
// bounded hand-off between the two.
//
// Callers write their line to stdout and queue it under one mutex, so the file order is the
// stdout order and lines never interleave. The file itself is touched only by the writer thread
// (and by log_init when it switches files), which keeps size checks and truncation race-free.
// The singleton is never destroyed: the detached writer may still be running during exit and
// must not find its mutexes gone.
//
// Threads that must never wait for the log (the probe engine's) hand their lines to a relay
// thread through a bounded queue of their own; the relay logs them as any other thread would.
//
// Also here: the escaping of outside text put into lines, and the per-kind limiters of lines
// that unsolicited input causes, with the flusher thread (started at the first line a limiter
// keeps out) that logs their summaries when a minute ends.
#include "vantad/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vlog {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kQueueCapacity = 100;
// Longest a caller waits for the writer, both for room in the queue and for its line.
constexpr std::chrono::milliseconds kMaxWait{2000};
constexpr std::chrono::milliseconds kMinCheckPeriod{10};
constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

// One write(2) normally; the loop only covers signals and short writes to pipes.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether other users can put entries into the directory of `path` (the log directory is
// made world-writable for the suite's other programs).
bool DirOpenToOthers(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid();
}

int Blocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Opens the log file, emptied when `empty` (at start; a reopen appends), without ever following a
// link or emptying someone else's file: whatever stands under the name may have been put there by
// another local user. A link, a file with more names than this one or one owned by another user is
// removed (only that name) and a fresh file made in its place; so is a device, pipe or socket in a
// directory others can write to. One named on purpose elsewhere (/dev/null, a pipe in a private
// directory) is written to as it is, never emptied. -1 with errno set when no file can be had.
int OpenLogFile(const std::string& path, bool empty = true) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat by_name;
    if (::lstat(path.c_str(), &by_name) != 0) {
      if (errno != ENOENT) return -1;
      const int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0640);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;  // someone made it in between: look again
    }
    if (S_ISDIR(by_name.st_mode)) {
      errno = EISDIR;
      return -1;
    }
    const bool regular = S_ISREG(by_name.st_mode);
    if (regular || (!S_ISLNK(by_name.st_mode) && !DirOpenToOthers(path))) {
      // O_NONBLOCK: a pipe swapped in after the look must not hold the open up.
      const int fd = ::open(path.c_str(), kOpenFlags | O_NONBLOCK);
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOENT) continue;
        return -1;
      }
      struct stat by_fd;
      const bool same = ::fstat(fd, &by_fd) == 0 && by_fd.st_dev == by_name.st_dev &&
                        by_fd.st_ino == by_name.st_ino && S_ISREG(by_fd.st_mode) == regular;
      if (same && !regular) return Blocking(fd);
      if (same && by_fd.st_nlink == 1 && by_fd.st_uid == ::geteuid()) {
        if (!empty || ::ftruncate(fd, 0) == 0) return Blocking(fd);
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
      }
      ::close(fd);
      if (!same) continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  errno = ELOOP;
  return -1;
}

std::string ErrnoText(int err) {
  return std::system_category().message(err);
}

// The journal: when standard output is the journal's stream (the service manager says so in
// JOURNAL_STREAM, "device:inode" of that stream), lines go to the journal as entries of their
// own, with their priority, instead of as text on the stream, which the journal would take at
// one priority for all. The prefix's time is the journal's own then, so it is left out.
bool StdoutIsJournal() {
  static const bool is = [] {
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env || !*env) return false;
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    return fmt::format("{}:{}", st.st_dev, st.st_ino) == env;
  }();
  return is;
}

// One entry for the whole line (a line of several text lines stays one message). False when
// the journal did not take it.
bool SendToJournal(std::string_view line, size_t prefix_len, Priority priority) {
  std::string_view text = line.substr(std::min(prefix_len, line.size()));
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string message = "MESSAGE=";
  message.append(text);
  std::string level = fmt::format("PRIORITY={}", static_cast<int>(priority));
  static const std::string kIdentifier = "SYSLOG_IDENTIFIER=vantad";
  struct iovec iov[3] = {{message.data(), message.size()},
                         {level.data(), level.size()},
                         {const_cast<char*>(kIdentifier.data()), kIdentifier.size()}};
  return sd_journal_sendv(iov, 3) >= 0;
}

// Standard output, or the journal in its place.
bool ToConsole(std::string_view line, size_t prefix_len, Priority priority) {
  if (StdoutIsJournal() && SendToJournal(line, prefix_len, priority)) return true;
  return WriteAll(STDOUT_FILENO, line);
}

class Logger {
 public:
  bool Init(const Options& opt, std::string* err);
  bool Reopen(std::string* err);
  void Emit(std::string line, Priority priority = Priority::kInfo, size_t prefix_len = 0);
  void Stdout(std::string_view text) {
    std::lock_guard lk(mu_);
    (void)WriteAll(STDOUT_FILENO, text);
  }
  bool FileOpen() const { return file_open_.load(); }

 private:
  struct Entry {
    uint64_t seq;
    std::string line;
  };

  void WriterLoop();
  void WriteToFile(const std::string& line);
  void CheckFile();
  void CloseFileLocked();
  void Report(const std::string& what);

  // Serializes the stdout write with the enqueue. Never held while waiting for a line to be
  // written, only (bounded) while waiting for room in a full queue.
  std::mutex mu_;
  bool initialized_ = false;     // guarded by mu_
  bool writer_started_ = false;  // guarded by mu_

  // Queue shared with the writer.
  std::mutex qmu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable done_;
  std::deque<Entry> queue_;
  uint64_t last_seq_ = 0;  // last line queued
  uint64_t done_seq_ = 0;  // last line the writer has finished with
  // Set when a caller gave up waiting for room; until the writer takes a line again, callers
  // meeting a full queue skip the file at once instead of each waiting in turn.
  bool stalled_ = false;
  bool wake_ = false;  // new settings for the writer
  std::chrono::milliseconds check_period_{60000};
  Clock::time_point next_check_;

  // The file, owned by the writer and swapped by Init.
  std::mutex fmu_;
  int fd_ = -1;
  std::string path_;
  uint64_t size_limit_ = 0;
  bool write_error_reported_ = false;
  bool open_error_reported_ = false;

  // Mirrors fd_ >= 0 for callers, who must not queue lines while there is no file.
  std::atomic<bool> file_open_{false};
};

// Lines copied into the log file, and lines that never got there (the file closed, its writer
// stalled, or the write failed), for the operator's metrics.
std::atomic<uint64_t> g_written{0};
std::atomic<uint64_t> g_lost{0};
// Lines Limiters kept out of the log.
std::atomic<uint64_t> g_suppressed{0};
std::atomic<LineHook> g_hook{nullptr};

Logger& TheLogger() {
  static Logger& logger = *new Logger;
  return logger;
}

std::atomic<bool> g_diagnostic{false};

bool Logger::Init(const Options& opt, std::string* err) {
  auto fail = [err](std::string why) {
    if (err) *err = std::move(why);
    return false;
  };
  if (opt.path.empty()) return fail("no log file path given");

  std::lock_guard lk(mu_);
  // Lines queued before the switch belong to the old file (which may have the same name).
  {
    std::unique_lock ql(qmu_);
    done_.wait_until(ql, Clock::now() + kMaxWait, [&] { return done_seq_ == last_seq_; });
  }
  int fd = OpenLogFile(opt.path);
  if (fd < 0) {
    int e = errno;
    return fail("cannot create log file " + opt.path + ": " + ErrnoText(e));
  }
  {
    std::lock_guard fl(fmu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = opt.path;
    size_limit_ = opt.size_limit;
    write_error_reported_ = false;
    open_error_reported_ = false;
    file_open_ = true;
  }
  {
    std::lock_guard ql(qmu_);
    check_period_ = std::max(opt.check_period, kMinCheckPeriod);
    next_check_ = Clock::now() + check_period_;
    wake_ = true;
  }
  not_empty_.notify_one();

  if (!writer_started_) {
    try {
      std::thread(&Logger::WriterLoop, this).detach();
    } catch (const std::system_error& e) {
      std::lock_guard fl(fmu_);
      CloseFileLocked();
      return fail(std::string("cannot start log writer: ") + e.what());
    }
    writer_started_ = true;
  }
  initialized_ = true;
  return true;
}

bool Logger::Reopen(std::string* err) {
  std::lock_guard lk(mu_);
  if (!initialized_) {
    if (err) *err = "no log file";
    return false;
  }
  // Lines queued before the switch are written to the file they were meant for.
  {
    std::unique_lock ql(qmu_);
    done_.wait_until(ql, Clock::now() + kMaxWait, [&] { return done_seq_ == last_seq_; });
  }
  std::lock_guard fl(fmu_);
  const int fd = OpenLogFile(path_, false);
  if (fd < 0) {
    const int e = errno;
    if (err) *err = "cannot reopen log file " + path_ + ": " + ErrnoText(e);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  write_error_reported_ = false;
  open_error_reported_ = false;
  file_open_ = true;
  return true;
}

void Logger::Emit(std::string line, Priority priority, size_t prefix_len) {
  std::unique_lock lk(mu_);
  if (!initialized_) {
    (void)WriteAll(STDERR_FILENO, line);
    return;
  }
  // A line that did not reach the console is not put in the file either: the file is meant to
  // be a copy of the console, never more.
  if (!ToConsole(line, prefix_len, priority)) {
    ++g_lost;
    return;
  }
  if (!file_open_.load()) {
    ++g_lost;
    return;
  }

  uint64_t seq;
  {
    std::unique_lock ql(qmu_);
    if (queue_.size() >= kQueueCapacity) {
      if (stalled_) {
        ++g_lost;
        return;
      }
      if (!not_full_.wait_until(ql, Clock::now() + kMaxWait,
                                [&] { return queue_.size() < kQueueCapacity; })) {
        stalled_ = true;
        ++g_lost;
        return;
      }
    }
    seq = ++last_seq_;
    queue_.push_back(Entry{seq, std::move(line)});
  }
  not_empty_.notify_one();
  lk.unlock();

  std::unique_lock ql(qmu_);
  done_.wait_until(ql, Clock::now() + kMaxWait, [&] { return done_seq_ >= seq; });
}

void Logger::WriterLoop() {
  for (;;) {
    Entry entry{0, {}};
    bool have = false;
    bool check = false;
    {
      std::unique_lock ql(qmu_);
      not_empty_.wait_until(ql, next_check_, [&] { return !queue_.empty() || wake_; });
      wake_ = false;
      if (!queue_.empty()) {
        entry = std::move(queue_.front());
        queue_.pop_front();
        have = true;
        stalled_ = false;
      }
      Clock::time_point now = Clock::now();
      if (now >= next_check_) {
        check = true;
        next_check_ = now + check_period_;
      }
    }
    if (have) not_full_.notify_one();
    if (check) CheckFile();
    if (have) {
      WriteToFile(entry.line);
      {
        std::lock_guard ql(qmu_);
        done_seq_ = entry.seq;
      }
      done_.notify_all();
    }
  }
}

void Logger::WriteToFile(const std::string& line) {
  std::lock_guard fl(fmu_);
  if (fd_ < 0) return;

  std::string_view data = line;
  std::string cut;
  if (data.size() >= size_limit_) {
    // Keep what fits below the limit and still end the line, so the next one starts cleanly.
    cut.assign(data.substr(0, size_limit_ > 0 ? size_limit_ - 1 : 0));
    if (!cut.empty()) cut.back() = '\n';
    data = cut;
  }
  if (data.empty()) return;

  struct stat st;
  uint64_t size = ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  bool ok = true;
  if (size + data.size() >= size_limit_ && size > 0) ok = ::ftruncate(fd_, 0) == 0;
  if (ok) ok = WriteAll(fd_, data);
  if (ok) {
    ++g_written;
    write_error_reported_ = false;
    return;
  }
  ++g_lost;
  // The file is dropped until the next existence check reopens it, so callers stop waiting on
  // a file that fails every write.
  int e = errno;
  if (!write_error_reported_) {
    write_error_reported_ = true;
    Report("cannot write log file " + path_ + ": " + ErrnoText(e));
  }
  CloseFileLocked();
}

void Logger::CheckFile() {
  std::lock_guard fl(fmu_);
  if (fd_ >= 0) {
    struct stat by_name, by_fd;
    bool gone = false;
    // lstat: a link put in the file's place counts as the file gone, whatever it points at.
    if (::lstat(path_.c_str(), &by_name) != 0) {
      gone = errno == ENOENT || errno == ENOTDIR;
    } else if (::fstat(fd_, &by_fd) == 0) {
      gone = by_name.st_ino != by_fd.st_ino || by_name.st_dev != by_fd.st_dev;
    }
    if (!gone) return;
    CloseFileLocked();
  }
  int fd = OpenLogFile(path_);
  if (fd < 0) {
    int e = errno;
    if (!open_error_reported_) {
      open_error_reported_ = true;
      Report("cannot re-create log file " + path_ + ": " + ErrnoText(e));
    }
    return;
  }
  fd_ = fd;
  open_error_reported_ = false;
  file_open_ = true;
}

void Logger::CloseFileLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_open_ = false;
}

void Logger::Report(const std::string& what) {
  (void)WriteAll(STDERR_FILENO, Prefix(std::source_location::current()) + what + "\n");
}

// Set on threads whose lines go through the relay.
thread_local bool t_hand_off = false;

constexpr size_t kHandOffBytes = 4 * 1024 * 1024;
// How long the process's exit waits for the lines still with the relay.
constexpr std::chrono::milliseconds kExitDrain{1000};

// The lines of threads that do not wait for the log, on their way to the relay thread, which
// writes them one by one as their own thread would have. Never destroyed, like the logger.
class Relay {
 public:
  // Logs the line on the caller's thread when no relay thread could be started.
  void Push(std::string line, Priority priority, size_t prefix_len);
  bool Drain(std::chrono::milliseconds bound);

 private:
  struct Pending {
    std::string line;
    Priority priority;
    size_t prefix_len;
  };

  void Loop();
  // The line that says how many were dropped, queued in their place. Called with mu_ held.
  void QueueDroppedLocked();

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Pending> lines_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;  // since the line saying so
  uint64_t queued_ = 0;   // lines queued so far
  uint64_t done_ = 0;     // lines the relay has logged
  bool started_ = false;
  bool failed_ = false;  // no relay thread: lines are logged by their own thread
};

Relay& TheRelay() {
  static Relay& relay = *new Relay;
  return relay;
}

void Relay::QueueDroppedLocked() {
  std::string line = Prefix(std::source_location::current());
  const size_t prefix_len = line.size();
  fmt::format_to(std::back_inserter(line),
                 "log: {} lines of a thread that does not wait were dropped\n", dropped_);
  dropped_ = 0;
  if (const LineHook hook = g_hook.load()) hook(line);
  bytes_ += line.size();
  lines_.push_back(Pending{std::move(line), Priority::kWarning, prefix_len});
  ++queued_;
}

void Relay::Push(std::string line, Priority priority, size_t prefix_len) {
  bool relayed;
  {
    std::lock_guard lk(mu_);
    if (!started_ && !failed_) {
      try {
        std::thread(&Relay::Loop, this).detach();
        started_ = true;
        // The last lines before a stop are often the ones that explain it.
        std::atexit([] { TheRelay().Drain(kExitDrain); });
      } catch (const std::system_error&) {
        failed_ = true;
      }
    }
    if (started_) {
      // Room is kept for the line about the dropped ones.
      if (lines_.size() + 1 >= kHandOffLines || bytes_ + line.size() > kHandOffBytes) {
        ++dropped_;
        ++g_lost;
        return;
      }
      if (dropped_ > 0) QueueDroppedLocked();
      bytes_ += line.size();
      lines_.push_back(Pending{std::move(line), priority, prefix_len});
      ++queued_;
    }
    relayed = started_;
  }
  if (relayed) {
    wake_.notify_one();
    return;
  }
  TheLogger().Emit(std::move(line), priority, prefix_len);
}

void Relay::Loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return !lines_.empty() || dropped_ > 0; });
    // The queue emptied after dropping lines: say so now rather than at the next line.
    if (lines_.empty()) QueueDroppedLocked();
    Pending p = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= p.line.size();
    lk.unlock();
    TheLogger().Emit(std::move(p.line), p.priority, p.prefix_len);
    lk.lock();
    ++done_;
    drained_.notify_all();
  }
}

bool Relay::Drain(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  const uint64_t target = queued_;
  return drained_.wait_until(lk, Clock::now() + bound, [&] { return done_ >= target; });
}

}  // namespace

void HandOffThisThread(bool on) {
  t_hand_off = on;
}

bool DrainHandedOff(std::chrono::milliseconds bound) {
  return TheRelay().Drain(bound);
}

bool log_init(const Options& opt, std::string* err) {
  return TheLogger().Init(opt, err);
}

bool log_reopen(std::string* err) {
  return TheLogger().Reopen(err);
}

void SetDiagnosticPrefix(bool on) {
  g_diagnostic = on;
}

bool FileOpen() {
  return TheLogger().FileOpen();
}

void Line(std::string_view text, const std::source_location& loc) {
  LineAt(text, loc, Priority::kInfo);
}

void LineAt(std::string_view text, const std::source_location& loc, Priority priority) {
  std::string line = Prefix(loc);
  const size_t prefix_len = line.size();
  line.append(text);
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  if (const LineHook hook = g_hook.load()) hook(line);
  if (t_hand_off) {
    TheRelay().Push(std::move(line), priority, prefix_len);
    return;
  }
  TheLogger().Emit(std::move(line), priority, prefix_len);
}

// The priority of every line that is not plain information, by its format text: the format is
// the line's identity, fixed in the program, while what it is filled with may come from the
// network and is never looked at. A routine failure of a probe or of a client is a notice; a
// store that fails, a port that cannot be bound, a settings problem or a default that must be
// replaced is a warning or an error.
Priority PriorityOf(std::string_view format) {
  static const auto* const table = new std::unordered_map<std::string_view, Priority>{
      // Stores.
      {"erro abrindo: {} {}", Priority::kErr},
      {"Erro criando tabela: {}: {}\n", Priority::kErr},
      {"Erro saving db clienteid: {} {}", Priority::kErr},
      {"Erro update db: {}", Priority::kErr},
      {"Falhou a tentativa de criar a tabela: {} {}", Priority::kErr},
      {"sqlite: {} cannot be written: {}", Priority::kErr},
      {"Redis init: {}", Priority::kWarning},
      {"Redis: master {} moved to {}", Priority::kWarning},
      {"Erro read db: {}", Priority::kWarning},
      // A fresh file has no table yet: said, then made.
      {"Erro checando tabela: {}", Priority::kNotice},
      {"sqlite: {} was deleted, moved or replaced; opening it again", Priority::kWarning},
      {"Redis save Erro: {}", Priority::kWarning},
      {"Redis read erro: {}", Priority::kWarning},
      {"Redis read Erro clienteid: {} erro: {}", Priority::kWarning},
      {"device events: Redis PUBLISH failed: {}", Priority::kWarning},
      // Ports, the probe engine, the capture.
      {"API: cannot listen on :{}: {}; trying again every 5 s", Priority::kErr},
      {"Udp listen port: {} Some error listen udp 0.0.0.0:{}: bind: {}", Priority::kWarning},
      {"probe engine: cannot start: {}", Priority::kErr},
      {"probe engine: cannot load the system CA bundle {}", Priority::kWarning},
      {"probe engine: cannot use the system CA directory {}", Priority::kWarning},
      {"ERRO: {}", Priority::kWarning},
      {"ICMP Scan error: {}", Priority::kWarning},
      {"error writing packets on {}: {}", Priority::kWarning},
      // Settings, files closed to the service, defaults in use, the service manager.
      {"settings: {}", Priority::kWarning},
      {"identity file {} is not readable by user {} ({}); give it group {} and mode 0640",
       Priority::kWarning},
      {"sealed configuration file {} is not readable by user {} ({}); give it group {} and "
       "mode 0640",
       Priority::kWarning},
      {"WARNING: the built-in identity is in use (device {}); the suite's identity file "
       "belongs at {}",
       Priority::kWarning},
      {"WARNING: the published default seal_key is in use; set the installation's own in the "
       "settings file",
       Priority::kWarning},
      {"SIGHUP: {}", Priority::kWarning},
      {"sd_notify READY=1: error {}", Priority::kWarning},
      {"stop: work still running after {} ms, not waited for", Priority::kWarning},
      {"stop: SQLite writes still waiting after {} ms: {} records", Priority::kErr},
      {"stop: Redis writes abandoned after {} ms: {} records", Priority::kWarning},
      // Routine failures of probes, fetches and clients.
      {"\nErro: {}", Priority::kNotice},
      {"\nERRO: {}", Priority::kNotice},
      {"Error: {}", Priority::kNotice},
      {"clienteid: {} Erro: {}", Priority::kNotice},
      {"Get_Connection_Info_From_Server clienteid: {} erro: {}", Priority::kNotice},
      {"Detect_Connection {} erro: {}", Priority::kNotice},
      {"Resposta invalida: clienteid: {}", Priority::kNotice},
      {"Erro carregando mac vendors {}", Priority::kNotice},
      {"error {}", Priority::kNotice},
      {"Some error  {}", Priority::kNotice},
      {"could not dial: {}", Priority::kNotice},
      {"could not subscribe: {}", Priority::kNotice},
      {"could not receive message: {}", Priority::kNotice},
  };
  const auto it = table->find(format);
  return it == table->end() ? Priority::kInfo : it->second;
}

LineCounts Counts() {
  return {g_written.load(), g_lost.load(), g_suppressed.load()};
}

void WriteStdout(std::string_view text) {
  TheLogger().Stdout(text);
}

void WriteStderr(std::string_view text) {
  (void)WriteAll(STDERR_FILENO, text);
}

std::string Prefix(const std::source_location& loc) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::string out = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  if (g_diagnostic.load()) {
    std::string_view file = loc.file_name();
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    fmt::format_to(std::back_inserter(out), "{}:{}: ", file, loc.line());
  }
  return out;
}

void SetLineHook(LineHook hook) {
  g_hook = hook;
}

namespace {

bool Escaped(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == '\\';
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!Escaped(c)) {
      out.push_back(ch);
      continue;
    }
    const char esc[] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(esc, sizeof esc);
  }
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

namespace {

// The limiters that follow the steady clock, for the flusher that writes their summaries
// once a minute is over even when no further line of the kind comes. Never destroyed, like
// the logger: the detached flusher may run during exit.
struct LimiterRegistry {
  std::mutex mu;
  std::vector<Limiter*> limiters;  // guarded by mu
  // Limiters holding lines kept out whose summary is not logged yet; the flusher sleeps
  // while there are none.
  std::mutex wake_mu;
  std::condition_variable wake;
  std::atomic<int> pending{0};
  bool flusher_started = false;  // guarded by wake_mu
};

LimiterRegistry& Registry() {
  static LimiterRegistry& r = *new LimiterRegistry;
  return r;
}

std::atomic<bool> g_limiting{true};

constexpr std::chrono::seconds kLimiterWindow{60};
constexpr std::chrono::seconds kFlusherPeriod{1};

void FlusherLoop() {
  LimiterRegistry& r = Registry();
  for (;;) {
    {
      std::unique_lock lk(r.wake_mu);
      r.wake.wait(lk, [&] { return r.pending.load() > 0; });
    }
    std::this_thread::sleep_for(kFlusherPeriod);
    std::vector<Limiter::Summary> due;
    {
      std::lock_guard lk(r.mu);
      for (Limiter* l : r.limiters) {
        Limiter::Summary s = l->TakeDue();
        if (!s.text.empty()) due.push_back(std::move(s));
      }
    }
    // Logged outside the registry's lock: a slow log file must not hold limiters being made
    // or destroyed.
    for (const auto& s : due) Line(s.text, s.loc);
  }
}

// Called when a limiter first keeps a line out of its minute.
void NotePending() {
  LimiterRegistry& r = Registry();
  std::lock_guard lk(r.wake_mu);
  ++r.pending;
  if (!r.flusher_started) {
    try {
      std::thread(FlusherLoop).detach();
      r.flusher_started = true;
    } catch (const std::system_error&) {
      // Without the flusher a summary waits for the next line of its kind.
    }
  }
  r.wake.notify_one();
}

}  // namespace

void SetLimiting(bool on) {
  g_limiting = on;
}

Limiter::Limiter(std::string kind, std::function<Clock::time_point()> now, uint32_t per_minute)
    : kind_(std::move(kind)), now_(std::move(now)), per_minute_(per_minute) {
  if (now_) return;
  LimiterRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  r.limiters.push_back(this);
}

Limiter::~Limiter() {
  if (!now_) {
    LimiterRegistry& r = Registry();
    std::lock_guard lk(r.mu);
    r.limiters.erase(std::remove(r.limiters.begin(), r.limiters.end(), this), r.limiters.end());
  }
  std::lock_guard lk(mu_);
  if (kept_out_ > 0 && !now_) --Registry().pending;
}

Limiter::Summary Limiter::TakeDueLocked(Clock::time_point now) {
  Summary s;
  if (!open_ || now - start_ < kLimiterWindow) return s;
  open_ = false;
  admitted_ = 0;
  if (kept_out_ == 0) return s;
  s.text = fmt::format("{}: {} more in the last minute", kind_, kept_out_);
  s.loc = loc_;
  kept_out_ = 0;
  if (!now_) --Registry().pending;
  return s;
}

Limiter::Summary Limiter::TakeDue() {
  const Clock::time_point now = Now();
  std::lock_guard lk(mu_);
  return TakeDueLocked(now);
}

void Limiter::Flush() {
  const Summary s = TakeDue();
  if (!s.text.empty()) Line(s.text, s.loc);
}

bool Limiter::Admit(const std::source_location& loc) {
  const Clock::time_point now = Now();
  Summary s;
  bool admit = true;
  bool first_out = false;
  {
    std::lock_guard lk(mu_);
    s = TakeDueLocked(now);
    if (!open_) {
      open_ = true;
      start_ = now;
    }
    if (admitted_ < per_minute_ || !g_limiting.load()) {
      ++admitted_;
    } else {
      admit = false;
      first_out = kept_out_ == 0;
      ++kept_out_;
      loc_ = loc;
      ++g_suppressed;
    }
  }
  if (first_out && !now_) NotePending();
  if (!s.text.empty()) Line(s.text, s.loc);
  return admit;
}

namespace detail {

void VLogf(fmt::string_view format, fmt::format_args args, const std::source_location& loc) {
  std::string text;
  try {
    text = fmt::vformat(format, args);
  } catch (const fmt::format_error&) {
    text.assign(format.data(), format.size());
  }
  LineAt(text, loc, PriorityOf(std::string_view(format.data(), format.size())));
}

}  // namespace detail
}  // namespace vlog
