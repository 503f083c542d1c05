// The ICMP sweep facility: one echo request (RFC 792) to every unicast address of the
// machine's small IPv4 networks, all networks at once over one socket, replies collected for a
// fixed wait; then the MACs of the system's ARP table and, for the hosts that answered, their
// names (host_names.h). Everything runs on the caller's thread in one poll loop, so a sweep
// costs a few sockets whatever the network's size, and every wait in it is bounded.
//
// Below the facility: the pure pieces it is made of, and what the agent makes of its entries
// (the log line and the device record, defined with the sweep itself in icmp_sweep.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorlibs/vanta_device.h"
#include "vantad/base/scan_settings.h"
#include "vantad/scan/interfaces.h"

namespace icmpsweep {

struct Options {
  // Its first IPv4 address is the source of the requests; it does not choose the networks.
  // An interface without one leaves the choice of source to the system.
  std::string interface;
  // None: every network of the machine that DefaultNetworks() picks.
  std::vector<TIfAddr4> networks;
  // Instead: only the small networks of `interface` itself (none of them small enough: nothing
  // is swept). The settings' scan scope keeps the sweep off the interfaces it leaves out.
  bool own_networks = false;
  // Replies are collected for this long after the last request went out.
  std::chrono::milliseconds wait{1000};
  // Unprivileged ICMP datagram sockets (allowed by net.ipv4.ping_group_range) instead of raw.
  bool datagram = false;
  // Names of the hosts that answered, with the DNS server of the PTR queries ("host" or
  // "host:port"; empty: no DNS query) and the bound of each host's queries.
  bool names = true;
  std::string dns_server = "8.8.8.8";
  std::chrono::milliseconds name_wait{1000};
  // MACs from the ARP table, read once after the replies are in. The calling thread's own:
  // /proc/net is the table of the process's first thread, which may sit in another namespace.
  bool macs = true;
  std::string arp_table = "/proc/thread-self/net/arp";
};

struct Host {
  bool active = false;  // an echo reply came within the wait
  uint32_t addr = 0;    // host order
  std::string mac;      // as the ARP table writes it; empty when it has none
  std::string name;     // empty when none was found
  std::chrono::nanoseconds rtt{0};
};

// One sweep: an entry for every address sent to, sorted by address. False, with the error in
// *err, when the interfaces cannot be listed or the ICMP socket cannot be opened.
bool Sweep(const Options& opt, std::vector<Host>& out, std::string* err);

// Interfaces whose networks are swept: all but "lo0" and tunnels ("tun…", "tap…").
bool SweptInterface(const std::string& name);
// The networks (network address and prefix) of the swept interfaces with at most 256
// addresses, each once, in the order found.
std::vector<TIfAddr4> DefaultNetworks(const std::vector<TInterface>& ifs);
// The unicast addresses of the networks, each once, ascending: a network's own and broadcast
// addresses are left out, except in /31 and /32 networks, which have nothing else.
std::vector<uint32_t> Targets(const std::vector<TIfAddr4>& networks);
// Address → MAC text of the complete entries of the ARP table's text (/proc/net/arp), the first
// one for an address.
std::map<uint32_t, std::string> ParseArpTable(std::string_view text);

// The Internet checksum (RFC 1071) of `data`.
uint16_t Checksum(std::string_view data);
// An echo request message (ICMP header and payload) with its checksum.
std::string EchoRequest(uint16_t id, uint16_t seq, std::string_view payload);
struct Echo {
  uint16_t id = 0;
  uint16_t seq = 0;
  std::string_view payload;
};
// An echo reply as a raw socket gives it (`ip_header`: with the IPv4 header in front) or as a
// datagram socket does (the ICMP message alone); none for anything else or a bad checksum.
std::optional<Echo> ParseEchoReply(std::string_view packet, bool ip_header);

// ---- the sweep as the agent runs it (icmp_sweep.cpp) ----

// The facility's settings for a sweep from interface `ifname`: the scanner's wait and DNS
// server, names and MACs on, raw sockets only for the superuser.
Options AgentOptions(const std::string& ifname, const TScanSettings& s, bool superuser);
// The round-trip time as the log writes it: its unit (ns, µs, ms, s, or minutes and seconds
// as in "1m2s") and every fractional part dropped: "1ms" for 1.734 ms, "523µs" for 523.4 µs.
std::string RttText(std::chrono::nanoseconds d);
// "[%03d] %15s, %6s, %17s, %s\n" with the position (from 1), address, round-trip time text,
// MAC and name; widths count characters, not bytes.
std::string LogLine(size_t position, const Host& h);
// The device record of a host that answered.
QORDeviceScanType DeviceOf(const Host& h);

}  // namespace icmpsweep
