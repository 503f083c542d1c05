// The sweep's three name queries and their parsers. DNS goes through c-ares, whose sockets
// join the caller's poll set; the mDNS and NetBIOS queries are one datagram each on two shared
// UDP sockets, with IP_RECVERR on so that a host without the service (port unreachable) settles
// its query at once instead of holding the sweep until its deadline.
#include "vantad/scan/host_names.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <random>

namespace hostnames {

namespace {

constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeNbstat = 0x21;
constexpr uint16_t kClassIn = 1;
constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;  // wire length of a name, RFC 1035
constexpr int kMaxReadsPerWake = 512;

uint8_t At(std::string_view m, size_t i) {
  return static_cast<uint8_t>(m[i]);
}

uint16_t U16(std::string_view m, size_t i) {
  return static_cast<uint16_t>(At(m, i) << 8 | At(m, i + 1));
}

void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// Bytes a log line can carry as they are; the rest as \DDD, so a hostile name can neither
// break the log's layout nor pass for another name.
void AppendEscaped(std::string& out, uint8_t c, bool dns_label) {
  const bool plain = c > 0x20 && c < 0x7f && !(dns_label && (c == '.' || c == '\\'));
  if (plain) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('\\');
  out.push_back(static_cast<char>('0' + c / 100));
  out.push_back(static_cast<char>('0' + c / 10 % 10));
  out.push_back(static_cast<char>('0' + c % 10));
}

// Reads the name at `pos`. A compression pointer must point before the start of the labels it
// ends, so every jump goes strictly backwards and a loop is impossible; the wire length is
// capped as RFC 1035 says. Returns the position just past the name's own bytes at `pos`.
std::optional<size_t> ReadName(std::string_view m, size_t pos, std::string* text) {
  std::optional<size_t> end;
  size_t run_start = pos;
  size_t wire = 1;
  if (text) text->clear();
  for (;;) {
    if (pos >= m.size()) return std::nullopt;
    const uint8_t len = At(m, pos);
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= m.size()) return std::nullopt;
      const size_t target = static_cast<size_t>(len & 0x3f) << 8 | At(m, pos + 1);
      if (target >= run_start) return std::nullopt;
      if (!end) end = pos + 2;
      pos = run_start = target;
      continue;
    }
    if (len & 0xc0) return std::nullopt;  // the obsolete extended label types
    if (len == 0) return end ? *end : pos + 1;
    wire += len + 1u;
    if (wire > kMaxName || pos + 1 + len > m.size()) return std::nullopt;
    if (text) {
      if (!text->empty()) text->push_back('.');
      for (size_t i = 0; i < len; ++i) AppendEscaped(*text, At(m, pos + 1 + i), true);
    }
    pos += 1 + len;
  }
}

struct Header {
  uint16_t id, flags, qd, an;
};

std::optional<Header> ReadHeader(std::string_view m) {
  if (m.size() < kHeader) return std::nullopt;
  return Header{U16(m, 0), U16(m, 2), U16(m, 4), U16(m, 6)};
}

bool IsResponse(const Header& h) {
  return (h.flags & 0x8000) && ((h.flags >> 11) & 0xf) == 0;
}

// Skips the question section; none when it runs past the end.
std::optional<size_t> SkipQuestions(std::string_view m, uint16_t count) {
  size_t pos = kHeader;
  for (uint16_t i = 0; i < count; ++i) {
    const auto after = ReadName(m, pos, nullptr);
    if (!after || *after + 4 > m.size()) return std::nullopt;
    pos = *after + 4;
  }
  return pos;
}

uint16_t RandomId() {
  std::random_device rd;
  return static_cast<uint16_t>(rd());
}

int UdpSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return fd;
}

// With IP_RECVERR on, an ICMP error for an earlier query (another host without the service) is
// also reported by the socket's next send, which then fails once: send again.
bool SendQuery(int fd, const std::string& q, const sockaddr_in& to) {
  if (fd < 0) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  }
  return false;
}

// c-ares wants an IPv6 server in brackets; a bare address with colons gets them here.
std::string ServersCsv(const std::string& server) {
  if (std::count(server.begin(), server.end(), ':') > 1 && server.front() != '[')
    return "[" + server + "]";
  return server;
}

std::once_flag ares_once;

}  // namespace

