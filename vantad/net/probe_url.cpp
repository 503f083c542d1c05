// Outgoing URLs checked against the parts they were written with, through libcurl's own URL
// parser (curl_url), which reads them the way the transfer will.
#include "vantad/net/probe_url.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <memory>
#include <string_view>

namespace probe {
namespace {

std::string Part(CURLU* u, CURLUPart what) {
  char* p = nullptr;
  if (curl_url_get(u, what, &p, 0) != CURLUE_OK || p == nullptr) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

// The authority as written: between "://" and the first "/", "?" or "#".
bool WrittenAuthority(const std::string& url, std::string* out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  const size_t end = url.find_first_of("/?#", sep + 3);
  *out = url.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
  return true;
}

bool Fail(const std::string& url, const std::string& why, std::string* err) {
  if (err) *err = fmt::format("parse \"{}\": {}", url, why);
  return false;
}

bool Check(const std::string& url, const std::string* host, std::string* err) {
  std::string written;
  if (!WrittenAuthority(url, &written) || written.empty()) return Fail(url, "empty host", err);
  if (host != nullptr && written != *host)
    return Fail(url, fmt::format("host \"{}\" is not the address \"{}\"", written, *host), err);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return Fail(url, "out of memory", err);
  // Only scheme and authority: the path's bytes are the request's business, not the host's.
  const std::string head = url.substr(0, url.find("://") + 3) + written + "/";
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

bool UrlNamesItsHost(const std::string& url, std::string* err) {
  return Check(url, nullptr, err);
}

bool UrlBuiltFrom(const std::string& url, const std::string& host, std::string* err) {
  return Check(url, &host, err);
}

}  // namespace probe
