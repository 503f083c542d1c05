// Command-line options in the common single-dash form: "-name value", "-name=value", a
// boolean alone ("-name"), "--name" as well; parsing stops at the first word that is not an
// option, or after "--". Errors and "-h"/"-help" print the usage of every option to standard
// error. The usage layout is the one the suite's other programs print.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class TFlagSet {
 public:
  explicit TFlagSet(std::string program) : program_(std::move(program)) {}

  // A value outside [min, max] is a malformed value, as one that is not a number.
  void Int(const std::string& name, int64_t def, const std::string& usage, int64_t min = INT64_MIN,
           int64_t max = INT64_MAX);
  void String(const std::string& name, const std::string& def, const std::string& usage);
  void Bool(const std::string& name, bool def, const std::string& usage);

  enum class Result { kOk, kHelp, kError };
  // Parses the words after the program name. On kHelp or kError the usage (and, for kError,
  // the reason) has been written to standard error; the caller ends the process with 0 or 2.
  Result Parse(const std::vector<std::string>& words);

  int64_t GetInt(const std::string& name) const;
  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // Words left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  std::string Usage() const;
  // Text printed after the options in the usage: what the command line takes beside them.
  void SetEpilogue(std::string text) { epilogue_ = std::move(text); }

 private:
  enum class Kind { kInt, kString, kBool };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def;
    std::string value;
    int64_t min = INT64_MIN;
    int64_t max = INT64_MAX;
  };
  Flag& Define(const std::string& name, Kind kind, std::string def, const std::string& usage);
  bool Set(Flag& f, const std::string& name, const std::string& text, std::string& why);
  std::string epilogue_;

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the usage lists them
  std::vector<std::string> rest_;
};
