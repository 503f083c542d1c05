// libFuzzer target for requests to the API: the bytes a client sends, through the server's
// checks of the header block and the request head (folding, transfer codings, Host, the
// absolute-form target), its HTTP parser with its limits, the Host check of the operator
// listener, the router (path cleaning, trailing-slash redirects, methods) and the query
// parameters the handlers read.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/log_check.h"
#include "vantad/http/query.h"
#include "vantad/http/request_checks.h"
#include "vantad/http/router.h"

namespace {

namespace http = boost::beast::http;

const vhttp::Router& TheRouter() {
  static vhttp::Router* r = [] {
    auto* router = new vhttp::Router;
    const auto answer = [](const vhttp::Request& req, vhttp::Response& res) {
      for (const char* key : {"clienteid", "debug"}) (void)vhttp::QueryParam(req.target(), key);
      res.result(http::status::ok);
      res.body() = "{}";
    };
    for (const char* path : {"/zebdevs/DevicesFound.QORT", "/zebdevs/DevicesConInfo.QORT",
                             "/zebdevs/DevicesConInfos.QORT", "/zebdevs/v1/Nuvem1DbRo.QORT"})
      router->Add(path, http::verb::get, answer);
    router->Add("/zebdevs/RefreshScan.QORT", http::verb::post, answer);
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);  // the server's limits
  parser.body_limit(1024 * 1024);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vhttp::QueryParam(bytes, "clienteid");
  const size_t end = bytes.find("\r\n\r\n");
  if (end != std::string_view::npos && vhttp::HasFoldedLine(bytes.substr(0, end + 2))) return 0;
  if (ec || !parser.is_done()) return 0;
  vhttp::Request& req = parser.get();
  if (!vhttp::NormalizeRequest(req)) return 0;
  // What an absolute-form target leaves is a path the router answers as it stands.
  if (!req.target().empty() && req.target().front() != '/' &&
      (req.target().starts_with("http://") || req.target().starts_with("https://")))
    __builtin_trap();
  static const vhttp::HostNames names{{"ops.example"}};
  (void)vhttp::HostAllowed(req[http::field::host], boost::asio::ip::address_v4::loopback(), names);
  vhttp::Response res;
  TheRouter().Handle(req, res);
  if (res.result_int() == 0) __builtin_trap();
  (void)vhttp::Router::CleanPath(req.target());
  return 0;
}
