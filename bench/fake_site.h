// The fake network that the refresh benches point the agent at, on loopback addresses
// 127.0.0.10-20, port 8443, as a large cloud site sees it: one configuration endpoint, two web
// relays and four video relays, every one of them answering each request after a second, and
// every client's own addresses (configured, VPN) refusing, so that each client is found through
// the relays only. It lives here once, so that the in-process bench and the ones against the
// real agent measure the same work.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "vantad/base/detect_settings.h"

namespace benchsite {

// How long every server of the site takes to answer, unless told otherwise.
constexpr std::chrono::milliseconds kAnswerDelay{1000};

// The endpoints and hosts of the site, for the table's settings.
TDetectSettings Settings();
// The same as lines of the agent's settings file, with `ca_file` as its tls_ca_file.
std::string SettingsLines(const std::string& ca_file);

// Every listening server of the site, each with its own thread. The certificates of the cloud
// endpoints are signed by testsupport::HttpsServer::CaFile()'s CA.
class FakeSite {
 public:
  explicit FakeSite(std::chrono::milliseconds delay = kAnswerDelay);
  ~FakeSite();
  bool Start();  // false when an address cannot be bound

 private:
  std::vector<std::unique_ptr<testsupport::HttpsServer>> servers_;
};

}  // namespace benchsite
