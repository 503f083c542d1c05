// The machine's network interfaces as the scanners see them (name, hardware address, IPv4
// networks, whether it has IPv6), and the built-in name rule of which ones the scans use: wired
// interfaces by their usual names, never tunnels, bridges or containers (scan_scope.h applies
// it, or the settings' lists instead).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct TIfAddr4 {
  uint32_t addr = 0;  // host order
  int prefix = 0;     // 0..32
  uint32_t Mask() const { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }
};

struct TInterface {
  std::string name;
  int index = 0;
  std::array<uint8_t, 6> hw{};
  bool has_hw = false;
  bool up = false;
  bool loopback = false;
  std::vector<TIfAddr4> v4;  // in the order the system lists them
  bool has_v6 = false;
};

// The interfaces in the order the system lists them; false with the error text when the list
// cannot be read.
bool ListInterfaces(std::vector<TInterface>& out, std::string* err);

// The name rule. True: leave the interface out of the scans (when no setting chooses them).
bool ignoreThisInterface(const std::string& name);

// "192.168.1.10" and "192.168.1.10/24".
std::string Dotted(uint32_t addr);
std::string WithPrefix(const TIfAddr4& a);
