// The MAC vendor table: the maker of a network card by the first three bytes of its MAC
// address, from the file "mac-vendor.txt" (six hex digits, then the name, one per line). The
// table is built completely, then published in one step: a lookup sees no table or all of it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TMacVendor {
  std::string Mac;  // the prefix as read: upper case, trimmed
  std::string Vendor;
};

class TMacVendors {
 public:
  // Reads the file and publishes its entries: 0 when read, 1 when it cannot be opened (with
  // the error in *err). A line longer than 64 KiB ends the reading there.
  int Load(const std::string& path, std::string* err);
  bool Loaded() const { return table_.load() != nullptr; }
  // The vendor of the first entry whose six-character prefix starts the MAC with its colons
  // removed, upper-cased; empty text when none or before the table is loaded.
  std::string MacVendorInfo(std::string_view mac) const;

 private:
  std::atomic<std::shared_ptr<const std::vector<TMacVendor>>> table_;
};

// One entry of a line of the file (its line feed and carriage return removed).
TMacVendor ParseMacVendorLine(std::string_view line);
