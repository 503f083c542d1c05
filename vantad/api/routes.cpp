// The route table of the local API, registered in its fixed order.
#include "vantad/api/routes.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

#include "vantad/base/metrics.h"

namespace http = boost::beast::http;

void RegisterRoutes(vhttp::Router& router, TVantad& agent) {
  using http::verb;
  // Every answer, redirects, refusals and unknown paths included, is counted by route and
  // status for the operator's metrics. The label text is made on the stack: no allocation per
  // request.
  router.SetObserver([](std::string_view route, const vhttp::Response& res) {
    fmt::memory_buffer labels;
    fmt::format_to(std::back_inserter(labels), "route=\"{}\",status=\"{}\"", route,
                   res.result_int());
    vmetrics::Count("vantad_http_requests_total", "API requests answered, by route and status.",
                    std::string_view(labels.data(), labels.size()));
  });
  const auto bind = [&agent](auto fn) {
    return [&agent, fn](const vhttp::Request& req, vhttp::Response& res) { fn(agent, req, res); };
  };
  router.Add("/zebdevs/DevicesFound.QORT", verb::get, bind(wsDevicesFound));
  router.Add("/zebdevs/RefreshScan.QORT", verb::post, bind(wsRefreshScan));
  router.AddDeferred("/zebdevs/DevicesConInfo.QORT", verb::get,
                     [&agent](const vhttp::Request& req, vhttp::Response& res, vhttp::Done done) {
                       return wsDevicesConInfo(agent, req, res, std::move(done));
                     });
  router.Add("/zebdevs/DevicesConInfos.QORT", verb::get, bind(wsDevicesConInfos));
  router.Add("/zebdevs/v1/Nuvem1DbRo.QORT", verb::get, bind(wsNuvem1DbRo));
  router.Add("/zebdevs/v1/Nuvem2DbRo.QORT", verb::get, bind(wsNuvem1DbRo));
}
