// The attacker's and the victim's tools of `bench/run attack`: what a host on the LAN can send
// an agent (sealed discovery replies from many forged addresses, one address showing ever new
// MACs, undecryptable datagrams, connections that send their request header slowly) and the
// steady client of the machine's own that measures whether the agent still answers. bench/run
// runs each in the network namespace it belongs to; every run is bounded in count and time.
//
//   attack_tool devices  TO_IP COUNT FIRST_FROM_IP SECS PACE BANNER_BYTES
//                                                         sealed replies, each from its own address
//                                                         with a banner of that length
//   attack_tool macs     TO_IP COUNT FROM_IP SECS PACE    sealed replies from one address, a new
//                                                         "mac" in each
//   attack_tool junk     TO_IP COUNT FROM_IP SECS PACE    undecryptable datagrams
//   attack_tool slow     TO_IP:PORT CONNS SECS FROM_IP[,FROM_IP...]
//                                                         connections sending a header line a
//                                                         second, reconnected when closed
//   attack_tool probe    TO_IP:PORT PATH HEADER EVERY_MS SECS
//                                                         a request every EVERY_MS on a fresh
//                                                         connection: how many were answered
//                                                         (a whole 200 reply) within 2 s
//
// PACE is the agent's /proc/<pid>/net/udp: the senders wait while the agent's discovery socket
// holds more than a few datagrams, so that what is measured is the agent's handling of every
// datagram, not the kernel's dropping of most of them ("-" sends unpaced). The datagrams go to
// the discovery port 59039.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/seal/seal.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint16_t kDiscoveryPort = 59039;
// Bytes queued on the agent's discovery socket above which the senders wait.
constexpr long kPaceBytes = 128 * 1024;
// The longest wait for the agent to read its queue before sending on anyway.
constexpr auto kPaceLimit = 2s;
// Datagram bytes sent between two looks at the queue: a datagram takes a few times its size of
// the socket's buffer, so a look every 4 KiB keeps the queue below the buffer whatever the size.
constexpr size_t kPaceEvery = 4096;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "attack_tool: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) {
    std::fprintf(stderr, "attack_tool: not an IPv4 address: %s\n", dotted.c_str());
    std::exit(2);
  }
  return ntohl(a.s_addr);
}

std::string Dotted(uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

sockaddr_in Endpoint(uint32_t ip, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(ip);
  return s;
}

// The receive queue and the drop count of the agent's socket on the discovery port, read from
// its namespace's /proc/<pid>/net/udp; -1 when the file or the socket is not there.
struct TQueue {
  long queued = -1;
  long drops = -1;
};
TQueue ReadQueue(const std::string& proc_udp) {
  TQueue q;
  std::ifstream in(proc_udp);
  std::string line;
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", kDiscoveryPort);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, queues;
    f >> sl >> local >> remote >> st >> queues;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, port_hex) != 0) continue;
    const auto colon = queues.find(':');
    if (colon == std::string::npos) continue;
    q.queued = std::strtol(queues.c_str() + colon + 1, nullptr, 16);
    // tr:tm->when retrnsmt uid timeout inode ref pointer, then drops
    std::string word;
    for (int i = 0; i < 8 && (f >> word); ++i) {
    }
    q.drops = std::strtol(word.c_str(), nullptr, 10);
    return q;
  }
  return q;
}

// Waits while the agent's queue is long (bounded), once `kPaceEvery` bytes went out since the
// last look (`since` counts them); nothing when unpaced.
void Pace(const std::string& proc_udp, size_t& since, size_t next) {
  since += next;
  if (proc_udp == "-" || since < kPaceEvery) return;
  since = 0;
  const auto end = Clock::now() + kPaceLimit;
  while (Clock::now() < end) {
    if (ReadQueue(proc_udp).queued < kPaceBytes) return;
    std::this_thread::sleep_for(200us);
  }
}

