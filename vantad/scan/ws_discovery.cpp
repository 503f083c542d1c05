// The WS-Discovery client on plain POSIX sockets: one socket per Probe, joined to the group on
// the probed interface, read in poll waits bounded by the Probe's deadline. The answers are
// unicast to the socket's ephemeral port, so one socket serves the send and the collection,
// and no thread is needed.
#include "vantad/scan/ws_discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "qorlibs/strings.h"

namespace wsd {

namespace {

// Closes the descriptor on every way out.
struct TFd {
  // Negative means nothing to close, so a failed socket() leaves the destructor idle.
  int fd = -1;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

// Reads errno when it runs, so call it straight after the failing call, before anything else can
// overwrite errno.
std::string Errno(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

void AppendEscaped(std::string& out, std::string_view text, bool attribute) {
  u_strings::AppendEscaped(
      out, text, attribute ? u_strings::TMarkup::kXmlAttribute : u_strings::TMarkup::kXmlText);
}

// Types and scopes travel as space-separated lists within one element; a word that itself holds a
// space would read as two.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

}  // namespace

// The type is a qualified name: its prefix dn means something only because the same prefix is
// declared in namespaces. Change both together.
TProbeSettings OnvifProbeSettings(const std::string& ifname, std::chrono::milliseconds wait) {
  TProbeSettings s;
  s.ifname = ifname;
  s.types = {"dn:NetworkVideoTransmitter"};
  s.namespaces = {{"dn", "http://www.onvif.org/ver10/network/wsdl"}};
  s.wait = wait;
  return s;
}

std::string NewUuid() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from what
  // it already has. Any other error throws, which Probe turns into a failed return.
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4: random
  // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  }
  return out;
}

// Namespace names, types, scopes and the message id are escaped, but prefixes are written as they
// stand, so they must be valid XML names.
std::string BuildProbe(const TProbeSettings& s, const std::string& message_id) {
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  x += "<soap:Envelope xmlns:soap=\"";
  x += kSoapNs;
  x += "\" xmlns:wsa=\"";
  x += kAddressingNs;
  x += "\" xmlns:wsd=\"";
  x += kDiscoveryNs;
  x += '"';
  for (const auto& [prefix, name] : s.namespaces) {
    x += " xmlns:";
    x += prefix;
    x += "=\"";
    AppendEscaped(x, name, true);
    x += '"';
  }
  x += "><soap:Header><wsa:MessageID>";
  AppendEscaped(x, message_id, false);
  x += "</wsa:MessageID><wsa:To>";
  x += kDiscoveryTo;
  x += "</wsa:To><wsa:Action>";
  x += kProbeAction;
  x += "</wsa:Action></soap:Header><soap:Body><wsd:Probe>";
  if (!s.types.empty()) {
    x += "<wsd:Types>";
    AppendEscaped(x, Joined(s.types), false);
    x += "</wsd:Types>";
  }
  if (!s.scopes.empty()) {
    x += "<wsd:Scopes>";
    AppendEscaped(x, Joined(s.scopes), false);
    x += "</wsd:Scopes>";
  }
  x += "</wsd:Probe></soap:Body></soap:Envelope>";
  return x;
}

// On false, answers is empty and err, if given, holds the reason. True with no answers means that
// nothing replied in time.
bool Probe(const TProbeSettings& s, std::vector<TDatagram>& answers, std::string* err) {
  answers.clear();
  const auto fail = [&](std::string why) {
    answers.clear();
    if (err) *err = std::move(why);
    return false;
  };

  std::string message;
  try {
    message = BuildProbe(s, "uuid:" + NewUuid());
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  const unsigned index = if_nametoindex(s.ifname.c_str());
  if (index == 0) return fail(fmt::format("interface {}: {}", s.ifname, std::strerror(errno)));

  TFd sock{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail(Errno("socket"));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the kernel pick a free port.
  local.sin_port = 0;
  if (bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(Errno("bind"));

  in_addr group{};
  inet_pton(AF_INET, kGroup, &group);
  ip_mreqn on_if{};
  on_if.imr_ifindex = static_cast<int>(index);
  // Without this the routing table would choose the outgoing interface, and on a machine with
  // several networks the Probe could leave by the wrong one.
  if (setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_IF, &on_if, sizeof on_if) != 0)
    return fail(Errno("setsockopt IP_MULTICAST_IF"));
  ip_mreqn join{};
  join.imr_multiaddr = group;
  join.imr_ifindex = static_cast<int>(index);
  if (setsockopt(sock.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    return fail(Errno("setsockopt IP_ADD_MEMBERSHIP"));
  const int ttl = kMulticastTtl;
  if (setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
    return fail(Errno("setsockopt IP_MULTICAST_TTL"));

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = group;
  to.sin_port = htons(kPort);
  const ssize_t sent = sendto(sock.fd, message.data(), message.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) return fail(Errno("sendto"));

  // The wait starts after the send, so the setup takes nothing from it. The steady clock keeps it
  // unaffected by changes of the system time.
  const auto deadline = std::chrono::steady_clock::now() + s.wait;
  std::string buf(kMaxAnswer, '\0');
  for (;;) {
    // Rounded up, because poll takes whole milliseconds: with 0.4 ms left it waits 1 ms, where
    // truncation would give 0 and end the loop early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{sock.fd, POLLIN, 0};
    const int ready = poll(&pf, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // An error here also drops the answers gathered so far, through fail.
      return fail(Errno("poll"));
    }
    if (ready == 0) continue;  // the deadline test above ends the wait
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // A datagram that poll announced can still be gone by now, for instance dropped for a bad
    // checksum. MSG_DONTWAIT then returns EAGAIN, where a blocking read could outlast the
    // deadline.
    const ssize_t n = recvfrom(sock.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(Errno("recv"));
    }
    answers.push_back(
        TDatagram{std::string(buf.data(), static_cast<size_t>(n)), ntohl(from.sin_addr.s_addr)});
  }
  return true;
}

}  // namespace wsd
