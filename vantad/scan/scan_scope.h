// The one decision of which interfaces the scans use: the ARP scan (and the ICMP sweep it runs
// per interface) and the ONVIF pass all take it from here, and so do the start-up lines that say
// what is left out and the operator's page. Without scan_interfaces and scan_exclude_interfaces
// it is the name rule of ignoreThisInterface; scan_interfaces replaces that rule by a list of
// names or shell patterns, and scan_exclude_interfaces leaves interfaces out in every case.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vantad/base/scan_settings.h"
#include "vantad/scan/interfaces.h"

namespace scanscope {

// Why an interface is not scanned.
enum class TLeftOut : uint8_t {
  kNone,       // scanned
  kExcluded,   // matches scan_exclude_interfaces
  kNameRule,   // the built-in name rule leaves it out
  kNotListed,  // scan_interfaces is set and names it not
  kLoopback,   // listed, but a loopback interface
  kDown,       // listed, but not up
  kWireless,   // listed, but wireless
  kNoIPv4,     // listed, but without an IPv4 network
  kTooLarge,   // listed, but its network has more than 65536 addresses
};

// The reason as the page and the log name it ("name rule", "scan_exclude_interfaces", ...).
const char* LeftOutText(TLeftOut why);

struct TEntry {
  TInterface itf;
  TLeftOut why = TLeftOut::kNone;
  bool Scanned() const { return why == TLeftOut::kNone; }
};

// Whether an interface is wireless: the kernel gives it /sys/class/net/<name>/wireless (or a
// phy80211 link). Replaced by tests, whose namespaces have no radios.
using Wireless = std::function<bool(const std::string& name)>;
bool SysfsWireless(const std::string& name);

// Whether `name` matches one of `patterns` (fnmatch(3) shell patterns; a plain name matches
// itself only). Empty items never match.
bool Matches(const std::vector<std::string>& patterns, const std::string& name);

// The decision for each interface, in the system's order.
std::vector<TEntry> Decide(const std::vector<TInterface>& interfaces, const TScanSettings& s,
                           const Wireless& wireless = SysfsWireless);

// What the agent says at start about what the scans leave out, each logged as "scan: <text>":
// one text per interface that is up, wired (an Ethernet address, not wireless, not one of the
// name rule's tunnels, bridges and containers) and has an IPv4 network the scan could walk,
// naming the reason and the setting ("ens18 (10.0.0.5/24) left out by the name rule; set
// scan_interfaces = ens18 to scan it"); or, when no interface is scanned at all and no such text
// was made, one saying so with every interface's reason. None when nothing is worth saying.
std::vector<std::string> Warnings(const std::vector<TEntry>& decided,
                                  const Wireless& wireless = SysfsWireless);

// Whether the settings choose the interfaces (either list set); otherwise the name rule does.
bool ByTheSettings(const TScanSettings& s);

}  // namespace scanscope
