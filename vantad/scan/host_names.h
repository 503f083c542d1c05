// Host names of the hosts that answered the ICMP sweep. Three reverse queries go out for each
// host at the same time and the first one that comes back with a name wins: a DNS PTR query to
// the configured server (through c-ares), the same PTR query sent as unicast DNS to the host's
// own mDNS port, and a NetBIOS node status request to the host's name service port. All hosts
// share two UDP sockets and one c-ares channel, polled by the caller's loop, so a network's
// worth of hosts costs no thread and every wait ends at a host's own deadline.
//
// The reply parsers are written against hostile input: names are read with bounded,
// backward-only compression, every length is checked against the datagram, and a reply that
// does not parse simply carries no name.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ares_channeldata;

namespace hostnames {

inline constexpr uint16_t kMdnsPort = 5353;
inline constexpr uint16_t kNetbiosPort = 137;

// "4.3.2.1.in-addr.arpa" for 1.2.3.4 (`addr` in host order).
std::string ReverseName(uint32_t addr);

// A DNS query for the PTR record of `addr`'s reverse name, without recursion (as sent to a
// host's mDNS port).
std::string PtrQuery(uint16_t id, uint32_t addr);
// A NetBIOS node status request (NBSTAT) for the wildcard name "*".
std::string NbstatQuery(uint16_t id);

// A DNS or unicast mDNS reply to the PTR query for `addr`: none when the datagram is not a reply
// to it (too short for a header, not a response, another id when `id` is given); otherwise the
// name it gives (trailing dot dropped, unusual bytes written as \DDD), or empty text when it
// gives none, says so through its response code, or is malformed.
std::optional<std::string> ParsePtrReply(std::string_view msg, uint32_t addr,
                                         std::optional<uint16_t> id);
// The same, read by c-ares (ares_parse_ptr_reply) where it takes the reply: a reply carrying
// its one question, for `addr`'s reverse name, and a PTR record of class IN. Replies it rejects
// (no question, mDNS's cache-flush class, names it will not return) go through ParsePtrReply.
std::optional<std::string> ReadPtrReply(std::string_view msg, uint32_t addr);
// A NetBIOS node status reply: none when it is not a reply with this id; otherwise the first
// unique workstation name (suffix 0x00) with its padding trimmed, or empty text.
std::optional<std::string> ParseNbstatReply(std::string_view msg, uint16_t id);

// The three queries for any number of hosts, driven by the caller's poll loop:
//   Fds() → poll() → Handle(), until Done(); NextDue() bounds the poll's wait.
class NameQueries {
 public:
  struct Options {
    // "host" or "host:port" (an IPv6 host in brackets when a port follows); empty: no DNS.
    std::string dns_server;
    // How long a host's queries may take, counted from Ask().
    std::chrono::milliseconds wait{1000};
  };
  using Clock = std::chrono::steady_clock;

  explicit NameQueries(const Options& opt);
  ~NameQueries();
  NameQueries(const NameQueries&) = delete;
  NameQueries& operator=(const NameQueries&) = delete;

  // Sends the three queries for `addr` (host order); asking twice for one host does nothing.
  void Ask(uint32_t addr);
  // Appends the descriptors to poll, with the events wanted.
  void Fds(std::vector<pollfd>& fds) const;
  // Takes the poll results for the `n` entries that Fds() appended (in the same order), and
  // handles whatever timed out meanwhile.
  void Handle(const pollfd* fds, size_t n);
  // When something is next due (a host's deadline or a DNS retry); far away when nothing is.
  Clock::time_point NextDue() const;
  // Every host asked for has a name, has all three answers, or is past its deadline.
  bool Done() const;
  // The first name found for `addr`; empty text when none (yet).
  std::string Name(uint32_t addr) const;

 private:
  struct Host {
    NameQueries* owner = nullptr;
    uint32_t addr = 0;
    uint16_t id = 0;
    Clock::time_point due;
    bool dns_done = false;
    bool mdns_done = false;
    bool nb_done = false;
    std::string name;
    bool Settled(Clock::time_point now) const {
      return !name.empty() || (dns_done && mdns_done && nb_done) || now >= due;
    }
  };
  static void OnDns(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
  void Found(Host& h, std::string name);
  void ReadMdns();
  void ReadNetbios();
  void ReadErrors(int fd, bool mdns);
  Host* Find(uint32_t addr);

  Options opt_;
  uint16_t id_base_ = 0;
  int mdns_fd_ = -1;
  int nb_fd_ = -1;
  std::deque<Host> hosts_;  // stable addresses: c-ares callbacks point into it
  std::map<uint32_t, size_t> index_;
  ares_channeldata* channel_ = nullptr;  // destroyed first: its callbacks touch hosts_
};

}  // namespace hostnames
