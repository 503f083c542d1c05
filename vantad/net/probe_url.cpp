// Outgoing URLs cut where RFC 3986 cuts them, and checked against the parts they were written
// with through libcurl's own URL parser (curl_url), which reads them the way the transfer will:
// it is libcurl that connects, so its reading of the host is the one that counts.
#include "vantad/net/probe_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <memory>

namespace probe {
namespace {

std::string Part(CURLU* u, CURLUPart what) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

bool Fail(const std::string& url, const std::string& why, std::string* err) {
  if (err) *err = fmt::format("parse \"{}\": {}", url, why);
  return false;
}

bool Check(const std::string& url, const std::string* host, std::string* err) {
  const std::optional<UrlParts> parts = SplitUrl(url);
  if (!parts || parts->authority.empty()) return Fail(url, "empty host", err);
  const std::string written(parts->authority);
  if (host != nullptr && written != *host)
    return Fail(url, fmt::format("host \"{}\" is not the address \"{}\"", written, *host), err);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail(url, "out of memory", err);
  // Only scheme and authority: the path's bytes are the request's business, not the host's.
  const std::string head = std::string(parts->head) + "/";
  if (curl_url_set(u.get(), CURLUPART_URL, head.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Fail(url, fmt::format("invalid host \"{}\"", written), err);
  std::string parsed = Part(u.get(), CURLUPART_HOST);
  const std::string port = Part(u.get(), CURLUPART_PORT);
  if (!port.empty()) parsed += ":" + port;
  // A user name, a zone id or anything else libcurl would read differently from the address
  // as written makes the two differ.
  if (parsed.empty() || !boost::beast::iequals(parsed, written))
    return Fail(url, fmt::format("host \"{}\" is read as \"{}\"", written, parsed), err);
  return true;
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view url) {
  // Cut by hand, not by Boost.URL's grammar: that refuses the very URLs the engine's
  // preparation exists for (a raw space, a '%' that starts no escape, a raw UTF-8 name), which
  // libcurl sends, and a prefix parse of it (grammar::parse with absolute_uri_rule) trips an
  // assertion inside Boost 1.81 on inputs as short as "b:|".
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const size_t end = std::min(url.find_first_of("/?#", sep + 3), url.size());
  return UrlParts{url.substr(0, end), url.substr(sep + 3, end - sep - 3), url.substr(end)};
}

bool UrlNamesItsHost(const std::string& url, std::string* err) {
  return Check(url, nullptr, err);
}

bool UrlBuiltFrom(const std::string& url, const std::string& host, std::string* err) {
  return Check(url, &host, err);
}

}  // namespace probe
