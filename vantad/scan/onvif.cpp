// The ONVIF pass: one WS-Discovery Probe for network video transmitters per usable interface
// (or on the one interface named on the command line), and the cameras that answer put in the
// device list. Answers are read with pugixml, elements matched by local name only, since
// cameras bind the SOAP and discovery namespaces to whatever prefixes they like.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/interfaces.h"
#include "vantad/scan/ws_discovery.h"

namespace {

constexpr std::string_view kNameScope = "onvif://www.onvif.org/name/";
// 169.254.0.0/16: an address a camera gives itself when no DHCP server answered, which no
// other host of its LAN uses to reach it.
constexpr uint32_t kLinkLocal = 0xA9FE0000;
constexpr uint32_t kLinkLocalMask = 0xFFFF0000;

std::string_view LocalName(const char* qualified) {
  const std::string_view n(qualified);
  const size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// The child elements of `from`, in document order, whose local name is `name`.
std::vector<pugi::xml_node> Children(const std::vector<pugi::xml_node>& from,
                                     std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (const auto& parent : from)
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_element && LocalName(c.name()) == name) out.push_back(c);
  return out;
}

// An element's character data up to its first child element.
std::string Text(pugi::xml_node e) {
  std::string t;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) t += c.value();
  }
  return t;
}

bool XmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A list of URIs as XML writes it: separated and surrounded by any XML white space, as devices
// that pretty-print their answers put a line break and an indent around each one.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && XmlSpace(text[i])) ++i;
    const size_t begin = i;
    while (i < text.size() && !XmlSpace(text[i])) ++i;
    if (i > begin) out.push_back(text.substr(begin, i - begin));
  }
  return out;
}

// One service address: its third "/"-separated part ("host:port" of "http://host:port/path"),
// the host when it is an IPv4 address in dotted form, and the port text after the host.
struct TServiceUrl {
  std::string authority;
  std::optional<uint32_t> v4;
  std::string port;
};

std::optional<TServiceUrl> ParseServiceUrl(std::string_view url) {
  const size_t first = url.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = url.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const size_t third = url.find('/', second + 1);
  const std::string_view host = url.substr(
      second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
  if (host.empty()) return std::nullopt;
  TServiceUrl u;
  u.authority = std::string(host);
  if (host.front() == '[') {
    // An IPv6 literal: never an address of the list, whose entries are IPv4.
    const size_t close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      u.port = std::string(host.substr(close + 2));
    return u;
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos) u.port = std::string(host.substr(colon + 1));
  in_addr a{};
  if (inet_pton(AF_INET, std::string(host.substr(0, colon)).c_str(), &a) == 1)
    u.v4 = ntohl(a.s_addr);
  return u;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The address a camera is listed under, and its ONVIF host: of its service URLs, the first
// on a network of the receiving interface; else the answer's source, when that is on one; else
// the first IPv4 host that is not link-local; else the source. So a camera that also names its
// link-local or another network's address merges with what the sweep found of it on this LAN.
bool ChooseAddress(const std::vector<TServiceUrl>& urls, const onvif::TAnswerOrigin& origin,
                   QORDeviceScanType& dev) {
  const auto on_lan = [&](uint32_t a) {
    for (const auto& n : origin.networks)
      if ((a & n.Mask()) == (n.addr & n.Mask())) return true;
    return false;
  };
  const auto take_url = [&](const TServiceUrl& u) {
    dev.Ip = Dotted(*u.v4);
    dev.OnvifDev.URL = u.authority;
    return true;
  };
  const auto take_source = [&] {
    dev.Ip = Dotted(origin.source);
    const std::string& port = urls.front().port;
    dev.OnvifDev.URL = AllDigits(port) ? dev.Ip + ":" + port : dev.Ip;
    return true;
  };
  for (const auto& u : urls)
    if (u.v4 && on_lan(*u.v4)) return take_url(u);
  if (origin.source != 0 && on_lan(origin.source)) return take_source();
  for (const auto& u : urls)
    if (u.v4 && (*u.v4 & kLinkLocalMask) != kLinkLocal) return take_url(u);
  if (origin.source != 0) return take_source();
  // Only where no source is known (an answer read on its own).
  for (const auto& u : urls)
    if (u.v4) return take_url(u);
  return false;
}

bool NameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

size_t FindNoCase(std::string_view text, std::string_view word, size_t from) {
  for (size_t p = from; p + word.size() <= text.size(); ++p) {
    size_t i = 0;
    while (i < word.size() && u_strings::LowerChar(text[p + i]) == word[i]) ++i;
    if (i == word.size()) return p;
  }
  return std::string_view::npos;
}

// The name of the first ONVIF name scope in a scope list that has at least one name character;
// the name ends at the first other character. The scope is matched without regard to case, as
// devices write "Name" as often as "name" (and scheme and host are case-blind anyway).
std::optional<std::string> ScopeName(std::string_view scopes) {
  for (size_t p = FindNoCase(scopes, kNameScope, 0); p != std::string_view::npos;
       p = FindNoCase(scopes, kNameScope, p + 1)) {
    const size_t begin = p + kNameScope.size();
    size_t end = begin;
    while (end < scopes.size() && NameChar(scopes[end])) ++end;
    if (end > begin) return std::string(scopes.substr(begin, end - begin));
  }
  return std::nullopt;
}

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* bytes = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes =
        reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  int n = 0;
  while (n < static_cast<int>(len * 8) && (bytes[n / 8] >> (7 - n % 8) & 1)) ++n;
  return n;
}

// The interface's IPv4 and IPv6 addresses in "address/prefix-length" form, in the order the
// system lists them.
bool AddressesOf(const std::string& ifname, std::vector<std::string>& out, std::string* err) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (err) *err = std::string("route ip+net: ") + std::strerror(errno);
    return false;
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || a->ifa_addr == nullptr || ifname != a->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text,
                sizeof text);
    } else {
      continue;
    }
    out.push_back(std::string(text) + "/" + std::to_string(PrefixLength(a->ifa_netmask)));
  }
  freeifaddrs(list);
  return true;
}

}  // namespace

