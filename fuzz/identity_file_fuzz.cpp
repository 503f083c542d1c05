// libFuzzer target for the identity file: written by the suite's licence program, read at
// every start, and possibly damaged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/ini.h"
#include "qorlibs/license.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qor::ini::Options opt;
  opt.interpolate = true;  // as the agent reads it
  std::string err;
  const auto file = qor::ini::File::Parse(text, opt, &err);
  if (!file) return 0;
  const TQORLicense l = LicFromIni(*file);
  (void)l;
  return 0;
}
