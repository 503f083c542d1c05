// Process-wide logger of the agent. Every line goes to standard output and then to one
// size-limited log file, so the file is a bounded copy of what an operator sees on the console.
// Logging is synchronous: when a log call returns, its line is in the file (or the file is known
// to be unusable), which keeps the file useful right up to a crash. All waits are bounded so a
// stuck disk can slow logging down but never stop the agent.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <iterator>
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

// Unbuffered writes of text as is (no prefix, not copied to the log file).
void WriteStdout(std::string_view text);

// Lines copied into the log file so far, and lines that never reached it.
struct LineCounts {
  uint64_t written = 0;
  uint64_t lost = 0;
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

}  // namespace vlog
