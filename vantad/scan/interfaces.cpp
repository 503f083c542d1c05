// Interfaces from getifaddrs: one walk gives the names, the link-layer addresses and the IP
// addresses together, in the system's order.
#include "vantad/scan/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace {

int PrefixOf(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (uint32_t{1} << (31 - n)))) ++n;
  return n;
}

}  // namespace

bool ListInterfaces(std::vector<TInterface>& out, std::string* err) {
  out.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Callers may pass a null err, as onvif_runDiscovery does.
    if (err) *err = std::string("route ip+net: ") + std::strerror(errno);
    return false;
  }
  // getifaddrs returns an entry per address, so one interface turns up several times and its
  // entries are merged by name. The reference points into out, and a later push_back can move the
  // elements, so it is good for the current entry only.
  const auto find = [&](const char* name) -> TInterface& {
    for (auto& i : out)
      if (i.name == name) return i;
    out.push_back(TInterface{});
    out.back().name = name;
    out.back().index = static_cast<int>(if_nametoindex(name));
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    TInterface& i = find(a->ifa_name);
    i.up = i.up || (a->ifa_flags & IFF_UP);
    i.loopback = i.loopback || (a->ifa_flags & IFF_LOOPBACK);
    // An entry without an address has still added its name and flags above.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        if (ll->sll_halen == 6) {
          std::memcpy(i.hw.data(), ll->sll_addr, 6);
          i.has_hw = true;
        }
        break;
      }
      case AF_INET: {
        TIfAddr4 v;
        v.addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        if (a->ifa_netmask != nullptr)
          v.prefix = PrefixOf(
              ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
        i.v4.push_back(v);
        break;
      }
      case AF_INET6:
        i.has_v6 = true;
        break;
      default:
        break;
    }
  }
  freeifaddrs(list);
  return true;
}

bool ignoreThisInterface(const std::string& name) {
  for (const char* part : {"qor", "tun", "tap", "vmnet", "virbr", "br", "wg", "docker"})
    if (name.find(part) != std::string::npos) return true;
  if (name == "lo") return true;
  if (name.find("veth") != std::string::npos) return true;
  // The order matters: "veth0" also contains "eth" and must be rejected before this test. Names
  // matching nothing, such as "wlan0", are ignored too.
  if (name.find("eth") != std::string::npos || name.find("enp") != std::string::npos) return false;
  return true;
}

std::string Dotted(uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string WithPrefix(const TIfAddr4& a) {
  return Dotted(a.addr) + "/" + std::to_string(a.prefix);
}
