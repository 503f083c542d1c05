// The sweep facility: targets from the interface list, one non-blocking ICMP socket for all of
// them, the requests sent back to back (replies read between sends, so their round-trip times
// are not inflated by the sending), then one poll loop over the echo socket and the name
// queries until the wait is over and every answering host's names are settled or due.
#include "vantad/scan/icmp_facility.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "vantad/scan/host_names.h"

namespace icmpsweep {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Payload: a nonce of this sweep, then the target's index, so that a reply is matched to its
// request whatever the socket kind does with the identifier.
constexpr size_t kNonce = 8;
// The nonce takes bytes 0 to 7, the target's index bytes 8 to 11 in big-endian order, and the last
// four stay zero.
constexpr size_t kPayload = 16;
// Bounds one Drain() call, so a flood of incoming messages cannot keep the caller from its sending
// or its deadlines.
constexpr int kReadsPerWake = 1024;
// Socket buffers: a /24 of absent hosts holds its requests in the neighbour queues for the
// whole ARP resolution, charged to the socket.
constexpr int kBuffer = 4 << 20;

uint32_t U32(std::string_view s, size_t i) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[i])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[i + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[i + 2])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[i + 3]));
}

uint16_t U16(std::string_view s, size_t i) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[i]) << 8 | static_cast<uint8_t>(s[i + 1]));
}

