// The vendor table is not loaded yet: every prefix is unknown.
#include "vantad/scan/mac_vendor.h"

std::string MacVendorInfo(std::string_view) {
  return {};
}
