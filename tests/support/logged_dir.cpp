// Per-test directory and log file.
#include "tests/support/logged_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "tests/support/redis_server.h"
#include "vantad/base/log.h"

namespace testsupport {

// Gives a test a fresh directory under /tmp and points the process-wide logger at log.txt inside
// it. The reading methods load that whole file again on each call.
LoggedDir::LoggedDir() {
  char tmpl[] = "/tmp/vantad-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
  dir_ = tmpl;
  vlog::Options lo;
  lo.path = dir_ + "/log.txt";
  std::string err;
  if (!vlog::log_init(lo, &err)) ADD_FAILURE() << err;
}

LoggedDir::~LoggedDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string LoggedDir::Log() const {
  // Lines of the probe engine's thread reach the file through the log's relay.
  vlog::DrainHandedOff(std::chrono::seconds(5));
  return Slurp(dir_ + "/log.txt");
}

size_t LoggedDir::Count(const std::string& text) const {
  const std::string log = Log();
  size_t n = 0;
  // Stepping one character past each match counts overlapping ones too, so "aa" is found twice in
  // "aaa".
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

}  // namespace testsupport