std::string ReverseName(uint32_t addr) {
  return std::to_string(addr & 0xff) + "." + std::to_string(addr >> 8 & 0xff) + "." +
         std::to_string(addr >> 16 & 0xff) + "." + std::to_string(addr >> 24) + ".in-addr.arpa";
}

std::string PtrQuery(uint16_t id, uint32_t addr) {
  std::string q;
  PutU16(q, id);
  PutU16(q, 0);  // standard query, no recursion: it goes to the host itself
  PutU16(q, 1);
  PutU16(q, 0);
  PutU16(q, 0);
  PutU16(q, 0);
  const std::string name = ReverseName(addr);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - start));
    q.append(name, start, dot - start);
    start = dot + 1;
  }
  q.push_back('\0');
  PutU16(q, kTypePtr);
  PutU16(q, kClassIn);
  return q;
}

std::string NbstatQuery(uint16_t id) {
  std::string q;
  PutU16(q, id);
  PutU16(q, 0);  // query, sent straight to the host: no broadcast flag
  PutU16(q, 1);
  PutU16(q, 0);
  PutU16(q, 0);
  PutU16(q, 0);
  // "*" padded with zero bytes to 16, in the first-level encoding: each half byte as 'A' + it.
  q.push_back(32);
  std::string raw(16, '\0');
  raw[0] = '*';
  for (const char c : raw) {
    const auto b = static_cast<uint8_t>(c);
    q.push_back(static_cast<char>('A' + (b >> 4)));
    q.push_back(static_cast<char>('A' + (b & 0xf)));
  }
  q.push_back('\0');
  PutU16(q, kTypeNbstat);
  PutU16(q, kClassIn);
  return q;
}

std::optional<std::string> ParsePtrReply(std::string_view msg, uint32_t addr,
                                         std::optional<uint16_t> id) {
  const auto h = ReadHeader(msg);
  if (!h || !IsResponse(*h) || (id && h->id != *id)) return std::nullopt;
  if ((h->flags & 0xf) != 0) return std::string();
  auto pos = SkipQuestions(msg, h->qd);
  if (!pos) return std::string();
  // A PTR may sit behind a CNAME (classless delegation, RFC 2317): follow the chain as the
  // answer section gives it.
  std::string wanted = ReverseName(addr);
  std::string owner, target;
  for (uint16_t i = 0; i < h->an; ++i) {
    const auto after = ReadName(msg, *pos, &owner);
    if (!after || *after + 10 > msg.size()) break;
    const uint16_t type = U16(msg, *after);
    const uint16_t cls = U16(msg, *after + 2) & 0x7fff;  // mDNS's cache-flush bit
    const size_t rdata = *after + 10;
    const size_t rdlen = U16(msg, *after + 8);
    if (rdata + rdlen > msg.size()) break;
    pos = rdata + rdlen;
    if (cls != kClassIn || (type != kTypePtr && type != kTypeCname) ||
        !boost::beast::iequals(owner, wanted))
      continue;
    const auto end = ReadName(msg, rdata, &target);
    if (!end || *end > rdata + rdlen || target.empty()) continue;
    if (type == kTypeCname) {
      wanted = target;
      continue;
    }
    return target;
  }
  return std::string();
}

std::optional<std::string> ReadPtrReply(std::string_view msg, uint32_t addr) {
  const auto h = ReadHeader(msg);
  if (!h || !IsResponse(*h)) return std::nullopt;
  // c-ares takes the reply's own question as the name asked for: it must be ours.
  std::string question;
  if ((h->flags & 0xf) == 0 && h->qd == 1 && msg.size() <= static_cast<size_t>(INT32_MAX) &&
      ReadName(msg, kHeader, &question) && boost::beast::iequals(question, ReverseName(addr))) {
    in_addr a{};
    a.s_addr = htonl(addr);
    hostent* he = nullptr;
    const int rc = ares_parse_ptr_reply(reinterpret_cast<const unsigned char*>(msg.data()),
                                        static_cast<int>(msg.size()), &a, sizeof a, AF_INET, &he);
    std::string name;
    if (rc == ARES_SUCCESS && he != nullptr && he->h_name != nullptr) name = he->h_name;
    if (he != nullptr) ares_free_hostent(he);
    if (!name.empty()) return name;
  }
  return ParsePtrReply(msg, addr, std::nullopt);
}

