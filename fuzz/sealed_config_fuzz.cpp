// libFuzzer target for the sealed configuration file another program of the suite writes: the
// agent opens the seal and reads the record strictly. The first byte chooses whether the rest
// is taken as the file's bytes or sealed first, to reach the record reading too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "vantad/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string file = data[0] & 1 ? C_Encrypt_String(rest) : std::string(rest);
  const std::string text = C_DeCrypt_String(file);
  TVantadConfig cfg;
  (void)qjson::ReadStrict(text, cfg);
  return 0;
}
