// The scans' interfaces: the name rule or the settings' lists, and what the agent says at start
// about the wired networks it leaves out, so that a machine whose interfaces are named ens18 or
// eno1 does not scan nothing in silence.
#include "vantad/scan/scan_scope.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <string_view>

namespace scanscope {

namespace {

// The largest network the ARP scan walks: the first two mask bytes 255.
constexpr int kLargestPrefix = 16;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Names the name rule leaves out on purpose, whatever the settings: tunnels, bridges, virtual
// machines' and containers' links. Nobody expects a warning about docker0.
bool VirtualByName(const std::string& name) {
  for (const char* part : {"qor", "tun", "tap", "vmnet", "virbr", "br", "wg", "docker", "veth"})
    if (name.find(part) != std::string::npos) return true;
  return false;
}

// The address the lines name an interface by, and whether the ARP scan could walk its network.
bool UsableNetwork(const TInterface& itf) {
  if (itf.v4.empty()) return false;
  const TIfAddr4& a = itf.v4.front();
  return a.addr >> 24 != 127 && a.prefix >= kLargestPrefix;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

const char* LeftOutText(TLeftOut why) {
  switch (why) {
    case TLeftOut::kNone:
      return "";
    case TLeftOut::kExcluded:
      return "scan_exclude_interfaces";
    case TLeftOut::kNameRule:
      return "name rule";
    case TLeftOut::kNotListed:
      return "not in scan_interfaces";
    case TLeftOut::kLoopback:
      return "loopback";
    case TLeftOut::kDown:
      return "down";
    case TLeftOut::kWireless:
      return "wireless";
    case TLeftOut::kNoIPv4:
      return "no IPv4 network";
    case TLeftOut::kTooLarge:
      return "network larger than /16";
  }
  return "";
}

bool SysfsWireless(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return false;
  const std::string dir = "/sys/class/net/" + name;
  return Exists(dir + "/wireless") || Exists(dir + "/phy80211");
}

bool Matches(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns)
    if (!p.empty() && fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

bool ByTheSettings(const TScanSettings& s) {
  const auto any = [](const std::vector<std::string>& l) {
    for (const auto& p : l)
      if (!p.empty()) return true;
    return false;
  };
  return any(s.scan_interfaces) || any(s.scan_exclude_interfaces);
}

std::vector<TEntry> Decide(const std::vector<TInterface>& interfaces, const TScanSettings& s,
                           const Wireless& wireless) {
  bool listed = false;
  for (const auto& p : s.scan_interfaces) listed = listed || !p.empty();
  std::vector<TEntry> out;
  out.reserve(interfaces.size());
  for (const TInterface& itf : interfaces) {
    TEntry e{itf, TLeftOut::kNone};
    if (Matches(s.scan_exclude_interfaces, itf.name)) {
      e.why = TLeftOut::kExcluded;
    } else if (!listed) {
      // The built-in rule stands as it is: the scan itself says what it cannot use of what
      // the rule lets through.
      if (ignoreThisInterface(itf.name)) e.why = TLeftOut::kNameRule;
    } else if (!Matches(s.scan_interfaces, itf.name)) {
      e.why = TLeftOut::kNotListed;
    } else if (itf.loopback || itf.name == "lo") {
      e.why = TLeftOut::kLoopback;
    } else if (!itf.up) {
      e.why = TLeftOut::kDown;
    } else if (wireless && wireless(itf.name)) {
      e.why = TLeftOut::kWireless;
    } else if (itf.v4.empty()) {
      e.why = TLeftOut::kNoIPv4;
    } else if (itf.v4.front().addr >> 24 == 127) {
      e.why = TLeftOut::kLoopback;
    } else if (itf.v4.front().prefix < kLargestPrefix) {
      e.why = TLeftOut::kTooLarge;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> Warnings(const std::vector<TEntry>& decided, const Wireless& wireless) {
  std::vector<std::string> scanned;
  for (const auto& e : decided)
    if (e.Scanned()) scanned.push_back(e.itf.name);
  std::vector<std::string> lines;
  for (const auto& e : decided) {
    const TInterface& i = e.itf;
    if (e.Scanned() || !i.up || i.loopback || !i.has_hw || VirtualByName(i.name) ||
        !UsableNetwork(i) || (wireless && wireless(i.name)))
      continue;
    const std::string what = i.name + " (" + WithPrefix(i.v4.front()) + ")";
    switch (e.why) {
      case TLeftOut::kNameRule: {
        std::vector<std::string> with = scanned;
        with.push_back(i.name);
        lines.push_back(what + " left out by the name rule; set scan_interfaces = " + Joined(with) +
                        " to scan it");
        break;
      }
      case TLeftOut::kNotListed:
        lines.push_back(what + " left out: not in scan_interfaces; add it there to scan it");
        break;
      case TLeftOut::kExcluded:
        lines.push_back(what + " left out by scan_exclude_interfaces");
        break;
      default:
        break;
    }
  }
  if (scanned.empty() && lines.empty()) {
    std::string why;
    for (const auto& e : decided) {
      if (!why.empty()) why += ", ";
      why += e.itf.name + ": " + LeftOutText(e.why);
    }
    lines.push_back("no interface is scanned" + (why.empty() ? "" : " (" + why + ")") +
                    "; set scan_interfaces to the interfaces to scan");
  }
  return lines;
}

}  // namespace scanscope
