// Outgoing HTTP GET. Each call runs its own small io_context on the caller's thread and puts one
// deadline on every step (lookup, connect, write, read, each redirect hop), so a dead or slow
// controller costs the caller at most five seconds. URL handling follows Go's net/url closely
// enough that URLs and redirects the older Go agent accepted behave the same.
#include "vantad/http_get.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vantad/log.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = std::chrono::seconds(5);
constexpr int kMaxRedirects = 10;
constexpr std::uint32_t kResponseHeaderLimit = 1024 * 1024;

struct Url {
  std::string scheme;     // lower case
  std::string authority;  // as written, for resolving relative redirects
  std::string host;       // unescaped, without brackets
  std::string port;       // digits, possibly empty
  std::string host_header;
  std::string path;  // as written
  std::string query;
  bool has_query = false;
};

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Splits off "scheme:" when the text starts with one; an invalid character before the colon
// means there is no scheme at all, as in Go.
std::optional<std::string> SplitScheme(std::string_view& rest, std::string& scheme) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::nullopt;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      scheme.assign(rest.substr(0, i));
      for (char& sc : scheme) {
        if (sc >= 'A' && sc <= 'Z') sc = static_cast<char>(sc - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> CheckEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      return "invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> ParseHost(std::string_view hostport, Url& u) {
  std::string_view host = hostport;
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !AllDigits(after.substr(1))) {
        return "invalid port \"" + std::string(after) + "\" after host";
      }
      u.port.assign(after.substr(1));
    }
  } else if (const std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = hostport.substr(colon + 1);
    if (!AllDigits(port)) return "invalid port \":" + std::string(port) + "\" after host";
    u.port.assign(port);
    host = hostport.substr(0, colon);
  }

  static constexpr std::string_view kHostPunct = "-_.~!$&'()*+,;=:[]<>\"%";
  for (char c : host) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 0x80 && !IsAlpha(c) && !IsDigit(c) && kHostPunct.find(c) == std::string_view::npos) {
      return "invalid character \"" + std::string(1, c) + "\" in host name";
    }
  }
  if (auto err = CheckEscapes(host)) return err;
  u.host.clear();
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      u.host += static_cast<char>(HexValue(host[i + 1]) * 16 + HexValue(host[i + 2]));
      i += 2;
    } else {
      u.host += host[i];
    }
  }
  u.host_header.assign(hostport);
  if (!u.host_header.empty() && u.host_header.back() == ':') u.host_header.pop_back();
  return std::nullopt;
}

// Returns the reason when raw is not a URL at all. A well-formed URL the getter cannot use
// (another scheme, no host, a bad port number) parses fine and fails when sent, as in Go.
std::optional<std::string> ParseUrl(std::string_view raw, Url& u) {
  u = Url{};
  for (char c : raw) {
    const auto uc = static_cast<unsigned char>(c);
    if (uc < 0x20 || uc == 0x7f) return std::string("net/url: invalid control character in URL");
  }
  std::string_view rest = raw.substr(0, raw.find('#'));
  if (auto err = SplitScheme(rest, u.scheme)) return err;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    u.authority.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    const std::size_t at = u.authority.rfind('@');
    const std::string_view hostport = at == std::string::npos
                                          ? std::string_view(u.authority)
                                          : std::string_view(u.authority).substr(at + 1);
    if (auto err = ParseHost(hostport, u)) return err;
  } else if (u.scheme.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if (auto err = CheckEscapes(rest)) return err;
  u.path.assign(rest);
  return std::nullopt;
}

// Percent-encodes what may not appear raw in a request target; existing escapes stay as written.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=:@/%?";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || kKeep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto uc = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[uc >> 4];
      out += kHex[uc & 0xf];
    }
  }
}

std::string RequestTarget(const Url& u) {
  std::string target;
  AppendEscaped(target, u.path.empty() ? std::string_view("/") : std::string_view(u.path));
  if (u.has_query) {
    target += '?';
    AppendEscaped(target, u.query);
  }
  return target;
}

// Dot-segment removal for a rooted path; a path ending in ".", ".." or "/" keeps its slash.
std::string RemoveDots(std::string_view path) {
  std::vector<std::string_view> segs;
  bool trailing = false;
  std::size_t start = path.empty() || path.front() != '/' ? 0 : 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
      trailing = last;
    } else if (seg.empty() && last) {
      trailing = true;
    } else {
      segs.push_back(seg);
      trailing = false;
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view seg : segs) {
    out += '/';
    out += seg;
  }
  if (trailing || out.empty()) out += '/';
  return out;
}

// Resolves a Location value against the URL that answered with it.
std::string ResolveLocation(const Url& base, std::string_view loc) {
  loc = loc.substr(0, loc.find('#'));
  std::string_view probe = loc;
  std::string scheme;
  if (!SplitScheme(probe, scheme) && !scheme.empty()) return std::string(loc);
  if (loc.substr(0, 2) == "//") return base.scheme + ":" + std::string(loc);

  const std::size_t q = loc.find('?');
  const std::string_view ref_path = loc.substr(0, q);
  std::string out = base.scheme + "://" + base.authority;
  if (ref_path.empty()) {
    out += base.path;
    if (q != std::string_view::npos) {
      out += loc.substr(q);
    } else if (base.has_query) {
      out += '?';
      out += base.query;
    }
    return out;
  }
  if (ref_path.front() == '/') {
    out += RemoveDots(ref_path);
  } else {
    const std::size_t slash = base.path.rfind('/');
    std::string full = slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    full += ref_path;
    out += RemoveDots(full);
  }
  if (q != std::string_view::npos) out += loc.substr(q);
  return out;
}

