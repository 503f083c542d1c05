// The fake network that the refresh benches point the agent at, on loopback addresses
// 127.0.0.10-20, port 8443: the cloud configuration service (one endpoint refusing, one that
// never answers, one answering) and the servers its configurations name (client web and video
// servers, some hanging or refusing, the relays and the cloud web-server hosts). It lives here
// once, so that the in-process bench and the one against the real agent measure the same work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_server.h"
#include "vantad/detect/detect_settings.h"

namespace benchsite {

// What the configuration service says of a client: a third are "nuvem1"/"nuvem2", the rest
// "local"; of those, every other one's configured web server hangs (its race is decided by the
// relays) and every fifth one's video server refuses.
bool IsCloud(int64_t clienteid);

// The endpoints and hosts of the site, for the table's settings. The first cloud web-server
// host answers, the others hang or refuse.
TDetectSettings Settings();
// The same as lines of the agent's settings file, with `ca_file` as its tls_ca_file.
std::string SettingsLines(const std::string& ca_file);

// Every listening server of the site, each with its own thread. The certificates of the cloud
// endpoints are signed by testsupport::HttpsServer::CaFile()'s CA.
class FakeSite {
 public:
  FakeSite();
  ~FakeSite();
  bool Start();  // false when an address cannot be bound

 private:
  std::vector<std::unique_ptr<testsupport::HttpsServer>> servers_;
};

}  // namespace benchsite
