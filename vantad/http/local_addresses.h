// The machine's own addresses (loopback and those of its interfaces), as the HTTP server's
// acceptor asks about each peer once a listener is busy: the machine's own programs are never
// held to the per-address bound. Interfaces come and go (DHCP, VPNs), so the set is read again
// now and then, and on a miss at most once a second, never on every accept.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <functional>
#include <vector>

namespace vhttp {

class LocalAddresses {
 public:
  using Clock = std::chrono::steady_clock;
  using Source = std::function<std::vector<boost::asio::ip::address>()>;

  // `source` lists the interfaces' addresses (getifaddrs by default; tests give their own).
  explicit LocalAddresses(Source source = InterfaceAddresses);

  // Not thread-safe: one thread asks (the acceptor's).
  bool Contains(const boost::asio::ip::address& a, Clock::time_point now = Clock::now());

  static std::vector<boost::asio::ip::address> InterfaceAddresses();

  // The set is read again this long after the last reading, and on a miss once this long has
  // passed since it.
  static constexpr std::chrono::seconds kRefresh{30};
  static constexpr std::chrono::seconds kMissRefresh{1};

 private:
  void Refresh(Clock::time_point now);

  Source source_;
  std::vector<boost::asio::ip::address> set_;
  Clock::time_point read_at_{};
  bool read_ = false;
};

// An IPv4 address written as IPv6 (::ffff:a.b.c.d, as a dual-stack listener sees IPv4 peers)
// taken as the IPv4 address.
boost::asio::ip::address PlainAddress(const boost::asio::ip::address& a);

}  // namespace vhttp
