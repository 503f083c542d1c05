// The check every outgoing URL passes before a request is made of it: the host libcurl will
// connect to must be the address the URL was written with. Addresses come from configurations,
// relay lists and host programs, and an empty or odd one ("" makes "https:///zeb/...", which
// libcurl reads as host "zeb") must not turn into a request to whoever answers that name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace probe {

// An outgoing URL cut where RFC 3986 cuts it: "scheme://" and the authority as written, then
// the rest (path, query and fragment, as they stand).
struct UrlParts {
  std::string_view head;       // "scheme://authority"
  std::string_view authority;  // as written, up to the first "/", "?" or "#"
  std::string_view rest;
};

// nullopt when `url` has no "scheme://" head.
std::optional<UrlParts> SplitUrl(std::string_view url);

// true when `url` names, the way libcurl reads it, exactly the authority written after its
// "scheme://" (host, or host:port), and that authority is not empty. Otherwise false with the
// reason, in the form of a URL that cannot be made into a request, in *err.
bool UrlNamesItsHost(const std::string& url, std::string* err);

// The same, and the authority must also be `host` as given: for URLs built as
// scheme "://" host path, where the host came from outside.
bool UrlBuiltFrom(const std::string& url, const std::string& host, std::string* err);

}  // namespace probe
