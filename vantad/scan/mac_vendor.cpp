// Reading the vendor file and looking a MAC up in it. The lookup is a walk from the start, as
// the file's order decides between two entries of one prefix; it runs only when a known
// device is seen again.
#include "vantad/scan/mac_vendor.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "qorlibs/strings.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kPrefix = 6;

}  // namespace

TMacVendor ParseMacVendorLine(std::string_view line) {
  TMacVendor e;
  e.Mac = std::string(u_strings::Trim(u_strings::ToUpper(line.substr(0, kPrefix))));
  if (line.size() > kPrefix) e.Vendor = std::string(u_strings::Trim(line.substr(kPrefix)));
  return e;
}

int TMacVendors::Load(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return 1;
  }
  auto table = std::make_shared<std::vector<TMacVendor>>();
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line too short for a prefix can never match: it is not kept.
    if (line.size() < kPrefix) continue;
    table->push_back(ParseMacVendorLine(line));
  }
  table_.store(std::move(table));
  return 0;
}

std::string TMacVendors::MacVendorInfo(std::string_view mac) const {
  const auto table = table_.load();
  if (!table) return {};
  std::string key;
  for (char c : mac)
    if (c != ':') key.push_back(c);
  key = u_strings::ToUpper(key);
  if (key.size() < kPrefix) return {};
  const std::string_view prefix(key.data(), kPrefix);
  for (const auto& e : *table)
    if (e.Mac.size() == kPrefix && e.Mac == prefix) return e.Vendor;
  return {};
}
