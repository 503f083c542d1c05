// Process-wide logger of the agent. Every line goes to standard output and then to one
// size-limited log file, so the file is a bounded copy of what an operator sees on the console.
// Logging is synchronous: when a log call returns, its line is in the file (or the file is known
// to be unusable), which keeps the file useful right up to a crash. All waits are bounded so a
// stuck disk can slow logging down but never stop the agent. A thread that must not wait at all
// hands its lines to a relay thread instead (HandOffThisThread).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace vlog {

struct Options {
  std::string path;
  // The file is emptied before a line would make it reach this size.
  uint64_t size_limit = 2 * 1024 * 1024;
  // How often the writer checks that the file still exists under its name (and retries opening
  // it after a failure). Values below 10 ms are raised to 10 ms.
  std::chrono::milliseconds check_period{60000};
};

// Opens (creates or empties) the log file and from then on copies every line into it. Returns
// false with a human-readable reason in *err (if err is not null) when the file cannot be
// opened; the previous state of the logger is then left untouched.
//
// May be called again at any time (tests do this): the new file and settings replace the old
// ones once the lines already handed to the writer are written.
bool log_init(const Options& opt, std::string* err);

// Opens the log file again under its name, for appending (it is never emptied here), and
// writes there from now on: after a rotation tool moved the file away, the agent follows the
// name. False with a reason when there is no log file or it cannot be opened; the file in use
// then stays as it was.
bool log_reopen(std::string* err);

// From now on, lines logged before the first log_init (which go to standard error) are also
// kept, at most 64 lines and 64 KiB, and written to the file that log_init opens, after its
// emptying: the program's identity and settings notes are then in its log too. Called by the
// program before anything is logged.
void KeepEarlyLines();

// When on, the prefix also names the source file (base name) and line of the log call.
void SetDiagnosticPrefix(bool on);

// Whether lines are currently copied into the log file. False before log_init and while the file
// is unusable (vanished and not re-creatable, or after a write error until the next check).
bool FileOpen();

// Logs text as one line (a newline is appended unless text ends with one).
void Line(std::string_view text, const std::source_location& loc = std::source_location::current());

