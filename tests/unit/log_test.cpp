// Tests of the process-wide logger. The logger is a singleton, so each test re-initialises it on
// a fresh file in its own temporary directory (log_init may be called again) and redirects the
// standard descriptors only around the calls it inspects, so test failures stay visible.
#include "vantad/base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Matches the timestamp at the start of a log line, including the space that ends it: 10
// characters of date, a space, 8 of time and a space make the 20 of kStampLen. The two constants
// have to change together.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr uint64_t kDefaultLimit = 2 * 1024 * 1024;

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array. On
    // failure path_ stays empty, which SetUp checks for and the destructor uses to remove nothing.
    char tmpl[] = "/tmp/vlog_test.XXXXXX";
    if (char* p = mkdtemp(tmpl)) path_ = p;
  }
  ~TempDir() {
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string. The polling loops rely on this, since the
// log may be gone for a moment while they look at it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text does not produce an extra empty line, but an empty line
  // before it is kept: "a\n\n" gives "a" and "".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The needle must not be empty, because
// the search would then never advance.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// A POSIX extended regular expression that must match a whole text.
class Pattern {
 public:
  explicit Pattern(const std::string& pattern) {
    // The added anchors and parentheses force a match of the whole text even if the pattern
    // contains alternatives. Without REG_NEWLINE the anchors mean the ends of the text and a dot
    // also matches a newline, which the multi-line cases need.
    ok_ = regcomp(&re_, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) == 0;
    EXPECT_TRUE(ok_) << "bad pattern " << pattern;
  }
  ~Pattern() {
    if (ok_) regfree(&re_);
  }
  // regex_t owns memory that regfree releases, so a copy would release it twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // On a match, groups (if given) receives the parenthesised sub-matches.
  bool Matches(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    // Entry 0 is the whole match and entry 1 the parentheses added by the constructor, so the
    // caller's own groups start at 2 and at most six are returned. The loop stops at the first
    // group that took no part in the match, whose start is -1.
    regmatch_t m[8];
    if (!ok_ || regexec(&re_, text.c_str(), 8, m, 0) != 0) return false;
    if (groups) {
      groups->clear();
      for (int i = 2; i < 8 && m[i].rm_so >= 0; ++i) {
        groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
      }
    }
    return true;
  }

 private:
  regex_t re_;
  bool ok_ = false;
};

bool FullMatch(const std::string& text, const std::string& pattern) {
  return Pattern(pattern).Matches(text);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Points descriptor fd at target until Restore (or destruction).
class Redirect {
 public:
  Redirect(int fd, int target) : fd_(fd) {
    // Output still held in stdio buffers is flushed first, otherwise text printed before the
    // redirect would turn up in the new target. The constructor takes ownership of target: once
    // duplicated onto fd it is closed here, and the caller must not use it again.
    std::fflush(nullptr);
    saved_ = dup(fd);
    dup2(target, fd);
    close(target);
  }
  ~Redirect() { Restore(); }
  void Restore() {
    // Once restored, saved_ is -1 and further calls do nothing, so a Capture that was finished
    // early can still be destroyed normally.
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
};

// Collects what is written to fd into a file.
class Capture {
 public:
  // Captures on the same descriptor can nest, as the tests do inside the fixture's console
  // capture. They have to end in reverse order, because each one puts back what the descriptor
  // pointed to when it began.
  Capture(int fd, const std::string& path)
      : path_(path),
        redirect_(fd, open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)) {}
  std::string Finish() {
    redirect_.Restore();
    return ReadFile(path_);
  }

 private:
  std::string path_;
  Redirect redirect_;
};

// Reads the access mode flags the process holds path open with, or -1.
long OpenFlagsOf(const std::string& path) {
  // Each entry under /proc/self/fd is a link to the file behind that descriptor. A deleted file's
  // link carries a suffix and so no longer equals its path. The flags are printed in octal, hence
  // the base 8 below.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
    }
  }
  return -1;
}

mode_t CurrentUmask() {
  // The umask is read from /proc because the umask call can report the mask only by changing it,
  // which would affect other threads.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a directory the later paths would point at the root of the file system, so the test
    // stops here.
    ASSERT_FALSE(dir_.path().empty());
    log_ = dir_.path() + "/vantad.log";
    vlog::SetDiagnosticPrefix(false);
    // The capture starts before the logger does, so log lines copied to the console during the
    // test are collected instead of mixing with the test output.
    console_.emplace(STDOUT_FILENO, Scratch("console"));
    ASSERT_TRUE(Init());
  }
  // The console copy of the log is shown only when it can help explain a failure; it also holds
  // the failure messages printed while it was captured.
  void TearDown() override {
    vlog::SetDiagnosticPrefix(false);
    // Leave the logger on a plain file with the default check period, so no later test (or the
    // exit) hears about this test's files going away.
    log_ = Scratch("after.log");
    Init();
    std::string console = console_->Finish();
    // Finish has already given stdout back, so this reaches the real output. On success the
    // captured text is dropped.
    if (HasFailure()) std::fwrite(console.data(), 1, console.size(), stdout);
  }

  // The 60 second default period is far longer than a test, so the file is not re-checked unless a
  // test passes a short period. The failure text is recorded here and the result returned, so
  // callers can stop with ASSERT_TRUE.
  bool Init(uint64_t limit = kDefaultLimit, std::chrono::milliseconds period = 60000ms) {
    vlog::Options opt;
    opt.path = log_;
    opt.size_limit = limit;
    opt.check_period = period;
    std::string err;
    bool ok = vlog::log_init(opt, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
  }
  std::string Scratch(const std::string& name) const { return dir_.path() + "/" + name; }

  // The directory is declared first and so destroyed last, after the capture that writes into it.
  TempDir dir_;
  std::string log_;
  std::optional<Capture> console_;
};

