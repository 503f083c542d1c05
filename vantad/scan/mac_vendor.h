// The vendor name of a MAC address, by its first three bytes. The table is loaded in the
// background once the server role runs; until then, and for prefixes it does not hold, the
// answer is empty text.
#pragma once

#include <string>
#include <string_view>

std::string MacVendorInfo(std::string_view mac);
