// Network helpers of the suite's library: the file download used for the data files the
// programs fetch from the suite's update server.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace qnet {

struct DownloadOptions {
  // Verify the server's certificate against the system store plus the CAs of ca_file (PEM).
  bool verify_tls = true;
  std::string ca_file;
  // Whole download; and a transfer slower than one byte a second for `stall` is abandoned.
  std::chrono::milliseconds limit{std::chrono::minutes(5)};
  std::chrono::seconds stall{30};
  int max_redirects = 10;
  // Where the download's lines go (the program's logger).
  std::function<void(const std::string&)> log;
};

// Downloads `url` into the file at `path`: 0 on success (status 200), -1 otherwise. The body
// goes to a temporary file beside `path`, renamed into place only once complete, so a failed
// or stalled download never leaves a file at `path`.
int Download_file(const std::string& url, const std::string& path, const DownloadOptions& opt);

}  // namespace qnet