// Death test so it runs in a fresh process, where log_init has never been called.
TEST(LogBeforeInitDeathTest, LinesGoToStderrOnly) {
  // In this style the child runs the test program afresh instead of carrying on from a fork, so no
  // earlier test can have started the logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The two outputs are checked by different means. EXPECT_EXIT matches the child's stderr against
  // the pattern, while stdout goes to a temporary file whose size decides the exit code: 0 if
  // nothing was written, 3 otherwise.
  EXPECT_EXIT(
      {
        std::FILE* out = std::tmpfile();
        dup2(fileno(out), STDOUT_FILENO);
        vlog::Line("early line");
        vlog::Logf("early {}", 2);
        std::_Exit(lseek(fileno(out), 0, SEEK_END) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), kStamp + "early line\n" + kStamp + "early 2\n");
}

TEST(LogPrefix, IsLocalTimeAndOptionallyCallSite) {
  // The location is captured once and passed explicitly, so the expected line number is that of
  // this statement and not of the call to Prefix.
  const std::source_location here = std::source_location::current();
  struct Case {
    bool diagnostic;
    std::string tail;
  };
  const Case cases[] = {
      {false, ""},
      {true, "log_test.cpp:" + std::to_string(here.line()) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    vlog::SetDiagnosticPrefix(c.diagnostic);
    // The clock is read on both sides of the call, and either stamp is accepted, because the
    // second may change in between. The prefix mode is reset before the first assertion, which
    // could leave the test early.
    std::time_t before = std::time(nullptr);
    std::string prefix = vlog::Prefix(here);
    std::time_t after = std::time(nullptr);
    vlog::SetDiagnosticPrefix(false);

    EXPECT_TRUE(FullMatch(prefix, kStamp + ".*")) << prefix;
    ASSERT_GE(prefix.size(), kStampLen);
    std::string stamp = prefix.substr(0, kStampLen);
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(after)) << prefix;
    EXPECT_EQ(prefix.substr(kStampLen), c.tail);
  }
}

TEST_F(LogTest, InitRejectsUnusablePathsAndKeepsThePreviousFile) {
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"missing directory", Scratch("missing/deeper/vantad.log")},
      {"a directory", dir_.path()},
      {"empty path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vlog::Options opt;
    opt.path = c.path;
    std::string err;
    EXPECT_FALSE(vlog::log_init(opt, &err));
    EXPECT_FALSE(err.empty());
    // The message has to name the offending path. For the empty path the search would succeed at
    // once and prove nothing, so it is skipped.
    if (!c.path.empty()) {
      EXPECT_NE(err.find(c.path), std::string::npos) << err;
    }
  }
  // A failed start must not have created the missing parent directories either.
  EXPECT_FALSE(fs::exists(Scratch("missing")));

  vlog::Logf("still logging to {}", "the first file");
  EXPECT_TRUE(vlog::FileOpen());
  EXPECT_NE(ReadFile(log_).find("still logging to the first file\n"), std::string::npos);
}

TEST_F(LogTest, InitCreatesOrEmptiesTheFile) {
  struct stat st;
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  // The log grants nothing to others (the service runs with its own group).
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~CurrentUmask());
  EXPECT_EQ(st.st_size, 0);
  long flags = OpenFlagsOf(log_);
  ASSERT_NE(flags, -1);
  EXPECT_TRUE(flags & O_APPEND);
  EXPECT_TRUE(flags & O_CLOEXEC);

  const std::string old_log = Scratch("old.log");
  { std::ofstream(old_log) << "left over from the last run\n"; }
  log_ = old_log;
  ASSERT_TRUE(Init());
  EXPECT_EQ(fs::file_size(old_log), 0u);
  vlog::Logf("fresh");
  EXPECT_TRUE(FullMatch(ReadFile(old_log), kStamp + "fresh\n"));
  EXPECT_EQ(OpenFlagsOf(dir_.path() + "/vantad.log"), -1) << "previous file not closed";
}

