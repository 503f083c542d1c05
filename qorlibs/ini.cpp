// INI reader and the integer notation used in the suite's INI files (dialect described in ini.h).
// Several choices below look odd in isolation; they keep us reading exactly what the program that
// writes the identity file means.
#include "qorlibs/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "qorlibs/strings.h"

namespace qor::ini {
namespace {

constexpr std::string_view kDefaultSection = "default";  // lower-case, as stored
// Reference chains are followed at most this many steps per value, as the writer's library does.
constexpr int kMaxSteps = 99;
// A value that references itself from the default section grows on every step, doubling when it
// holds the reference twice. Valid files never come near this, so stop before memory runs out.
constexpr size_t kMaxExpanded = 64 * 1024;
// Both files are a few hundred bytes; anything this big is not one of ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;
constexpr size_t kMaxQuotedLine = 80;

using u_strings::Trim;
using u_strings::TrimLeft;

// True for a value wrapped in one pair of q with no further q inside: "a"b" keeps its quotes.
bool SurroundedBy(std::string_view v, char q) {
  return v.size() >= 2 && v.front() == q && v.back() == q && v.find(q, 1) == v.size() - 1;
}

std::string ReadValue(std::string_view raw) {
  std::string_view v = Trim(raw);
  if (v.empty()) return {};
  constexpr std::string_view kTriple = "\"\"\"";
  if (v.size() > 3 && v.substr(0, 3) == kTriple) {
    // Up to the last closing triple; anything after it is dropped. Without a closing triple the
    // writer's library would read on into following lines, which we do not support, so such a
    // line is taken literally below.
    const size_t close = v.substr(3).rfind(kTriple);
    if (close != std::string_view::npos) return std::string(v.substr(3, close));
  }
  if (SurroundedBy(v, '"') || SurroundedBy(v, '\'')) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

struct Ref {
  size_t pos;
  size_t len;
  std::string_view name;
};

// Leftmost match of %\(([^)]+)\)s.
std::optional<Ref> FindRef(std::string_view v) {
  size_t close = 0;  // first ')' at or after start + 2, cached while start moves right
  bool have_close = false;
  for (size_t start = v.find("%("); start != std::string_view::npos;
       start = v.find("%(", start + 1)) {
    if (!have_close || close < start + 2) {
      close = v.find(')', start + 2);
      if (close == std::string_view::npos) return std::nullopt;
      have_close = true;
    }
    if (close > start + 2 && close + 1 < v.size() && v[close + 1] == 's') {
      return Ref{start, close + 2 - start, v.substr(start + 2, close - start - 2)};
    }
  }
  return std::nullopt;
}

std::string Quote(std::string_view line) {
  if (line.size() <= kMaxQuotedLine) return std::string(line);
  return std::string(line.substr(0, kMaxQuotedLine)) + "...";
}

std::string ErrnoText(int e) {
  return std::generic_category().message(e);
}

}  // namespace

const File::Entry* File::Section::Find(std::string_view name) const {
  const auto it = index.find(u_strings::ToLower(name));
  return it == index.end() ? nullptr : &entries[it->second];
}

const File::Section* File::FindSection(std::string_view name) const {
  const std::string key = u_strings::ToLower(Trim(name));
  if (key.empty()) return &sections_[0];
  const auto it = section_index_.find(key);
  return it == section_index_.end() ? nullptr : &sections_[it->second];
}

std::optional<File> File::Parse(std::string_view text, const Options& opt, std::string* err) {
  File f;
  f.opt_ = opt;
  f.sections_.emplace_back();
  f.section_index_.emplace(std::string(kDefaultSection), 0);
  Section* cur = &f.sections_[0];
  std::string cur_name(kDefaultSection);

  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

  size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);

    line = TrimLeft(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;

    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        if (err) {
          *err = "unclosed section at line " + std::to_string(line_no) + ": " + Quote(Trim(line));
        }
        return std::nullopt;
      }
      // "[]" names no section; treating it as the default one keeps the file loadable.
      std::string name = u_strings::ToLower(Trim(line.substr(1, close - 1)));
      if (name.empty()) name = kDefaultSection;
      f.items_.push_back(Item{name, {}, line_no});
      cur_name = name;
      const auto [it, added] = f.section_index_.emplace(std::move(name), f.sections_.size());
      if (added) f.sections_.emplace_back();
      cur = &f.sections_[it->second];
      continue;
    }

    const size_t delim = line.find_first_of("=:");
    // No delimiter: not a pair. Delimiter first: an empty key name. Both are skipped.
    if (delim == std::string_view::npos || delim == 0) continue;
    const std::string_view name = Trim(line.substr(0, delim));
    std::string value = ReadValue(line.substr(delim + 1));
    f.items_.push_back(Item{cur_name, std::string(name), line_no});

    // A repeated key keeps its first position and spelling and takes the last value.
    const auto [it, added] = cur->index.emplace(u_strings::ToLower(name), cur->entries.size());
    if (added) {
      cur->entries.push_back(Entry{std::string(name), std::move(value)});
    } else {
      cur->entries[it->second].value = std::move(value);
    }
  }
  return f;
}