std::optional<std::string> ParseNbstatReply(std::string_view msg, uint16_t id) {
  const auto h = ReadHeader(msg);
  if (!h || !IsResponse(*h) || h->id != id) return std::nullopt;
  if ((h->flags & 0xf) != 0 || h->an == 0) return std::string();
  const auto pos = SkipQuestions(msg, h->qd);
  if (!pos) return std::string();
  const auto after = ReadName(msg, *pos, nullptr);
  if (!after || *after + 10 > msg.size() || U16(msg, *after) != kTypeNbstat) return std::string();
  const size_t rdata = *after + 10;
  const size_t rdlen = U16(msg, *after + 8);
  if (rdlen < 1 || rdata + rdlen > msg.size()) return std::string();
  const size_t count = At(msg, rdata);
  if (1 + 18 * count > rdlen) return std::string();
  for (size_t i = 0; i < count; ++i) {
    const size_t e = rdata + 1 + 18 * i;
    const uint8_t suffix = At(msg, e + 15);
    const bool group = U16(msg, e + 16) & 0x8000;
    if (suffix != 0x00 || group) continue;
    size_t len = 15;
    while (len > 0 && (At(msg, e + len - 1) == ' ' || At(msg, e + len - 1) == '\0')) --len;
    if (len == 0) continue;
    std::string name;
    for (size_t k = 0; k < len; ++k) AppendEscaped(name, At(msg, e + k), false);
    return name;
  }
  return std::string();
}

NameQueries::NameQueries(const Options& opt) : opt_(opt), id_base_(RandomId()) {
  mdns_fd_ = UdpSocket();
  nb_fd_ = UdpSocket();
  if (opt_.dns_server.empty()) return;
  std::call_once(ares_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options o{};
  o.timeout = static_cast<int>(std::max<int64_t>(opt_.wait.count(), 1));
  o.tries = 1;
  o.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &o, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS) !=
      ARES_SUCCESS)
    return;
  if (ares_set_servers_ports_csv(ch, ServersCsv(opt_.dns_server).c_str()) != ARES_SUCCESS) {
    ares_destroy(ch);
    return;
  }
  channel_ = ch;
}

NameQueries::~NameQueries() {
  // Pending callbacks run inside ares_destroy, while hosts_ still exists.
  if (channel_) ares_destroy(channel_);
  if (mdns_fd_ >= 0) close(mdns_fd_);
  if (nb_fd_ >= 0) close(nb_fd_);
}

NameQueries::Host* NameQueries::Find(uint32_t addr) {
  const auto it = index_.find(addr);
  return it == index_.end() ? nullptr : &hosts_[it->second];
}

void NameQueries::Ask(uint32_t addr) {
  if (index_.count(addr)) return;
  index_[addr] = hosts_.size();
  Host& h = hosts_.emplace_back();
  h.owner = this;
  h.addr = addr;
  h.id = static_cast<uint16_t>(id_base_ + hosts_.size());
  h.due = Clock::now() + opt_.wait;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  // A query that cannot even be sent has nothing to wait for.
  to.sin_port = htons(kMdnsPort);
  h.mdns_done = !SendQuery(mdns_fd_, PtrQuery(h.id, addr), to);
  to.sin_port = htons(kNetbiosPort);
  h.nb_done = !SendQuery(nb_fd_, NbstatQuery(h.id), to);
  if (channel_) {
    // The callback may run right here, when the query fails at once.
    ares_query(channel_, ReverseName(addr).c_str(), kClassIn, kTypePtr, &NameQueries::OnDns, &h);
  } else {
    h.dns_done = true;
  }
}

void NameQueries::OnDns(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto& h = *static_cast<Host*>(arg);
  h.dns_done = true;
  if (status != ARES_SUCCESS || abuf == nullptr || alen <= 0) return;
  const auto name = ReadPtrReply(
      std::string_view(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen)), h.addr);
  if (name && !name->empty()) h.owner->Found(h, *name);
}

void NameQueries::Found(Host& h, std::string name) {
  if (h.name.empty()) h.name = std::move(name);
}

