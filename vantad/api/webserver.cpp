// The local HTTP API's start: its router and limits, the listener at the configured port, and
// the retry while another program holds that port (said once: the log, the service manager's
// status and readiness).
#include "vantad/api/webserver.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "vantad/api/routes.h"
#include "vantad/base/log.h"
#include "vantad/base/notify.h"
#include "vantad/base/sys.h"
#include "vantad/http/http_server.h"
#include "vantad/listener_limits.h"
#include "vantad/vanta.h"

namespace {

// A port held by another program is tried again this often, until it binds.
constexpr std::chrono::seconds kApiRetry{5};

vhttp::Limits ApiLimits(const TSettings& s) {
  return ListenerLimits(s, "api", static_cast<size_t>(s.api_max_connections),
                        static_cast<size_t>(s.api_max_connections_per_address));
}

// Listens at `port`, trying again until it binds. A port another program holds is said once
// (log, the service manager's status, /readyz) and tried again until it is free: the rest of
// the agent keeps running meanwhile.
void ListenUntilBound(TVantad& agent, vhttp::Server& server, uint16_t port) {
  for (bool said = false;; std::this_thread::sleep_for(kApiRetry)) {
    boost::system::error_code ec;
    if (server.Listen(agent.Settings.api_address, port, ec)) break;
    agent.ApiBindFailed = true;
    if (!said) {
      said = true;
      vlog::Logf("API: cannot listen on :{}: {}; trying again every 5 s", port, ec.message());
      NotifyStatus(
          fmt::format("API: cannot listen on :{}: {}; trying again every 5 s", port, ec.message()));
    }
  }
  // Said before the first request can be answered, so whoever is answered finds it said.
  if (agent.ApiBindFailed.exchange(false)) {
    vlog::Logf("API: listening on :{}", port);
    NotifyStatus("");
  }
}

}  // namespace

namespace vapi {

vhttp::Server* ServeApi(TVantad& agent) {
  // Router and server live for the process: the server is never stopped.
  auto* router = new vhttp::Router;
  RegisterRoutes(*router, agent);
  const int64_t configured = agent.Config.WebServerPort;
  vlog::Logf("Iniciando webserver: {}", configured);
  auto* server = new vhttp::Server(*router, UsableCpus(), ApiLimits(agent.Settings));
  if (configured < 0 || configured > 65535) {
    vlog::Logf("listen tcp {}: invalid port", configured);
    agent.ApiBindFailed = true;
    return nullptr;
  }
  ListenUntilBound(agent, *server, static_cast<uint16_t>(configured));
  server->Start();
  return server;
}

}  // namespace vapi