void ReportDrops(const std::string& proc_udp) {
  if (proc_udp == "-") return;
  std::printf("kernel drops on the agent's discovery socket: %ld\n", ReadQueue(proc_udp).drops);
}

std::string SealedReply(int devid, const std::string& mac, size_t banner_bytes = 0) {
  std::string banner(banner_bytes, 'b');
  for (size_t i = 0; i < banner.size(); i += 16) banner[i] = static_cast<char>('a' + devid % 26);
  return C_Encrypt_String(
      R"({"clienteId":4368,"devid":)" + std::to_string(devid) +
      R"(,"idShowStr":"dev","app":"camera","versao_string":"1.0","hw_model":"R40817","mac":")" +
      mac + R"(","banner":")" + banner + R"(","online":true})");
}

std::string Mac(uint32_t n) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "02:%02X:%02X:%02X:%02X:%02X", (n >> 24) & 0xff, (n >> 16) & 0xff,
                (n >> 8) & 0xff, n & 0xff, 0x42);
  return buf;
}

// Replies from COUNT forged addresses FIRST, FIRST+1, ... for at most SECS: a raw socket writes
// the IP header, so no address needs to exist on the sender's link.
int Devices(int argc, char** argv) {
  if (argc < 8) return 2;
  const uint32_t to = Addr(argv[2]);
  const int count = std::atoi(argv[3]);
  const uint32_t first = Addr(argv[4]);
  const auto limit = std::chrono::duration<double>(std::atof(argv[5]));
  const std::string pace = argv[6];
  const auto banner_bytes = static_cast<size_t>(std::atol(argv[7]));
  const int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);  // IP_HDRINCL implied
  if (fd < 0) Die("raw socket");
  const sockaddr_in dst = Endpoint(to, kDiscoveryPort);
  int sent = 0;
  const auto t0 = Clock::now();
  std::vector<char> pkt;
  int i = 0;
  size_t since = 0;
  for (; i < count && Clock::now() - t0 < limit; ++i) {
    const std::string body = SealedReply(20000 + i, Mac(static_cast<uint32_t>(i)), banner_bytes);
    Pace(pace, since, body.size());
    pkt.assign(sizeof(iphdr) + sizeof(udphdr) + body.size(), 0);
    auto* ip = reinterpret_cast<iphdr*>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->saddr = htonl(first + static_cast<uint32_t>(i));
    ip->daddr = htonl(to);  // length, id and checksum are the kernel's
    auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
    udp->source = htons(static_cast<uint16_t>(20000 + i % 40000));
    udp->dest = htons(kDiscoveryPort);
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + body.size()));
    udp->check = 0;  // none: allowed over IPv4
    std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), body.data(), body.size());
    if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
               sizeof dst) == static_cast<ssize_t>(pkt.size()))
      ++sent;
    else if (sent == 0 && i == 0)
      std::printf("the first reply (%zu bytes) was not sent: %s\n", pkt.size(),
                  std::strerror(errno));
  }
  Pace(pace, since, kPaceEvery);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("sent %d of %d replies from %s to %s in %.1f s\n", sent, count, Dotted(first).c_str(),
              Dotted(first + static_cast<uint32_t>(i) - 1).c_str(), secs);
  ReportDrops(pace);
  close(fd);
  return 0;
}

int BoundUdp(uint32_t from) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Die("udp socket");
  const sockaddr_in me = Endpoint(from, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) != 0) Die("bind " + Dotted(from));
  return fd;
}

