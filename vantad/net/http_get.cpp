// Outgoing HTTP GET on the process-wide request engine: the caller's thread only waits for the
// answer, while the engine thread does the lookup, connect, TLS and redirects with one deadline
// on the whole exchange. Controllers and probed servers alike are often reached by bare IP with
// self-signed certificates, so no certificate is checked here.
#include "vantad/net/http_get.h"

#include <chrono>
#include <exception>
#include <utility>

#include "vantad/base/log.h"
#include "vantad/net/probe_engine.h"
#include "vantad/net/probe_url.h"

namespace {

constexpr std::chrono::milliseconds kLimit{5000};
constexpr int kMaxRedirects = 10;

}  // namespace

std::string uHttp::DoGet(const std::string& url) {
  try {
    std::string bad;
    if (!probe::UrlNamesItsHost(url, &bad)) {
      vlog::Logf("\nErro: {}", vlog::Outside(bad));
      return {};
    }
    probe::Request req;
    req.url = url;
    req.headers = {{"clienteid", std::to_string(ClienteId)}};
    req.limit = kLimit;
    req.verify_tls = false;
    req.max_redirects = kMaxRedirects;
    // One connection per call, as this getter always had: background fetches are far apart, so
    // a kept connection would mostly sit idle and often be found closed by the server.
    req.keep_alive = false;
    probe::Result r = probe::Engine::Get().FetchSync(std::move(req));
    if (r.bad_url) {
      vlog::Logf("\nErro: {}", vlog::Outside(r.error));
      return {};
    }
    // A body the peer ended early is kept: callers parse what arrived, as they always have.
    if (r.ok || r.cut_short) return std::move(r.body);
    vlog::Logf("\nERRO: {}", vlog::Outside(r.error));
    return {};
  } catch (const std::exception& e) {
    vlog::Logf("\nERRO: {}", vlog::Outside("Get \"" + url + "\": " + e.what()));
    return {};
  }
}