void NameQueries::Fds(std::vector<pollfd>& fds) const {
  if (mdns_fd_ >= 0) fds.push_back(pollfd{mdns_fd_, POLLIN, 0});
  if (nb_fd_ >= 0) fds.push_back(pollfd{nb_fd_, POLLIN, 0});
  if (!channel_) return;
  ares_socket_t socks[ARES_GETSOCK_MAXNUM];
  const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
  for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
    short events = 0;
    if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
    if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
    if (events == 0) break;
    fds.push_back(pollfd{socks[i], events, 0});
  }
}

void NameQueries::Handle(const pollfd* fds, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const pollfd& p = fds[i];
    if (p.revents == 0) continue;
    if (p.fd == mdns_fd_) {
      ReadErrors(mdns_fd_, true);
      ReadMdns();
    } else if (p.fd == nb_fd_) {
      ReadErrors(nb_fd_, false);
      ReadNetbios();
    } else if (channel_) {
      const bool rd = p.revents & (POLLIN | POLLERR | POLLHUP);
      const bool wr = p.revents & POLLOUT;
      ares_process_fd(channel_, rd ? p.fd : ARES_SOCKET_BAD, wr ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (channel_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
}

void NameQueries::ReadMdns() {
  char buf[1500];
  for (int k = 0; k < kMaxReadsPerWake; ++k) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(mdns_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // a reported ICMP error: the error queue tells whose
    }
    Host* h = Find(ntohl(from.sin_addr.s_addr));
    if (h == nullptr || ntohs(from.sin_port) != kMdnsPort) continue;
    const std::string_view msg(buf, static_cast<size_t>(n));
    // A responder should repeat the query's id (RFC 6762, 6.7); some answer with id 0.
    if (msg.size() >= 2 && U16(msg, 0) != h->id && U16(msg, 0) != 0) continue;
    const auto name = ReadPtrReply(msg, h->addr);
    if (!name) continue;
    h->mdns_done = true;
    if (!name->empty()) Found(*h, *name);
  }
}

void NameQueries::ReadNetbios() {
  char buf[1500];
  for (int k = 0; k < kMaxReadsPerWake; ++k) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(nb_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;
    }
    Host* h = Find(ntohl(from.sin_addr.s_addr));
    if (h == nullptr || ntohs(from.sin_port) != kNetbiosPort) continue;
    const auto name = ParseNbstatReply(std::string_view(buf, static_cast<size_t>(n)), h->id);
    if (!name) continue;
    h->nb_done = true;
    if (!name->empty()) Found(*h, *name);
  }
}

// An ICMP error for one of our queries (the host has no such service, or cannot be reached)
// settles that query; the kernel gives back the address the query went to.
void NameQueries::ReadErrors(int fd, bool mdns) {
  for (int k = 0; k < kMaxReadsPerWake; ++k) {
    char data[64];
    alignas(cmsghdr) char control[256];
    sockaddr_in to{};
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    bool icmp = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e;
      std::copy_n(reinterpret_cast<const char*>(CMSG_DATA(c)), sizeof e,
                  reinterpret_cast<char*>(&e));
      icmp = e.ee_origin == SO_EE_ORIGIN_ICMP || e.ee_origin == SO_EE_ORIGIN_LOCAL;
    }
    Host* h = icmp ? Find(ntohl(to.sin_addr.s_addr)) : nullptr;
    if (h == nullptr) continue;
    (mdns ? h->mdns_done : h->nb_done) = true;
  }
}

NameQueries::Clock::time_point NameQueries::NextDue() const {
  const auto now = Clock::now();
  auto due = Clock::time_point::max();
  for (const Host& h : hosts_)
    if (!h.Settled(now)) due = std::min(due, h.due);
  if (channel_) {
    timeval max{1, 0};
    timeval tv{};
    if (const timeval* t = ares_timeout(channel_, &max, &tv))
      due = std::min(due,
                     now + std::chrono::seconds(t->tv_sec) + std::chrono::microseconds(t->tv_usec));
  }
  return due;
}

bool NameQueries::Done() const {
  const auto now = Clock::now();
  return std::all_of(hosts_.begin(), hosts_.end(), [now](const Host& h) { return h.Settled(now); });
}

std::string NameQueries::Name(uint32_t addr) const {
  const auto it = index_.find(addr);
  return it == index_.end() ? std::string() : hosts_[it->second].name;
}

}  // namespace hostnames