// The journal's priorities (syslog's levels) that the agent uses.
enum class Priority : int { kErr = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// A line's priority, looked up by the format text of its Logf call in the agent's one table of
// lines that are not plain information (kInfo for any other, and for Line and Logln). Only the
// format is consulted, never the formatted text, so what outside input fills in cannot raise it.
Priority PriorityOf(std::string_view format);

// Line with a priority: it matters only where standard output is the journal (JOURNAL_STREAM);
// the log file and a terminal get the same text whatever the priority.
void LineAt(std::string_view text, const std::source_location& loc, Priority priority);

// Hands the lines logged on the calling thread from now on (false: no longer) to the log's relay
// thread, which writes them as this thread would have, in the order they were logged, with the
// same text (prefix taken when logged) and priority. The call then never waits for the console,
// the file or the writer: for a thread that serves many others and must not stall behind a slow
// disk (the probe engine's). The relay holds at most kHandOffLines lines (and 4 MiB); what does
// not fit is dropped and counted as lost, and one line "log: N lines of a thread that does not
// wait were dropped" says how many, where they were.
void HandOffThisThread(bool on = true);
inline constexpr size_t kHandOffLines = 8192;

// Waits, at most `bound`, until the lines handed off so far have been logged (or dropped). True
// when they were. For a stop that wants the last lines out, and for tests.
bool DrainHandedOff(std::chrono::milliseconds bound);

// Unbuffered writes of text as is (no prefix, not copied to the log file).
void WriteStdout(std::string_view text);

// Lines copied into the log file so far, lines that never reached it, and lines a Limiter
// kept out of the log.
struct LineCounts {
  uint64_t written = 0;
  uint64_t lost = 0;
  uint64_t suppressed = 0;
};
LineCounts Counts();
void WriteStderr(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " in local time, plus "file.cpp:42: " in diagnostic mode.
std::string Prefix(const std::source_location& loc);

namespace detail {
void VLogf(fmt::string_view format, fmt::format_args args, const std::source_location& loc);
}  // namespace detail

// A runtime format string together with the place it is used. Logf takes one of these as its
// first parameter so the call site is captured without macros.
struct Fmt {
  fmt::string_view text;
  std::source_location loc;
  template <class S>
  Fmt(const S& s, std::source_location l = std::source_location::current()) : text(s), loc(l) {}
};

// fmt-style formatting: Logf("scanned {} hosts in {} ms", n, ms). A malformed format string
// logs the format text itself instead of failing.
template <class... A>
void Logf(Fmt f, A&&... args) {
  detail::VLogf(f.text, fmt::make_format_args(args...), f.loc);
}

// The first value given to Logln, already formatted, with the call site. Capturing the location
// here keeps Logln an ordinary function: a class template with a deduction guide would turn
// `vlog::Logln(x);` into the declaration of a variable x.
struct LnFirst {
  std::string text;
  std::source_location loc;
  template <class T>
  LnFirst(const T& value, std::source_location l = std::source_location::current())
      : text(fmt::format("{}", value)), loc(l) {}
};

// Logs its arguments separated by single spaces, each formatted with "{}":
//   vlog::Logln("peer", addr, "gone after", secs, "s");
template <class... A>
void Logln(LnFirst first, const A&... rest) {
  std::string text = std::move(first.text);
  ((text.push_back(' '), fmt::format_to(std::back_inserter(text), "{}", rest)), ...);
  Line(text, first.loc);
}
// Logln() logs an empty line.
inline void Logln(const std::source_location& loc = std::source_location::current()) {
  Line({}, loc);
}

// Text that came from outside the agent (a datagram, a server's reply, a header, a name a host
// gave itself) put into a line as a value: Logf("... {}", vlog::Outside(text)). Its bytes below
// 0x20 (CR, LF and ESC among them), 0x7f and the backslash are written as \xNN, so whatever it
// holds it stays inside its own line, cannot draw on a terminal, and reads back to the bytes
// received. It refers to `text`: use it within the statement that logs.
struct Outside {
  std::string_view text;
  explicit Outside(std::string_view t) : text(t) {}
};

// The escaped form of `text`, as Outside writes it.
std::string Escape(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text);

// Bounds the lines of one kind that input nobody asked for can cause (datagrams to the
// discovery port, junk answers to a multicast probe): a flood must neither fill the log (its
// truncation would erase what came before) nor hold the writer. Within a minute from its first
// line, `per_minute` lines are logged; the rest are only counted, and once the minute is over
// one line "<kind>: N more in the last minute" says how many (logged before the next line of the
// kind, or about a second after the minute ends by the log's own flusher). The call site holds
// the limiter; `now` replaces the steady clock for tests, and a limiter with its own clock is
// left to its own calls (Admit, Flush).
class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limiter(std::string kind, std::function<Clock::time_point()> now = nullptr,
                   uint32_t per_minute = 10);
  ~Limiter();
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // True when a line of this kind may be logged now; false when it is counted instead.
  bool Admit(const std::source_location& loc = std::source_location::current());
  // Logs the summary of a minute that is over, if it kept lines out.
  void Flush();

  template <class... A>
  void Logf(Fmt f, A&&... args) {
    if (Admit(f.loc)) detail::VLogf(f.text, fmt::make_format_args(args...), f.loc);
  }

  // The summary line of a finished minute, taken out of the limiter; empty text when none.
  struct Summary {
    std::string text;
    std::source_location loc;
  };
  Summary TakeDue();

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }
  Summary TakeDueLocked(Clock::time_point now);

  const std::string kind_;
  const std::function<Clock::time_point()> now_;
  const uint32_t per_minute_;
  std::mutex mu_;
  bool open_ = false;  // a minute has started
  Clock::time_point start_;
  uint32_t admitted_ = 0;
  uint64_t kept_out_ = 0;
  std::source_location loc_;  // where the last line kept out was to be logged
};

// Whether Limiters keep lines out (on by default). The fuzz targets turn it off, so that every
// line their input causes is looked at.
void SetLimiting(bool on);

// Called with every line (prefix and final newline included) before it is written, from the
// thread that logs it; nullptr for none. For checks of what the log receives (fuzz targets).
using LineHook = void (*)(std::string_view line);
void SetLineHook(LineHook hook);

}  // namespace vlog

// Formats vlog::Outside as its escaped text, with the string options ({:>20} and so on).
template <>
struct fmt::formatter<vlog::Outside> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const vlog::Outside& o, Ctx& ctx) const {
    const std::string e = vlog::Escape(o.text);
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(e), ctx);
  }
};