// Another local user may put anything under the log's name in its world-writable directory:
// the file it points at or shares its data with must keep its content, and the log goes to a
// regular file of its own, at start and at re-creation alike.
TEST_F(LogTest, WhatStandsInTheLogsPlaceIsReplacedNeverEmptied) {
  const std::string victim = Scratch("passwd");
  const std::string precious = "root:x:0:0:root:/root:/bin/bash\n";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&](const std::string& p) { fs::create_symlink(victim, p); }},
      {"dangling link", [&](const std::string& p) { fs::create_symlink(Scratch("nowhere"), p); }},
      {"hard link", [&](const std::string& p) { fs::create_hard_link(victim, p); }},
      {"named pipe", [&](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
  };
  // As open as the agent makes the log directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  // The four kinds of entry are tried twice. At start the entry is in place before the logger
  // opens its path; while running, the open log is removed and replaced, and only the periodic
  // check can notice.
  for (const bool at_start : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (at_start ? " at start" : " while running"));
      { std::ofstream(victim, std::ios::trunc) << precious; }
      log_ = Scratch("planted.log");
      fs::remove(log_);
      if (at_start) {
        c.plant(log_);
        ASSERT_TRUE(Init(kDefaultLimit, 50ms));
      } else {
        ASSERT_TRUE(Init(kDefaultLimit, 50ms));
        fs::remove(log_);
        c.plant(log_);
        int probes = 0;
        // Lines are logged until the path is a regular file with a single link. lstat looks at the
        // entry itself instead of following a link, and the link count is needed because a hard
        // link to the victim is already a regular file.
        ASSERT_TRUE(PollUntil([&] {
          vlog::Logf("probe {}", probes++);
          struct stat st;
          return lstat(log_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
        }));
      }
      vlog::Logf("line for the log");
      EXPECT_EQ(ReadFile(victim), precious);
      // Opening the log through the dangling link would have created its target.
      EXPECT_FALSE(fs::exists(Scratch("nowhere")));
      struct stat st;
      ASSERT_EQ(lstat(log_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_NE(ReadFile(log_).find("line for the log\n"), std::string::npos);
      // The count is back at one, so the planted hard link was removed rather than written
      // through.
      EXPECT_EQ(fs::hard_link_count(victim), 1u);
    }
  }
}

TEST_F(LogTest, EachLineIsInTheFileWhenTheCallReturns) {
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  // Results are gathered while stdout is captured and checked after Finish, so failure messages go
  // where they can be seen. The early break leaves seen short, which the size check reports.
  std::vector<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    vlog::Logf("line {}", i);
    std::vector<std::string> lines = SplitLines(ReadFile(log_));
    seen.push_back(lines.empty() ? "" : lines.back());
    if (lines.size() != static_cast<size_t>(i + 1)) break;
  }
  // Raw output goes to the console and not to the file, so the console must equal the file plus
  // this text.
  vlog::WriteStdout("raw, without prefix\n");
  std::string console = out.Finish();

  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(FullMatch(seen[i], kStamp + "line " + std::to_string(i))) << seen[i];
  }
  std::string file = ReadFile(log_);
  EXPECT_EQ(console, file + "raw, without prefix\n");
}

TEST_F(LogTest, LineShapes) {
  // A newline is added only where the text does not end in one. Newlines inside the text are kept,
  // and the physical lines after them carry no timestamp.
  struct Case {
    std::string text;
    std::string written;  // regex for what lands in the file
  };
  const Case cases[] = {
      {"plain", kStamp + "plain\n"},
      {"already terminated\n", kStamp + "already terminated\n"},
      {"\nafter a prefix-only line", kStamp + "\nafter a prefix-only line\n"},
      {"", kStamp + "\n"},
      {"two\nlines", kStamp + "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The old size serves as the offset of the new bytes; this holds because the default limit is
    // far away and the file is not emptied here.
    size_t before = fs::file_size(log_);
    vlog::Line(c.text);
    std::string added = ReadFile(log_).substr(before);
    EXPECT_TRUE(FullMatch(added, c.written)) << added;
  }
}

TEST_F(LogTest, FormattingHelpers) {
  int n = 3;
  std::string_view view_format = "view {}";
  vlog::Logf("{} + {} = {}", 1, 2, 3);
  vlog::Logf(std::string("{:>4}|"), 7);
  vlog::Logf(view_format, "x");
  // A format that cannot be applied, here for an open brace and below for a missing argument, must
  // not throw or lose the line: the format text itself is logged.
  vlog::Logf("unbalanced {", 1);
  vlog::Logf("missing {} {}", 1);
  vlog::Logf("100% literal");
  // Logln joins its arguments with single spaces, and without arguments it writes a line that
  // holds just the prefix.
  vlog::Logln("peer", 42, 2.5, std::string("gone"));
  vlog::Logln(n);  // a lone named argument must stay a call, not declare a variable
  vlog::Logln();

  const std::vector<std::string> expected = {
      "1 + 2 = 3",        "   7|", "view x", "unbalanced {", "missing {} {}", "100% literal",
      "peer 42 2.5 gone", "3",     "",
  };
  std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), kStampLen);
    EXPECT_EQ(lines[i].substr(kStampLen), expected[i]);
  }
}

