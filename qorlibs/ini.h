// INI reader shared by the suite's programs. The agent reads two files with it: the installation
// identity file, which another program of the suite writes, and its own settings file. The
// accepted dialect follows the INI library that writer uses, so both sides agree on every value:
//   - section and key names match without regard to ASCII letter case;
//   - a comment is a line whose first non-blank char is ';' or '#'; there are no end-of-line
//     comments and no continuation lines (a trailing backslash stays in the value);
//   - lines that are neither header, key-value pair nor comment are skipped;
//   - the only parse error is a header line with '[' but no ']'.
// Keys before the first header belong to the section "DEFAULT", which always exists; the empty
// section name stands for it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::ini {

struct Options {
  // Replace %(name)s references in returned values (the identity file uses them).
  bool interpolate = false;
};

class File {
 public:
  // nullopt on load error, with *err set (err may be null).
  static std::optional<File> Load(const std::string& path, const Options& opt, std::string* err);
  static std::optional<File> Parse(std::string_view text, const Options& opt, std::string* err);

  // Case-insensitive.
  bool HasSection(std::string_view name) const;
  // Value of key in section (interpolated when opt.interpolate), nullopt when missing.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Keys of a section in file order, spelled as in the file, with their (interpolated) values;
  // empty when no such section.
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;
  // Integer value via ParseInt; 0 when missing, empty or not an integer.
  int64_t GetInt(std::string_view section, std::string_view key) const;

  // Every section header and key-value line in file order, with its line number (from 1), so
  // a reader can name the lines it does not understand. `section` is lower case ("default"
  // before the first header); `key` is spelled as in the file, empty for a header line.
  struct Item {
    std::string section;
    std::string key;
    size_t line = 0;
  };
  const std::vector<Item>& Items() const { return items_; }

 private:
  struct Entry {
    std::string name;  // spelling of its first occurrence
    std::string value;
  };
  struct Section {
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index;  // lower-case name -> entries position
    const Entry* Find(std::string_view name) const;
  };

  File() = default;
  const Section* FindSection(std::string_view name) const;
  std::string Expand(const Section& section, const Entry& entry) const;

  Options opt_;
  std::vector<Section> sections_;  // sections_[0] is the default section
  std::unordered_map<std::string, size_t> section_index_;
  std::vector<Item> items_;
};

// Integer in the notation of a "base 0" parse: optional sign, then "0x"/"0o"/"0b" prefixed
// hexadecimal/octal/binary, a leading "0" for octal, else decimal. Underscores may separate
// digits (or follow a base prefix) in the prefixed and leading-0 forms only. Anything else,
// including blanks and values outside int64, gives *ok = false and 0. ok may be null.
int64_t ParseInt(std::string_view s, bool* ok);

}  // namespace qor::ini