std::optional<File> File::Load(const std::string& path, const Options& opt, std::string* err) {
  auto fail = [&](const char* op, const std::string& why) -> std::optional<File> {
    if (err) *err = std::string(op) + " " + path + ": " + why;
    return std::nullopt;
  };
  // O_NONBLOCK so that a FIFO put in the file's place cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail("open", ErrnoText(errno));

  std::string text;
  std::string why;
  const char* op = "read";
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = ErrnoText(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = ErrnoText(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    op = "open";
    why = "not a regular file";
  } else if (st.st_size > kMaxFileSize) {
    why = ErrnoText(EFBIG);
  } else {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<size_t>(n));
        // The file may grow while we read it.
        if (text.size() > static_cast<size_t>(kMaxFileSize)) {
          why = ErrnoText(EFBIG);
          break;
        }
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      why = ErrnoText(errno);
      break;
    }
  }
  ::close(fd);
  if (!why.empty()) return fail(op, why);

  std::string parse_err;
  auto f = Parse(text, opt, &parse_err);
  if (!f && err) *err = path + ": " + parse_err;
  return f;
}

std::string File::Expand(const Section& section, const Entry& entry) const {
  std::string val = entry.value;
  if (!opt_.interpolate || val.find('%') == std::string::npos) return val;
  for (int step = 0; step < kMaxSteps; ++step) {
    const auto ref = FindRef(val);
    if (!ref) break;
    // The key's own name resolves in the default section, so that a section can extend a
    // default ("path = %(path)s/sub"); a default referring to itself simply repeats.
    const Entry* target = section.Find(ref->name);
    if (target == nullptr || target == &entry) {
      target = sections_[0].Find(ref->name);
      if (target == nullptr) break;
    }
    const std::string pattern = val.substr(ref->pos, ref->len);
    const std::string& repl = target->value;

    size_t count = 0;
    for (size_t p = ref->pos; p != std::string::npos; p = val.find(pattern, p + pattern.size())) {
      ++count;
    }
    const size_t new_size = val.size() - count * pattern.size() + count * repl.size();
    if (new_size > kMaxExpanded && new_size > val.size()) break;

    std::string out;
    out.reserve(new_size);
    out.append(val, 0, ref->pos);
    size_t from = ref->pos;
    for (size_t p = ref->pos; p != std::string::npos; p = val.find(pattern, from)) {
      out.append(val, from, p - from);
      out.append(repl);
      from = p + pattern.size();
    }
    out.append(val, from, std::string::npos);
    val = std::move(out);
  }
  return val;
}

bool File::HasSection(std::string_view name) const {
  return FindSection(name) != nullptr;
}

std::optional<std::string> File::Get(std::string_view section, std::string_view key) const {
  const Section* s = FindSection(section);
  if (s == nullptr) return std::nullopt;
  const Entry* e = s->Find(key);
  if (e == nullptr) return std::nullopt;
  return Expand(*s, *e);
}

std::vector<std::pair<std::string, std::string>> File::Entries(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  const Section* s = FindSection(section);
  if (s == nullptr) return out;
  out.reserve(s->entries.size());
  for (const Entry& e : s->entries) out.emplace_back(e.name, Expand(*s, e));
  return out;
}

int64_t File::GetInt(std::string_view section, std::string_view key) const {
  const auto v = Get(section, key);
  if (!v) return 0;
  bool ok = false;
  const int64_t n = ParseInt(Trim(*v), &ok);
  return ok ? n : 0;
}

int64_t ParseInt(std::string_view s, bool* ok) {
  auto fail = [ok]() -> int64_t {
    if (ok) *ok = false;
    return 0;
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail();

  unsigned base = 10;
  bool prefixed = false;  // underscores are accepted only in these forms
  bool after_prefix = false;
  if (s[0] == '0' && s.size() >= 2) {
    prefixed = true;
    const char c = u_strings::LowerChar(s[1]);
    if (s.size() >= 3 && (c == 'x' || c == 'o' || c == 'b')) {
      base = c == 'x' ? 16 : c == 'o' ? 8 : 2;
      s.remove_prefix(2);
      after_prefix = true;
    } else {
      base = 8;  // the leading 0 stays and counts as a digit
    }
  }

  const uint64_t limit =
      neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t n = 0;
  size_t digits = 0;
  bool last_was_digit = after_prefix;  // a base prefix may be followed by '_'
  bool last_was_underscore = false;
  for (const char ch : s) {
    if (ch == '_') {
      if (!prefixed || !last_was_digit) return fail();
      last_was_digit = false;
      last_was_underscore = true;
      continue;
    }
    const char c = u_strings::LowerChar(ch);
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      d = static_cast<unsigned>(c - 'a') + 10;
    } else {
      return fail();
    }
    if (d >= base) return fail();
    if (n > (limit - d) / base) return fail();
    n = n * base + d;
    ++digits;
    last_was_digit = true;
    last_was_underscore = false;
  }
  if (digits == 0 || last_was_underscore) return fail();

  if (ok) *ok = true;
  if (!neg) return static_cast<int64_t>(n);
  if (n == uint64_t{1} << 63) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(n);
}

}  // namespace qor::ini