TEST(LogEscape, ControlBytesDelAndTheBackslashBecomeHex) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain text: 10.0.0.7 {\"a\":1} ~!", "plain text: 10.0.0.7 {\"a\":1} ~!"},
      {"a\nb", "a\\x0ab"},
      {"cr\r\nlf", "cr\\x0d\\x0alf"},
      {"\x1b[2K\x1b[1Gcolour", "\\x1b[2K\\x1b[1Gcolour"},
      {"del\x7f", "del\\x7f"},
      {"nul\0x"s, "nul\\x00x"},
      {"tab\tbell\a\x1f", "tab\\x09bell\\x07\\x1f"},
      // The backslash too, so that an escape in the log always stands for a byte received:
      // a sender's literal "\x0a" reads back as the four characters it was.
      {"\\x0a", "\\x5cx0a"},
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},  // bytes from 0x80 up stay as they are
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(vlog::Escape(c.in), c.out);
    EXPECT_EQ(fmt::format("{}", vlog::Outside(c.in)), c.out);
  }
  // The string options apply to the escaped text.
  EXPECT_EQ(fmt::format("[{:>6}]", vlog::Outside("a\n")), "[ a\\x0a]");
}

TEST_F(LogTest, OutsideTextStaysOneLineAndItsLimiterBoundsItsKind) {
  using Clock = vlog::Limiter::Clock;
  Clock::time_point now{};
  vlog::Limiter limiter("junk seen", [&] { return now; });
  const uint64_t suppressed_before = vlog::Counts().suppressed;
  // A text made to look like a line of its own, with a terminal escape that would hide what
  // came before it.
  const std::string forged = "x\n2027/01/02 10:00:00 Redis save OK: 77\x1b[1A\x1b[2K\r";
  for (int i = 0; i < 25; ++i) {
    now += 1s;
    limiter.Logf("junk seen: {} {}", i, vlog::Outside(forged));
  }
  std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 10u) << "ten lines of the kind within its minute";
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(kStampLen),
              "junk seen: " + std::to_string(i) +
                  " x\\x0a2027/01/02 10:00:00 Redis save OK: 77\\x1b[1A\\x1b[2K\\x0d");
  EXPECT_EQ(vlog::Counts().suppressed - suppressed_before, 15u);

  // Nothing is said while the minute lasts; once it is over, the count, then the next line.
  limiter.Flush();
  EXPECT_EQ(SplitLines(ReadFile(log_)).size(), 10u);
  now += 36s;  // 60 s after the first line
  EXPECT_TRUE(limiter.Admit());
  lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[10].substr(kStampLen), "junk seen: 15 more in the last minute");
  // A new minute began with that line: nine more are admitted, then one is held back again.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.Admit()) << i;
  EXPECT_FALSE(limiter.Admit());
  EXPECT_EQ(vlog::Counts().suppressed - suppressed_before, 16u);
  // Flush writes the count of a minute that is over, once, without a line of the kind.
  now += 60s;
  limiter.Flush();
  limiter.Flush();
  lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[11].substr(kStampLen), "junk seen: 1 more in the last minute");
  // A minute that held nothing back ends without a word.
  EXPECT_TRUE(limiter.Admit());
  now += 61s;
  limiter.Flush();
  EXPECT_EQ(SplitLines(ReadFile(log_)).size(), 12u);
}

TEST_F(LogTest, TheLineHookSeesEveryLineAndLimitingCanBeTurnedOff) {
  static std::vector<std::string> seen;
  seen.clear();
  vlog::SetLineHook([](std::string_view line) { seen.emplace_back(line); });
  vlog::SetLimiting(false);
  vlog::Limiter::Clock::time_point now{};
  vlog::Limiter limiter(
      "kind", [&] { return now; }, 1);
  for (int i = 0; i < 3; ++i) limiter.Logf("kind {}", i);
  vlog::SetLimiting(true);
  limiter.Logf("kind {}", 3);
  vlog::Line("plain");
  vlog::SetLineHook(nullptr);
  vlog::Line("not seen");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(FullMatch(seen[2], kStamp + "kind 2\n")) << seen[2];
  EXPECT_TRUE(FullMatch(seen[3], kStamp + "plain\n")) << seen[3];
  EXPECT_EQ(SplitLines(ReadFile(log_)).size(), 5u);
}

