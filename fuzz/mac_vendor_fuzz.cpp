// libFuzzer target for the MAC vendor file, downloaded from the suite's update server: its
// lines, and the whole file through the table's reading and a lookup.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "vantad/scan/mac_vendor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const TMacVendor v = ParseMacVendorLine(line);
    (void)v;
    pos = nl + 1;
  }
  static const std::string path = "/tmp/mac-vendor-fuzz-" + std::to_string(getpid()) + ".txt";
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    TMacVendors table;
    std::string err;
    if (table.Load(path, &err) == 0) (void)table.MacVendorInfo("00:00:0C:12:34:56");
    std::remove(path.c_str());
  }
  return 0;
}