// Owns the descriptor and closes it once; copying is deleted because two owners would close the
// same number twice. A negative fd is allowed and means that opening failed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The FORCE variants may exceed the system's buffer limits but need CAP_NET_ADMIN. Without it the
// plain option is tried, which the kernel caps at those limits; a failure there is ignored, as the
// sweep can run with smaller buffers.
void Grow(int fd, int force_opt, int opt) {
  if (setsockopt(fd, SOL_SOCKET, force_opt, &kBuffer, sizeof kBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &kBuffer, sizeof kBuffer);
}

// Returns a descriptor the caller must close, or -1 with the reason in `err` when that is given.
int OpenIcmp(bool datagram, std::optional<uint32_t> source, std::string* err) {
  const char* kind = datagram ? "ICMP datagram socket" : "raw ICMP socket";
  const int fd = socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_RAW) | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        IPPROTO_ICMP);
  if (fd < 0) {
    if (err) *err = std::string(kind) + ": " + std::strerror(errno);
    return -1;
  }
  if (!datagram) {
    // A raw socket sees every ICMP message of the host: keep only echo replies.
    icmp_filter f{~(uint32_t{1} << ICMP_ECHOREPLY)};
    // A set bit blocks its ICMP type. ICMP_ECHOREPLY is 0, so the mask is 0xfffffffe and only type
    // 0 passes.
    setsockopt(fd, SOL_RAW, ICMP_FILTER, &f, sizeof f);
  }
  Grow(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  Grow(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  if (source) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(*source);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      // The text is built before close(), which may overwrite errno.
      if (err) *err = std::string(kind) + ": bind " + Dotted(*source) + ": " + std::strerror(errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// A file that cannot be opened reads as empty text, which Sweep() takes as its cue to try the
// other ARP path.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The sweep under way: targets, what was sent when, what came back.
class Run {
 public:
  // `out` must already hold the targets and keep its size from here on: a target's index into it
  // also indexes sent_at_ and sent_, and travels in the payload.
  Run(const Options& opt, int fd, std::vector<Host>& out)
      : opt_(opt), fd_(fd), out_(out), sent_at_(out.size()), sent_(out.size(), false) {
    std::random_device rd;
    for (size_t i = 0; i < kNonce; ++i) nonce_.push_back(static_cast<char>(rd()));
    id_ = static_cast<uint16_t>(rd());
    if (opt.names) {
      hostnames::NameQueries::Options n;
      n.dns_server = opt.dns_server;
      n.wait = opt.name_wait;
      names_ = std::make_unique<hostnames::NameQueries>(n);
    }
  }

  void Go() {
    // Sending gets at least a second even when the reply wait is shorter. The wait itself starts
    // only after the last send, so the last target gets all of it.
    const auto send_end = Clock::now() + std::max<Clock::duration>(opt_.wait, 1s);
    for (size_t i = 0; i < out_.size(); ++i)
      if (!Send(i, send_end)) break;
    Collect(Clock::now() + opt_.wait);
    if (names_)
      for (Host& h : out_)
        if (h.active) h.name = names_->Name(h.addr);
  }

 private:
  // False when the sending time is used up.
  bool Send(size_t i, Clock::time_point send_end) {
    // Index 258, for example, is appended as 00 00 01 02. The full index is needed because the
    // sequence number holds just its low 16 bits: targets 1 and 65537 both carry sequence 1.
    std::string payload = nonce_;
    for (int shift = 24; shift >= 0; shift -= 8)
      payload.push_back(static_cast<char>(static_cast<uint32_t>(i) >> shift));
    payload.resize(kPayload, '\0');
    const std::string msg = EchoRequest(id_, static_cast<uint16_t>(i), payload);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(out_[i].addr);
    for (;;) {
      // Taken anew for each attempt, so time spent waiting for buffer space does not count towards
      // the round trip.
      sent_at_[i] = Clock::now();
      if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) >= 0) {
        // Must be set before Drain(), which ignores replies to unsent targets and may already find
        // this one's answer.
        sent_[i] = true;
        Drain();
        return true;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)
        return true;  // this address cannot be reached at all; go on with the others
      // Checked only after a send that has to be retried, so a target gets at least one attempt.
      // Returning false ends the sending, and the targets after this one are never asked.
      if (Clock::now() >= send_end) return false;
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      // The short time-out brings the loop back to the deadline check even if the socket never
      // becomes ready.
      poll(&p, 1, 10);
      Drain();
    }
  }

  // Reads what is queued without blocking and credits each reply to its target. Both the sending
  // and the collecting phase call it, so names may be asked for while requests are still going
  // out.
  void Drain() {
    char buf[1500];
    for (int k = 0; k < kReadsPerWake; ++k) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      const auto now = Clock::now();
      const auto echo = ParseEchoReply(std::string_view(buf, static_cast<size_t>(n)), !datagram());
      if (!echo || echo->payload.size() < kNonce + 4 || echo->payload.substr(0, kNonce) != nonce_)
        continue;
      // A datagram socket's identifier is the kernel's choice, and only its replies reach it.
      if (!datagram() && echo->id != id_) continue;
      const size_t i = U32(echo->payload, kNonce);
      // The range check comes first because the index is taken from the network and the other
      // tests use it as a subscript. The final test drops duplicates, so the first reply fixes the
      // round-trip time.
      if (i >= out_.size() || !sent_[i] || echo->seq != static_cast<uint16_t>(i) ||
          ntohl(from.sin_addr.s_addr) != out_[i].addr || out_[i].active)
        continue;
      out_[i].active = true;
      out_[i].rtt = std::max<std::chrono::nanoseconds>(now - sent_at_[i], 1ns);
      if (names_) names_->Ask(out_[i].addr);
    }
  }

  void Collect(Clock::time_point echo_end) {
    // A host that answers just before echo_end still gets its full name_wait. With echo_end 2 s
    // away and a name_wait of 1 s, the loop ends after 3 s at the latest.
    const auto hard_end = echo_end + (names_ ? opt_.name_wait : 0ms);
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      const bool echo_open = now < echo_end;
      if (now >= hard_end || (!echo_open && (!names_ || names_->Done()))) return;
      fds.clear();
      if (echo_open) fds.push_back(pollfd{fd_, POLLIN, 0});
      // 1 while the echo socket is polled, otherwise 0. Handle() must get only the entries that
      // Fds() appended, so they are passed from this offset.
      const size_t first = fds.size();
      auto due = hard_end;
      if (echo_open) due = std::min(due, echo_end);
      if (names_) {
        names_->Fds(fds);
        due = std::min(due, names_->NextDue());
      }
      // Rounded up, since 0.4 ms cut down to 0 would make poll() return at once and the loop spin
      // until the deadline. The clamp covers a deadline already past.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
      poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(ms, 0, 1000)));
      if (echo_open && fds[0].revents) Drain();
      if (names_) names_->Handle(fds.data() + first, fds.size() - first);
    }
  }

  bool datagram() const { return opt_.datagram; }

  const Options& opt_;
  int fd_;
  std::vector<Host>& out_;
  std::vector<Clock::time_point> sent_at_;
  std::vector<bool> sent_;
  std::string nonce_;
  uint16_t id_ = 0;
  std::unique_ptr<hostnames::NameQueries> names_;
};

}  // namespace

bool SweptInterface(const std::string& name) {
  return name != "lo0" && !name.starts_with("tun") && !name.starts_with("tap");
}

std::vector<TIfAddr4> DefaultNetworks(const std::vector<TInterface>& ifs) {
  std::vector<TIfAddr4> nets;
  for (const auto& i : ifs) {
    if (!SweptInterface(i.name)) continue;
    for (const auto& a : i.v4) {
      if (a.prefix < 24 || a.prefix > 32) continue;
      const TIfAddr4 net{a.addr & a.Mask(), a.prefix};
      const bool known = std::any_of(nets.begin(), nets.end(), [&](const TIfAddr4& n) {
        return n.addr == net.addr && n.prefix == net.prefix;
      });
      if (!known) nets.push_back(net);
    }
  }
  return nets;
}

std::vector<uint32_t> Targets(const std::vector<TIfAddr4>& networks) {
  std::set<uint32_t> all;
  for (const auto& n : networks) {
    if (n.prefix < 0 || n.prefix > 32) continue;
    const uint64_t first = n.addr & n.Mask();
    const uint64_t last = first + (uint64_t{1} << (32 - n.prefix)) - 1;
    const bool ends = n.prefix <= 30;  // only these have a network and a broadcast address
    for (uint64_t a = first + ends; a + ends <= last; ++a) all.insert(static_cast<uint32_t>(a));
  }
  return {all.begin(), all.end()};
}