// Runs one asynchronous operation to completion on the call's private context. Every operation
// carries the call's deadline, so this returns by then at the latest.
template <class Initiate>
error_code RunOp(net::io_context& ioc, Initiate&& initiate) {
  error_code result = net::error::timed_out;
  initiate([&result](const error_code& ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  std::vector<tcp::endpoint> endpoints;
};

// getaddrinfo cannot be cancelled and Asio's resolver joins its lookup thread on destruction,
// so a name lookup runs on a detached thread that may outlive a caller who stopped waiting.
std::optional<std::string> ResolveHost(const std::string& host, uint16_t port,
                                       Clock::time_point deadline,
                                       std::vector<tcp::endpoint>& out) {
  out.clear();
  error_code addr_ec;
  const net::ip::address addr = net::ip::make_address(host, addr_ec);
  if (!addr_ec) {
    out.emplace_back(addr, port);
    return std::nullopt;
  }

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<tcp::endpoint> endpoints;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      tcp::endpoint ep;
      if (ai->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
      ep.resize(ai->ai_addrlen);
      ep.port(port);
      endpoints.push_back(ep);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->rc = rc;
    lookup->endpoints = std::move(endpoints);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return "lookup " + host + ": Client.Timeout exceeded";
  }
  if (lookup->rc != 0) return "lookup " + host + ": " + ::gai_strerror(lookup->rc);
  if (lookup->endpoints.empty()) return "lookup " + host + ": no such host";
  out = std::move(lookup->endpoints);
  return std::nullopt;
}

std::string Describe(const error_code& ec) {
  if (ec == beast::error::timeout) return "Client.Timeout exceeded";
  return ec.message();
}

struct Reply {
  bool redirect = false;
  std::string location;
  std::string body;
};

bool IsFollowedRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request/response on a fresh connection. Returns the failure text when no usable answer
// arrived before the deadline.
std::optional<std::string> Exchange(const Url& u, int64_t cliente_id, Clock::time_point deadline,
                                    Reply& reply) {
  unsigned long port = 80;
  if (!u.port.empty()) {
    port = u.port.size() > 5 ? 65536 : std::stoul(u.port);
    if (port > 65535) return "dial tcp: address " + u.port + ": invalid port";
  }
  std::vector<tcp::endpoint> endpoints;
  if (auto err = ResolveHost(u.host, static_cast<uint16_t>(port), deadline, endpoints)) {
    return err;
  }

  net::io_context ioc{1};
  beast::tcp_stream stream(ioc);
  stream.expires_at(deadline);
  error_code ec = RunOp(ioc, [&](auto handler) { stream.async_connect(endpoints, handler); });
  if (ec) return "dial tcp " + u.host_header + ": " + Describe(ec);

  http::request<http::empty_body> req{http::verb::get, RequestTarget(u), 11};
  req.set(http::field::host, u.host_header);
  req.set(http::field::user_agent, "vantad");
  req.set("clienteid", std::to_string(cliente_id));
  stream.expires_at(deadline);
  ec = RunOp(ioc, [&](auto handler) { http::async_write(stream, req, handler); });
  if (ec) return "write: " + Describe(ec);

  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  // Interim 1xx answers precede the real one and are skipped.
  do {
    parser.emplace();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(boost::none);
    stream.expires_at(deadline);
    ec = RunOp(ioc,
               [&](auto handler) { http::async_read_header(stream, buffer, *parser, handler); });
    if (ec) return "read response: " + Describe(ec);
  } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

  const auto& res = parser->get();
  const auto location = res[http::field::location];
  if (IsFollowedRedirect(res.result_int()) && !location.empty()) {
    reply.redirect = true;
    reply.location.assign(location.data(), location.size());
    return std::nullopt;
  }

  if (!parser->is_done()) {
    stream.expires_at(deadline);
    ec = RunOp(ioc, [&](auto handler) { http::async_read(stream, buffer, *parser, handler); });
    // Running out of time is a failure; the peer cutting the body short just ends the text.
    if (ec == beast::error::timeout) return "read body: " + Describe(ec);
  }
  reply.body = std::move(parser->get().body());
  return std::nullopt;
}

std::string Get(const std::string& raw_url, int64_t cliente_id) {
  const Clock::time_point deadline = Clock::now() + kTimeout;
  Url u;
  if (auto err = ParseUrl(raw_url, u)) {
    vlog::Logf("\nErro: {}", "parse \"" + raw_url + "\": " + *err);
    return {};
  }
  std::string current = raw_url;
  for (int redirects = 0;; ++redirects) {
    std::optional<std::string> err;
    Reply reply;
    if (u.scheme != "http") {
      err = "unsupported protocol scheme \"" + u.scheme + "\"";
    } else if (u.host.empty()) {
      err = "http: no Host in request URL";
    } else {
      err = Exchange(u, cliente_id, deadline, reply);
    }
    if (!err && reply.redirect) {
      if (redirects == kMaxRedirects) {
        err = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      } else {
        std::string next = ResolveLocation(u, reply.location);
        if (auto perr = ParseUrl(next, u)) {
          err = "failed to parse Location header \"" + reply.location + "\": " + *perr;
        } else {
          current = std::move(next);
          continue;
        }
      }
    }
    if (err) {
      vlog::Logf("\nERRO: {}", "Get \"" + current + "\": " + *err);
      return {};
    }
    return std::move(reply.body);
  }
}

}  // namespace

std::string uHttp::DoGet(const std::string& url) {
  try {
    return Get(url, ClienteId);
  } catch (const std::exception& e) {
    vlog::Logf("\nERRO: {}", "Get \"" + url + "\": " + e.what());
    return {};
  }
}