// COUNT datagrams from one address, each made by `make`, for at most SECS.
template <class Make>
int FromOne(int argc, char** argv, const char* what, Make make) {
  if (argc < 7) return 2;
  const uint32_t to = Addr(argv[2]);
  const int count = std::atoi(argv[3]);
  const uint32_t from = Addr(argv[4]);
  const auto limit = std::chrono::duration<double>(std::atof(argv[5]));
  const std::string pace = argv[6];
  const int fd = BoundUdp(from);
  const sockaddr_in dst = Endpoint(to, kDiscoveryPort);
  const auto t0 = Clock::now();
  int sent = 0, i = 0;
  size_t since = 0;
  for (; i < count && Clock::now() - t0 < limit; ++i) {
    const std::string d = make(i);
    Pace(pace, since, d.size());
    if (sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) ==
        static_cast<ssize_t>(d.size()))
      ++sent;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("sent %d %s from %s in %.1f s\n", sent, what, Dotted(from).c_str(), secs);
  ReportDrops(pace);
  close(fd);
  return 0;
}

// One slow connection: its socket, the header lines it has sent, when it sends the next one.
struct TSlow {
  int fd = -1;
  uint32_t from = 0;
  int lines = 0;
  Clock::time_point next{};
  bool connected = false;
};

// CONNS connections spread over the FROM addresses, each sending a request line and then one
// header line a second, so that its request has begun and never ends; one the agent closes is
// opened again 10 ms later, for SECS.
int Slow(int argc, char** argv) {
  if (argc < 6) return 2;
  const std::string target = argv[2];
  const auto colon = target.rfind(':');
  const uint32_t to = Addr(target.substr(0, colon));
  const auto port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
  const int conns = std::atoi(argv[3]);
  const auto limit = std::chrono::duration<double>(std::atof(argv[4]));
  std::vector<uint32_t> froms;
  std::stringstream list(argv[5]);
  for (std::string a; std::getline(list, a, ',');) froms.push_back(Addr(a));
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const int ep = epoll_create1(0);
  std::vector<TSlow> slots(static_cast<size_t>(conns));
  long opened = 0, closed_by_agent = 0, failed = 0;
  const sockaddr_in dst = Endpoint(to, port);
  const std::string head =
      "GET /zebdevs/DevicesConInfo.QORT HTTP/1.1\r\nHost: " + target.substr(0, colon) + "\r\n";
  const auto open_slot = [&](size_t k) {
    TSlow& s = slots[k];
    s = TSlow{};
    s.from = froms[k % froms.size()];
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (s.fd < 0) {
      ++failed;
      s.next = Clock::now() + 100ms;
      return;
    }
    const int one = 1;
    setsockopt(s.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const sockaddr_in me = Endpoint(s.from, 0);
    bind(s.fd, reinterpret_cast<const sockaddr*>(&me), sizeof me);
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0 &&
        errno != EINPROGRESS) {
      ++failed;
      close(s.fd);
      s.fd = -1;
      s.next = Clock::now() + 100ms;
      return;
    }
    ++opened;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = k;
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
    s.next = Clock::now();
  };
  const auto drop_slot = [&](size_t k, bool by_agent) {
    TSlow& s = slots[k];
    if (s.fd >= 0) {
      epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
      close(s.fd);
    }
    if (by_agent) ++closed_by_agent;
    s.fd = -1;
    s.next = Clock::now() + 10ms;
  };
  const auto send_line = [&](size_t k) {
    TSlow& s = slots[k];
    const std::string line =
        s.lines == 0 ? head
                     : "X-Slow-" + std::to_string(s.lines) + ": " + std::to_string(k) + "\r\n";
    if (send(s.fd, line.data(), line.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
      drop_slot(k, true);
      return;
    }
    ++s.lines;
    s.next = Clock::now() + 1s;
  };

  const auto t0 = Clock::now();
  for (size_t k = 0; k < slots.size(); ++k) open_slot(k);
  std::vector<epoll_event> evs(512);
  char sink[4096];
  while (Clock::now() - t0 < limit) {
    const int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 5);
    for (int i = 0; i < n; ++i) {
      const size_t k = evs[i].data.u64;
      TSlow& s = slots[k];
      if (s.fd < 0) continue;
      if (evs[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) {
        drop_slot(k, true);
        continue;
      }
      if (evs[i].events & EPOLLIN) {
        const ssize_t r = recv(s.fd, sink, sizeof sink, 0);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop_slot(k, true);
          continue;
        }
      }
      if ((evs[i].events & EPOLLOUT) && !s.connected) {
        s.connected = true;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = k;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        send_line(k);
      }
    }
    const auto now = Clock::now();
    for (size_t k = 0; k < slots.size(); ++k) {
      TSlow& s = slots[k];
      if (s.next > now) continue;
      if (s.fd < 0)
        open_slot(k);
      else if (s.connected)
        send_line(k);
    }
  }
  long open_now = 0;
  for (auto& s : slots)
    if (s.fd >= 0) {
      open_now += s.connected;
      close(s.fd);
    }
  std::printf(
      "slow connections: %ld opened, %ld closed by the agent, %ld failed to open, %ld "
      "connected at the end\n",
      opened, closed_by_agent, failed, open_now);
  return 0;
}

