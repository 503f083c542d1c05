// A private directory for one test, with the process's logger writing into a file there, so
// the test can read back exactly the lines it caused.
#pragma once

#include <string>

namespace testsupport {

class LoggedDir {
 public:
  LoggedDir();   // makes the directory and points the logger at <dir>/log.txt
  ~LoggedDir();  // removes the directory
  LoggedDir(const LoggedDir&) = delete;
  LoggedDir& operator=(const LoggedDir&) = delete;

  const std::string& Dir() const { return dir_; }
  std::string Log() const;
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;

 private:
  std::string dir_;
};

}  // namespace testsupport