TEST_F(LogTest, DiagnosticPrefixNamesTheCallSite) {
  vlog::SetDiagnosticPrefix(true);
  // The + 1 means the statement directly below, so nothing, not even a comment, may be put between
  // each of these pairs.
  const unsigned logf_line = std::source_location::current().line() + 1;
  vlog::Logf("via {}", "Logf");
  const unsigned logln_line = std::source_location::current().line() + 1;
  vlog::Logln("via", "Logln");
  const unsigned line_line = std::source_location::current().line() + 1;
  vlog::Line("via Line");
  vlog::SetDiagnosticPrefix(false);
  vlog::Line("plain again");

  const std::string expected[] = {
      kStamp + "log_test\\.cpp:" + std::to_string(logf_line) + ": via Logf",
      kStamp + "log_test\\.cpp:" + std::to_string(logln_line) + ": via Logln",
      kStamp + "log_test\\.cpp:" + std::to_string(line_line) + ": via Line",
      kStamp + "plain again",
  };
  std::vector<std::string> lines = SplitLines(ReadFile(log_));
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(FullMatch(lines[i], expected[i])) << lines[i];
  }
}

TEST_F(LogTest, FileIsEmptiedBeforeItWouldReachTheLimit) {
  constexpr uint64_t kLimit = 4096;
  // The requested length is that of the finished line, so the 20 bytes of the timestamp and the
  // newline are taken off: a total of 2000 needs 1979 characters.
  auto line_of_length = [](size_t total) { return std::string(total - kStampLen - 1, 'x'); };

  // Exactly at the boundary: reaching the limit wraps, staying one byte below does not.
  struct Boundary {
    size_t second_len;
    bool wraps;
  };
  // With 2000 bytes in the file, a second line of 2095 makes 4095 and stays, while 2096 makes
  // exactly 4096 and empties the file first, leaving the second line alone in it.
  for (const Boundary& b : {Boundary{kLimit - 2000 - 1, false}, Boundary{kLimit - 2000, true}}) {
    SCOPED_TRACE(b.second_len);
    ASSERT_TRUE(Init(kLimit));
    vlog::Line(line_of_length(2000));
    vlog::Logf("{}", line_of_length(b.second_len));
    EXPECT_EQ(fs::file_size(log_), b.wraps ? b.second_len : 2000 + b.second_len);
  }

  // A long run keeps the file below the limit, and a wrap leaves only the wrapping line.
  ASSERT_TRUE(Init(kLimit));
  int wraps = 0;
  for (int i = 0; i < 300; ++i) {
    // The filler varies from 0 to 180 characters, so wraps happen at different distances from the
    // limit. The run writes roughly 35000 bytes in all, enough to fill 4096 several times over.
    std::string text = "run " + std::to_string(i) + " " + std::string(i % 37 * 5, 'r');
    uint64_t before = fs::file_size(log_);
    uint64_t len = kStampLen + text.size() + 1;
    vlog::Line(text);
    std::string content = ReadFile(log_);
    ASSERT_LT(content.size(), kLimit);
    // Predicts the outcome from the size before the call: the file is emptied if the line would
    // bring it to the limit, and grows by exactly the line otherwise.
    if (before + len >= kLimit) {
      ++wraps;
      ASSERT_TRUE(FullMatch(content, kStamp + text + "\n")) << i;
    } else {
      ASSERT_EQ(content.size(), before + len) << i;
    }
  }
  EXPECT_GE(wraps, 3);

  // Lines that alone would reach the limit are cut to limit-1 bytes, still newline-terminated.
  for (size_t text_len : {size_t{kLimit - kStampLen - 1}, size_t{10000}}) {
    SCOPED_TRACE(text_len);
    vlog::Logf("before the long one");
    vlog::Line(std::string(text_len, 'y'));
    std::string content = ReadFile(log_);
    // The shorter text makes 20 + 4075 + 1 = 4096 bytes, one too many, so one y is dropped: 20 +
    // 4074 + 1 = 4095. With the file that full, the next line of any length empties it again.
    ASSERT_EQ(content.size(), kLimit - 1);
    EXPECT_TRUE(FullMatch(content.substr(0, kStampLen), kStamp));
    EXPECT_EQ(content.substr(kStampLen), std::string(kLimit - kStampLen - 2, 'y') + "\n");
    vlog::Logf("after the long one");
    EXPECT_TRUE(FullMatch(ReadFile(log_), kStamp + "after the long one\n"));
  }
}

TEST_F(LogTest, FileIsRecreatedAfterItVanishes) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make_vanish;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& path) { fs::remove(path); }},
      {"replaced",
       [](const std::string& path) {
         // The path still exists after this but names a different file, so checking for existence
         // alone would not notice the change.
         fs::rename(path, path + ".old");
         std::ofstream(path) << "someone else's file\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Init(kDefaultLimit, 200ms));
    vlog::Logf("before");
    c.make_vanish(log_);
    int probes = 0;
    // Keeps logging until a probe shows up under the original path. Earlier probes may have gone
    // to the removed or renamed file, so a single line would prove nothing.
    ASSERT_TRUE(PollUntil([&] {
      vlog::Logf("probe {}", probes++);
      return ReadFile(log_).find("probe") != std::string::npos;
    }));
    vlog::Logf("after {}", c.name);
    EXPECT_NE(ReadFile(log_).find("after " + std::string(c.name) + "\n"), std::string::npos);
    EXPECT_TRUE(vlog::FileOpen());
    if (fs::exists(log_ + ".old")) {
      EXPECT_EQ(ReadFile(log_ + ".old").find("after"), std::string::npos);
    }
  }
}