// One request on a fresh connection: true when a whole 200 reply came within `limit`.
bool Ask(uint32_t to, uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const sockaddr_in dst = Endpoint(to, port);
  bool ok = false;
  std::string got;
  size_t sent = 0;
  bool connected = false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0 ||
      errno == EINPROGRESS) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT : POLLIN), 0};
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) break;
      if (p.revents & (POLLERR | POLLNVAL)) break;
      if (!connected) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) break;
        connected = true;
      }
      if (sent < request.size()) {
        const ssize_t w = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) break;
        if (w > 0) sent += static_cast<size_t>(w);
        continue;
      }
      char buf[16384];
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      const auto head_end = got.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      if (got.compare(0, 12, "HTTP/1.1 200") != 0) break;
      // The reply is whole once its Content-Length (or its chunked end) has arrived.
      std::string lower = got.substr(0, head_end);
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto cl = lower.find("content-length:");
      if (cl != std::string::npos) {
        const size_t want = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
        if (got.size() - head_end - 4 >= want) {
          ok = true;
          break;
        }
      } else if (got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0) {
        ok = true;
        break;
      }
    }
  }
  close(fd);
  return ok;
}

int Probe(int argc, char** argv) {
  if (argc < 7) return 2;
  const std::string target = argv[2];
  const auto colon = target.rfind(':');
  const uint32_t to = Addr(target.substr(0, colon));
  const auto port = static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1));
  const std::string path = argv[3];
  const std::string header = argv[4];
  const auto every = std::chrono::milliseconds(std::atoi(argv[5]));
  const auto limit = std::chrono::duration<double>(std::atof(argv[6]));
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + target + "\r\n" +
                              (header.empty() ? "" : header + "\r\n") + "Connection: close\r\n\r\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> asks;
  const auto t0 = Clock::now();
  for (auto at = t0; at - t0 < limit; at += every) {
    std::this_thread::sleep_until(at);
    asks.emplace_back([&] {
      if (Ask(to, port, request, 2000ms)) ++answered;
    });
  }
  for (auto& t : asks) t.join();
  std::printf("answered within 2 s: %d of %zu\n", answered.load(), asks.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (what == "devices") {
    rc = Devices(argc, argv);
  } else if (what == "macs") {
    // The first reply's MAC is the one the address is known by; each later one is new.
    rc = FromOne(argc, argv, "replies with distinct MACs", [](int i) {
      return SealedReply(7001, Mac(0x100000u + static_cast<uint32_t>(i)));
    });
  } else if (what == "junk") {
    std::mt19937 rng(22);
    rc = FromOne(argc, argv, "undecryptable datagrams", [&rng](int) {
      std::string d(64, '\0');
      for (auto& c : d) c = static_cast<char>(rng());
      return d;
    });
  } else if (what == "slow") {
    rc = Slow(argc, argv);
  } else if (what == "probe") {
    rc = Probe(argc, argv);
  }
  if (rc == 2) std::fprintf(stderr, "usage: see the comment at the top of bench/attack.cpp\n");
  return rc;
}
