// Request head checks. They run for every request on the I/O threads, so the usual request (one
// Host, no Transfer-Encoding, an origin-form target) costs a few field look-ups and no
// allocation.
#include "vantad/http/request_checks.h"

#include <boost/beast/core/string.hpp>

#include "qorlibs/strings.h"
#include "vantad/http/local_addresses.h"

namespace vhttp {

namespace {

// u_strings::IEquals, not beast::iequals: Boost 1.81's reads one byte past the end of both texts
// when they differ in letter case only ("httPs://"), and a target ends its own allocation.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && u_strings::IEquals(s.substr(0, prefix.size()), prefix);
}

bool AllDigits(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host part of a Host value, without its port: "[v6]" gives the address inside the
// brackets (bracketed set), "name:port" gives the name. Empty for a malformed value.
std::string_view HostPart(std::string_view host, bool& bracketed) {
  const u_strings::THostPort hp = u_strings::SplitHostPort(host);
  bracketed = false;
  if (!hp.well_formed || (hp.has_port && !AllDigits(hp.port))) return {};
  // A bare IPv6 address is not a Host value; one colon and a port are.
  if (!hp.bracketed && hp.host.find(':') != std::string_view::npos) return {};
  bracketed = hp.bracketed;
  return hp.host;
}

}  // namespace

bool HasFoldedLine(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size();
       i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

bool NormalizeRequest(Request& req) {
  // Never two Hosts: which one a check or a proxy reads is how requests are misrouted. A missing
  // one is answered, HTTP/1.1 or not: programs of the suite have always been served without it.
  if (req.count(http::field::host) > 1) return false;
  // Only "chunked" alone frames a request body; any other coding or list of codings, a
  // repeated field, or one beside a Content-Length is how requests are smuggled.
  if (const size_t te = req.count(http::field::transfer_encoding); te > 0) {
    if (te > 1 || !boost::beast::iequals(req[http::field::transfer_encoding], "chunked") ||
        req.count(http::field::content_length) > 0)
      return false;
  }
  const std::string_view target(req.target().data(), req.target().size());
  if (target.empty() || target.front() == '/') return true;
  size_t scheme = 0;
  if (StartsWithNoCase(target, "http://"))
    scheme = 7;
  else if (StartsWithNoCase(target, "https://"))
    scheme = 8;
  else
    return true;  // asterisk- or authority-form, or no form at all: the router's to answer
  const std::string_view rest = target.substr(scheme);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string path =
      end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  if (path.front() != '/') path.insert(path.begin(), '/');
  // The target's authority stands for the Host field (RFC 9112, 3.2.2).
  req.set(http::field::host, std::string(authority));
  req.target(path);
  return true;
}

bool HostAllowed(std::string_view host, const boost::asio::ip::address& local,
                 const HostNames& allowed) {
  bool bracketed = false;
  std::string_view part = HostPart(host, bracketed);
  if (!part.empty() && part.back() == '.' && !bracketed) part.remove_suffix(1);
  if (part.empty()) return false;
  const std::string name = u_strings::ToLower(part);
  if (name == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = bracketed
                        ? boost::asio::ip::address(boost::asio::ip::make_address_v6(name, ec))
                        : boost::asio::ip::address(boost::asio::ip::make_address_v4(name, ec));
  if (!ec && (addr == boost::asio::ip::address_v4::loopback() ||
              addr == boost::asio::ip::address_v6::loopback() || addr == PlainAddress(local)))
    return true;
  const std::string whole = u_strings::ToLower(host);
  for (const std::string& n : allowed.names) {
    const std::string want = u_strings::ToLower(n);
    if (want == name || want == whole) return true;
    if (bracketed && want == "[" + name + "]") return true;
  }
  return false;
}

}  // namespace vhttp
