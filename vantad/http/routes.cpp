// The route table of the local API, registered in its fixed order.
#include "vantad/http/routes.h"

#include <fmt/format.h>

#include "vantad/ops/metrics.h"

namespace http = boost::beast::http;

void RegisterRoutes(vhttp::Router& router, TVantad& agent) {
  using http::verb;
  // Every answer is counted by route and status for the operator's metrics.
  const auto counted = [](const char* route, const vhttp::Response& res) {
    vmetrics::Count("vantad_http_requests_total", "API requests answered, by route and status.",
                    fmt::format("route=\"{}\",status=\"{}\"", route, res.result_int()));
  };
  const auto bind = [&agent, counted](const char* route, auto fn) {
    return [&agent, fn, route, counted](const vhttp::Request& req, vhttp::Response& res) {
      fn(agent, req, res);
      counted(route, res);
    };
  };
  router.Add("/zebdevs/DevicesFound.QORT", verb::get,
             bind("/zebdevs/DevicesFound.QORT", wsDevicesFound));
  router.Add("/zebdevs/RefreshScan.QORT", verb::post,
             bind("/zebdevs/RefreshScan.QORT", wsRefreshScan));
  router.AddDeferred(
      "/zebdevs/DevicesConInfo.QORT", verb::get,
      [&agent, counted](const vhttp::Request& req, vhttp::Response& res, vhttp::Done done) {
        const bool now = wsDevicesConInfo(agent, req, res, [&res, counted, done = std::move(done)] {
          counted("/zebdevs/DevicesConInfo.QORT", res);
          done();
        });
        if (now) counted("/zebdevs/DevicesConInfo.QORT", res);
        return now;
      });
  router.Add("/zebdevs/DevicesConInfos.QORT", verb::get,
             bind("/zebdevs/DevicesConInfos.QORT", wsDevicesConInfos));
  router.Add("/zebdevs/v1/Nuvem1DbRo.QORT", verb::get,
             bind("/zebdevs/v1/Nuvem1DbRo.QORT", wsNuvem1DbRo));
  router.Add("/zebdevs/v1/Nuvem2DbRo.QORT", verb::get,
             bind("/zebdevs/v1/Nuvem2DbRo.QORT", wsNuvem1DbRo));
}