// Keys are in host order, like Host::addr. Incomplete entries are skipped, and if an address
// occurs twice its first usable line wins.
std::map<uint32_t, std::string> ParseArpTable(std::string_view text) {
  constexpr unsigned kComplete = 0x2;  // ATF_COM
  std::map<uint32_t, std::string> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string ip, hwtype, flags, mac;
    if (!(f >> ip >> hwtype >> flags >> mac)) continue;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;  // the heading, among others
    char* end = nullptr;
    const unsigned long fl = std::strtoul(flags.c_str(), &end, 16);
    if (end == flags.c_str() || *end != '\0' || !(fl & kComplete)) continue;
    bool six_pairs = mac.size() == 17;
    for (size_t k = 0; six_pairs && k < mac.size(); ++k)
      six_pairs = k % 3 == 2 ? mac[k] == ':' : std::isxdigit(static_cast<unsigned char>(mac[k]));
    if (!six_pairs || mac == "00:00:00:00:00:00") continue;
    out.emplace(ntohl(a.s_addr), mac);
  }
  return out;
}

// The Internet checksum: 16-bit big-endian words are summed, an odd last byte counts as the high
// half of a word, and carries are folded back in. Words ffff and 0002 sum to 0x10001, fold to
// 0x0002 and give 0xfffd.
uint16_t Checksum(std::string_view data) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += U16(data, i);
  if (i < data.size()) sum += static_cast<uint32_t>(static_cast<uint8_t>(data[i])) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string EchoRequest(uint16_t id, uint16_t seq, std::string_view payload) {
  std::string m(8, '\0');
  m[0] = static_cast<char>(ICMP_ECHO);
  m[4] = static_cast<char>(id >> 8);
  m[5] = static_cast<char>(id);
  m[6] = static_cast<char>(seq >> 8);
  m[7] = static_cast<char>(seq);
  m.append(payload);
  // Computed while bytes 2 and 3 are still zero, as the checksum must not include itself.
  const uint16_t c = Checksum(m);
  m[2] = static_cast<char>(c >> 8);
  m[3] = static_cast<char>(c);
  return m;
}

std::optional<Echo> ParseEchoReply(std::string_view packet, bool ip_header) {
  if (ip_header) {
    if (packet.size() < 20 || (static_cast<uint8_t>(packet[0]) >> 4) != 4) return std::nullopt;
    // The low half of the first byte counts 32-bit words: 0x45 means 5 × 4 = 20 bytes, and options
    // make it longer.
    const size_t ihl = (static_cast<uint8_t>(packet[0]) & 0xf) * 4u;
    if (ihl < 20 || packet.size() < ihl || static_cast<uint8_t>(packet[9]) != IPPROTO_ICMP)
      return std::nullopt;
    packet.remove_prefix(ihl);
  }
  // Summing an intact message with its checksum field included gives 0, so no separate comparison
  // is needed.
  if (packet.size() < 8 || packet[0] != ICMP_ECHOREPLY || packet[1] != 0 || Checksum(packet) != 0)
    return std::nullopt;
  return Echo{U16(packet, 4), U16(packet, 6), packet.substr(8)};
}

bool Sweep(const Options& opt, std::vector<Host>& out, std::string* err) {
  out.clear();
  std::vector<TInterface> ifs;
  if (!ListInterfaces(ifs, err)) return false;
  std::optional<uint32_t> source;
  for (const auto& i : ifs)
    if (i.name == opt.interface && !i.v4.empty()) source = i.v4.front().addr;
  const Socket sock(OpenIcmp(opt.datagram, source, err));
  if (sock.fd() < 0) return false;
  std::vector<TIfAddr4> networks = opt.networks;
  if (opt.own_networks) {
    std::vector<TInterface> own;
    for (const auto& i : ifs)
      if (i.name == opt.interface) own.push_back(i);
    // own_networks overrides a given list. If the named interface does not exist or has no
    // suitable network, there are no targets and the sweep succeeds with an empty result.
    networks = DefaultNetworks(own);
  } else if (networks.empty()) {
    networks = DefaultNetworks(ifs);
  }
  for (const uint32_t a : Targets(networks)) out.push_back(Host{false, a, {}, {}, {}});
  if (out.empty()) return true;
  Run(opt, sock.fd(), out).Go();
  if (opt.macs) {
    // Read after the sweep, because sending to the neighbours is what fills the table. Hosts that
    // ignored the echo but answered ARP get their MAC too.
    std::string table = ReadFile(opt.arp_table);
    if (table.empty() && opt.arp_table == Options{}.arp_table)
      table = ReadFile("/proc/net/arp");  // a kernel without /proc/thread-self
    const auto arp = ParseArpTable(table);
    for (Host& h : out)
      if (const auto it = arp.find(h.addr); it != arp.end()) h.mac = it->second;
  }
  return true;
}

}  // namespace icmpsweep
