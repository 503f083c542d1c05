// The machine's own addresses, read with getifaddrs (a netlink dump: no wait on the network).
#include "vantad/http/local_addresses.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace vhttp {

namespace ip = boost::asio::ip;

ip::address PlainAddress(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

LocalAddresses::LocalAddresses(Source source) : source_(std::move(source)) {}

std::vector<ip::address> LocalAddresses::InterfaceAddresses() {
  std::vector<ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      out.emplace_back(ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      out.emplace_back(ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

void LocalAddresses::Refresh(Clock::time_point now) {
  set_ = source_();
  read_at_ = now;
  read_ = true;
}

bool LocalAddresses::Contains(const ip::address& a, Clock::time_point now) {
  const ip::address plain = PlainAddress(a);
  if (plain.is_loopback()) return true;
  if (!read_ || now - read_at_ >= kRefresh) Refresh(now);
  const auto found = [&] { return std::find(set_.begin(), set_.end(), plain) != set_.end(); };
  if (found()) return true;
  // An address just given to an interface is found at the next reading; a flood of strangers
  // costs one reading a second.
  if (now - read_at_ < kMissRefresh) return false;
  Refresh(now);
  return found();
}

}  // namespace vhttp