TEST_F(LogTest, UnusableFileDoesNotHoldUpLogging) {
  const std::string logs = Scratch("logs");
  ASSERT_TRUE(fs::create_directory(logs));
  log_ = logs + "/vantad.log";
  ASSERT_TRUE(Init(kDefaultLimit, 200ms));
  vlog::Logf("before");

  Capture err(STDERR_FILENO, Scratch("stderr"));
  fs::remove_all(logs);
  // Nothing is logged while waiting, so the logger has to notice the loss without being prompted
  // by a new line.
  ASSERT_TRUE(PollUntil([] { return !vlog::FileOpen(); }));

  Capture out(STDOUT_FILENO, Scratch("stdout"));
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) vlog::Logf("while closed {}", i);
  auto took = std::chrono::steady_clock::now() - start;
  std::string console = out.Finish();

  // Several failed re-creation attempts, then the directory comes back.
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(fs::create_directory(logs));
  ASSERT_TRUE(PollUntil([] { return vlog::FileOpen(); }));
  vlog::Logf("back");
  std::string errors = err.Finish();

  EXPECT_LT(took, 1500ms) << "log calls waited for a file that is not there";
  for (int i = 0; i < 20; ++i) {
    EXPECT_NE(console.find("while closed " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  // The 700 ms pause spans several check periods of 200 ms, each with a failed attempt, yet the
  // message must appear once.
  EXPECT_EQ(Count(errors, "cannot re-create log file " + log_), 1u) << errors;
  std::string file = ReadFile(log_);
  EXPECT_NE(file.find("back\n"), std::string::npos);
  // Lines logged while the file was closed reached the console; they are not written to the file
  // afterwards.
  EXPECT_EQ(file.find("while closed"), std::string::npos);
}

TEST_F(LogTest, WriteErrorsAreReportedOncePerBurst) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  // This device can be opened, but writes to it fail as if the disk were full, so opening and
  // re-opening succeed and each line fails.
  log_ = "/dev/full";
  Capture err(STDERR_FILENO, Scratch("stderr"));
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  ASSERT_TRUE(Init(kDefaultLimit, 200ms));
  vlog::Logf("first failing line");
  // Checked straight after the call: the failed write must already have closed the file when Logf
  // returns.
  bool closed_after_first = !vlog::FileOpen();
  bool reopened = PollUntil([] { return vlog::FileOpen(); });
  vlog::Logf("second failing line");
  bool closed_after_second = !vlog::FileOpen();
  std::string console = out.Finish();
  std::string errors = err.Finish();

  EXPECT_TRUE(closed_after_first);
  EXPECT_TRUE(reopened);
  EXPECT_TRUE(closed_after_second);
  EXPECT_NE(console.find("first failing line\n"), std::string::npos);
  EXPECT_NE(console.find("second failing line\n"), std::string::npos);
  EXPECT_EQ(Count(errors, "cannot write log file /dev/full"), 1u) << errors;
}

TEST_F(LogTest, LineThatMissedStdoutStaysOutOfTheFile) {
  {
    // The descriptor is valid but open for reading only, so writes to stdout fail. It is put back
    // at the end of the block, before the second line is logged.
    Redirect broken(STDOUT_FILENO, open("/dev/null", O_RDONLY));
    vlog::Logf("never on the console");
  }
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  vlog::Logf("on the console");
  out.Finish();
  std::string file = ReadFile(log_);
  EXPECT_EQ(file.find("never on the console"), std::string::npos);
  EXPECT_NE(file.find("on the console\n"), std::string::npos);
}

TEST_F(LogTest, ConcurrentLinesStayWholeAndInConsoleOrder) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Letter and length of the filler follow from thread and line number, so a line mixed with
        // another one no longer fits its own numbers. Lengths run from 10 to 69.
        vlog::Logf("thread {} line {} {}", t, i, std::string(10 + i * 7 % 60, char('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string console = out.Finish();
  std::string file = ReadFile(log_);

  // Compared as a plain condition so that a mismatch prints the two sizes and not thousands of
  // lines.
  EXPECT_TRUE(console == file) << "console and file differ (" << console.size() << " vs "
                               << file.size() << " bytes)";
  std::vector<int> next(kThreads, 0);
  // Compiled once for all 4000 lines. The single digit for the thread is enough for eight of them.
  const Pattern shape(kStamp + "thread ([0-9]) line ([0-9]+) ([a-z]+)");
  size_t count = 0;
  for (const std::string& line : SplitLines(file)) {
    std::vector<std::string> m;
    ASSERT_TRUE(shape.Matches(line, &m)) << line;
    int t = std::stoi(m[0]);
    int i = std::stoi(m[1]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(i, next[t]) << line;
    // Set from the line just seen rather than incremented, so one lost line is reported once and
    // not again for each line after it.
    next[t] = i + 1;
    EXPECT_EQ(m[2], std::string(10 + i * 7 % 60, char('a' + t))) << line;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads * kLines});
}

// The writer is blocked on a FIFO nobody reads: every log call must still return, and lines must
// still reach the console, both while the queue fills and once it is full.
TEST_F(LogTest, StuckWriterBoundsEveryWait) {
  const std::string fifo = Scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for reading succeeds without a writer, and with a reader present the
  // logger can open its end too. Nothing is ever read from it.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::signal(SIGPIPE, SIG_IGN);  // the writer sees EPIPE once the reader goes away
  log_ = fifo;
  ASSERT_TRUE(Init());

  Capture err(STDERR_FILENO, Scratch("stderr"));
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  vlog::Line(std::string(200000, 'z'));  // more than the pipe holds: the writer now blocks

  constexpr int kCrowd = 150;
  std::atomic<int> finished{0};
  std::vector<std::thread> crowd;
  for (int i = 0; i < kCrowd; ++i) {
    // Each line has its own thread, so the calls wait at the same time, and the counter rises only
    // once a call has returned.
    crowd.emplace_back([i, &finished] {
      vlog::Logf("crowd {}", i);
      ++finished;
    });
  }
  bool all_returned = PollUntil([&] { return finished == kCrowd; }, 30000ms);
  // Closing the reader before the joins breaks the writer's blocked write, so the threads can
  // finish even if the wait above ran out, and the test ends with a failure instead of hanging.
  close(reader);
  for (auto& th : crowd) th.join();
  bool gave_up_on_fifo = PollUntil([] { return !vlog::FileOpen(); });
  std::string console = out.Finish();
  std::string errors = err.Finish();

  EXPECT_TRUE(all_returned) << finished << " of " << kCrowd << " log calls returned";
  EXPECT_TRUE(gave_up_on_fifo);
  EXPECT_EQ(Count(errors, "cannot write log file " + fifo), 1u) << errors;
  for (int i = 0; i < kCrowd; ++i) {
    EXPECT_NE(console.find("crowd " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// A thread that hands its lines off and one that logs them itself, at once: each one's lines
// reach the console and the file whole, with their text and in their order, the handed-off ones
// once the relay has them out.
TEST_F(LogTest, HandedOffLinesKeepTheirTextAndOrder) {
  constexpr int kLines = 2000;
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  std::thread handed([] {
    vlog::HandOffThisThread();
    for (int i = 0; i < kLines; ++i) vlog::Logf("handed {} {}", i, std::string(i % 50, 'h'));
    vlog::HandOffThisThread(false);
    vlog::Logf("handed done, its own");
  });
  std::thread direct([] {
    for (int i = 0; i < kLines; ++i) vlog::Logf("direct {} {}", i, std::string(i % 50, 'd'));
  });
  handed.join();
  direct.join();
  EXPECT_TRUE(vlog::DrainHandedOff(10000ms));
  const std::string console = out.Finish();
  const std::string file = ReadFile(log_);
  EXPECT_TRUE(console == file) << "console and file differ (" << console.size() << " vs "
                               << file.size() << " bytes)";
  const Pattern shape(kStamp + "(handed|direct) ([0-9]+) ([a-z]*)");
  std::map<std::string, int> next;
  for (const std::string& line : SplitLines(file)) {
    std::vector<std::string> m;
    if (line.find("handed done") != std::string::npos) continue;
    ASSERT_TRUE(shape.Matches(line, &m)) << line;
    const int i = std::stoi(m[1]);
    EXPECT_EQ(i, next[m[0]]) << line;
    next[m[0]] = i + 1;
    EXPECT_EQ(m[2], std::string(i % 50, m[0][0])) << line;
  }
  EXPECT_EQ(next["handed"], kLines);
  EXPECT_EQ(next["direct"], kLines);
  EXPECT_EQ(Count(file, "handed done, its own"), 1u);
}

// The writer is blocked on a FIFO nobody reads, and its bounded waits would hold each line of a
// thread logging itself for seconds: a thread that hands its lines off is not held at all. What
// its relay cannot hold is dropped, the newest lines first, and one line says how many once the
// writer moves again.
TEST_F(LogTest, HandedOffLinesNeverWaitForAStuckWriter) {
  const std::string fifo = Scratch("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::signal(SIGPIPE, SIG_IGN);
  log_ = fifo;
  ASSERT_TRUE(Init());
  Capture err(STDERR_FILENO, Scratch("stderr"));
  Capture out(STDOUT_FILENO, Scratch("stdout"));
  vlog::Line(std::string(200000, 'z'));  // more than the pipe holds: the writer now blocks

  const int total = static_cast<int>(vlog::kHandOffLines) + 500;
  const uint64_t lost_before = vlog::Counts().lost;
  std::atomic<bool> finished{false};
  std::thread handed([&] {
    vlog::HandOffThisThread();
    for (int i = 0; i < total; ++i) vlog::Logf("handed {}", i);
    finished = true;
  });
  // A single line logged by the thread itself would wait 2 s for the writer.
  const bool returned = PollUntil([&] { return finished.load(); }, 1500ms);
  handed.join();
  close(reader);  // the writer fails and drops the file; the relay then moves at once
  const bool drained = vlog::DrainHandedOff(30000ms);
  const std::string console = out.Finish();
  err.Finish();

  EXPECT_TRUE(returned) << "a handed-off thread waited for the stuck writer";
  EXPECT_TRUE(drained);
  const Pattern kept(kStamp + "handed ([0-9]+)");
  const Pattern dropped(kStamp + "log: ([0-9]+) lines of a thread that does not wait were dropped");
  int expected = 0;  // the next line's number, counting those said to be dropped
  int kept_lines = 0, dropped_lines = 0;
  for (const std::string& line : SplitLines(console)) {
    std::vector<std::string> m;
    if (kept.Matches(line, &m)) {
      EXPECT_EQ(std::stoi(m[0]), expected) << line;
      expected = std::stoi(m[0]) + 1;
      ++kept_lines;
    } else if (dropped.Matches(line, &m)) {
      expected += std::stoi(m[0]);
      dropped_lines += std::stoi(m[0]);
    }
  }
  EXPECT_EQ(expected, total);
  EXPECT_GE(kept_lines, static_cast<int>(vlog::kHandOffLines) - 1);
  EXPECT_GT(dropped_lines, 0);
  EXPECT_GE(vlog::Counts().lost - lost_before, static_cast<uint64_t>(dropped_lines));
}

}  // namespace

// A line's priority comes from its format text alone: what fills the format in (outside input
// among it) never changes it, and a format outside the table is information.
TEST(LogPriority, ComesFromTheFormatTextAlone) {
  using vlog::Priority;
  const struct {
    const char* format;
    Priority want;
  } cases[] = {
      {"API: cannot listen on :{}: {}; trying again every 5 s", Priority::kErr},
      {"erro abrindo: {} {}", Priority::kErr},
      {"settings: {}", Priority::kWarning},
      {"Redis save Erro: {}", Priority::kWarning},
      {"\nERRO: {}", Priority::kNotice},
      {"clienteid: {} Erro: {}", Priority::kNotice},
      {"{}", Priority::kInfo},
      {"Database: {}", Priority::kInfo},
      // Formatted lines that read like a table entry are not formats of it.
      {"API: cannot listen on :9101: Address in use; trying again every 5 s", Priority::kInfo},
      {"settings: unknown key x at line 7", Priority::kInfo},
      // What a healthy first start's fault-like lines mean is information.
      {"role: no agent serves {} yet; this one takes the server role", Priority::kInfo},
      {"sqlite: new database, key table created", Priority::kInfo},
      {"discovery: the broadcast to {} cannot leave this machine ({}): no network with a route "
       "for it yet; devices of the LAN are not asked until there is one (this error is written "
       "again only when it changes)",
       Priority::kInfo},
      {"settings: {} ", Priority::kInfo},
  };
  for (const auto& c : cases) EXPECT_EQ(vlog::PriorityOf(c.format), c.want) << c.format;
}

namespace {

// The C string literals (adjacent ones joined) that start at each match of `lead` in `text`,
// with the escapes the sources use undone.
std::vector<std::string> LiteralsAfter(const std::string& text, const std::string& lead) {
  std::vector<std::string> out;
  for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
    size_t i = at + lead.size();
    std::string lit;
    bool any = false;
    for (;;) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size() || text[i] != '"') break;
      any = true;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
          lit += text[i];
          continue;
        }
        const char e = text[++i];
        lit += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      ++i;
    }
    if (any) out.push_back(lit);
  }
  return out;
}

}  // namespace

// Every format of the priority table is one that a log call of the agent uses: an entry whose
// call site changed its text would silently fall back to information.
TEST(LogPriority, EveryTableEntryIsTheFormatOfALogCall) {
  const std::filesystem::path top =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  std::string table, calls;
  for (const auto& e : std::filesystem::recursive_directory_iterator(top / "vantad")) {
    if (e.path().extension() != ".cpp") continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    (e.path().filename() == "log.cpp" ? table : calls) += ss.str();
  }
  const size_t from = table.find("Priority PriorityOf(std::string_view format) {");
  ASSERT_NE(from, std::string::npos);
  const std::string body = table.substr(from, table.find("\n}\n", from) - from);
  const auto entries = LiteralsAfter(body, "{");
  ASSERT_GT(entries.size(), 20u);
  const auto used = LiteralsAfter(calls, "Logf(");
  for (const auto& entry : entries) {
    EXPECT_NE(std::find(used.begin(), used.end(), entry), used.end()) << entry;
    EXPECT_NE(vlog::PriorityOf(entry), vlog::Priority::kInfo) << entry;
  }
}