namespace onvif {

TAnswer ReadProbeAnswer(std::string_view answer, const TAnswerOrigin& origin,
                        QORDeviceScanType& dev, std::string* err) {
  dev = QORDeviceScanType{};
  pugi::xml_document doc;
  // The bytes as they are: a camera's declared character set is not converted, and what is
  // read (an address, a name) is ASCII anyway.
  const pugi::xml_parse_result r =
      doc.load_buffer(answer.data(), answer.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    if (err) *err = fmt::format("XML syntax error at byte {}: {}", r.offset, r.description());
    return TAnswer::kNotXml;
  }

  auto matches = std::vector<pugi::xml_node>{doc.document_element()};
  for (const char* step : {"Body", "ProbeMatches", "ProbeMatch"}) matches = Children(matches, step);

  // Several matches still make one record: the last address list and the last name win.
  std::vector<TServiceUrl> urls;
  for (const auto& x : Children(matches, "XAddrs")) {
    const std::string text = Text(x);
    std::vector<TServiceUrl> these;
    for (const auto word : Words(text))
      if (auto u = ParseServiceUrl(word)) these.push_back(std::move(*u));
    if (!these.empty()) urls = std::move(these);
  }
  for (const auto& s : Children(matches, "Scopes"))
    if (auto name = ScopeName(Text(s))) dev.OnvifDev.Name = std::move(*name);

  if (urls.empty() || !ChooseAddress(urls, origin, dev)) {
    dev = QORDeviceScanType{};
    return TAnswer::kNoAddress;
  }
  dev.Banner = "Camera Onvif";
  dev.Video = true;
  dev.Onvif = true;
  return TAnswer::kListed;
}

void LogUnreadableAnswer(std::string_view why) {
  // Never destroyed: the log's flusher may still look at it during exit.
  static vlog::Limiter& unreadable = *new vlog::Limiter("error XML syntax error");
  unreadable.Logf("error {}", vlog::Outside(why));
}

}  // namespace onvif

void QORDevScan::onvif_disc_run() {
  const devevents::TScanScope pass(events_, devevents::TSource::kOnvif);
  const std::string only = ScanSettings().onvif_interface;
  vlog::WriteStdout("\n" + only + "\n");
  if (!only.empty()) {
    onvif_runDiscovery(only);
    return;
  }
  std::vector<scanscope::TEntry> scope;
  std::string err;
  if (!ScanScope(scope, &err)) {
    vlog::Logf("localAddresses: {}", err);
    return;
  }
  for (const auto& entry : scope) {
    const TInterface& i = entry.itf;
    if (!entry.Scanned()) {
      vlog::Logf("IGNORANDO Interface: {}", i.name);
      continue;
    }
    vlog::Logf("Buscando na interface: {}", i.name);
    onvif_runDiscovery(i.name);
    std::vector<std::string> addresses;
    if (!AddressesOf(i.name, addresses, &err)) {
      vlog::Logf("localAddresses: {}", err);
      continue;
    }
    for (const auto& a : addresses) vlog::Logf("{} {}", i.name, a);
  }
}

void QORDevScan::onvif_runDiscovery(const std::string& ifname) {
  std::vector<wsd::TDatagram> answers;
  std::string err;
  const auto settings =
      wsd::OnvifProbeSettings(ifname, std::chrono::milliseconds(ScanSettings().onvif_wait_ms));
  const devevents::TScanScope pass(events_, devevents::TSource::kOnvif);
  if (!wsd::Probe(settings, answers, &err)) {
    vlog::Logf("error {}", err);
    return;
  }
  // A camera answers whichever interface asked: a probe that went out looked for all of them.
  if (events_) events_->Covered(devevents::TSource::kOnvif, {0, UINT32_MAX});
  // The networks of the interface the answers came in on tell a camera's LAN address from its
  // others; without them (the list cannot be read) the other rules still choose one.
  onvif::TAnswerOrigin origin;
  std::vector<TInterface> interfaces;
  if (ListInterfaces(interfaces, nullptr))
    for (const auto& i : interfaces)
      if (i.name == ifname) origin.networks = i.v4;
  for (const auto& answer : answers) {
    QORDeviceScanType dev;
    origin.source = answer.source;
    switch (onvif::ReadProbeAnswer(answer.text, origin, dev, &err)) {
      case onvif::TAnswer::kListed:
        InsertDev(dev);
        break;
      case onvif::TAnswer::kNotXml:
        onvif::LogUnreadableAnswer(err);
        break;
      case onvif::TAnswer::kNoAddress:
        // Nothing to list it under: an empty address would merge every such camera into one.
        break;
    }
  }
}
