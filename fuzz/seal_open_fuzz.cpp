// libFuzzer target for the sealed-string module.
//
// Opens arbitrary input with C_DeCrypt_String; when it opens, sealing the text again and opening
// that must give the same text. Also seals the input itself (its bytes before the first zero byte)
// and checks that it opens back to exactly those bytes, also when written with lowercase letters or
// with spaces for '0' digits. Touches no network or files.
//
// Build: clang++ -std=c++20 -fsanitize=fuzzer,address -I/work/main fuzz/seal_open_fuzz.cpp \
//          qorlibs/seal/seal.cpp -lcrypto
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/seal/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // 1. Open arbitrary input.
  const std::string text = C_DeCrypt_String(input);
  if (!text.empty()) {
    if (text.find('\0') != std::string::npos) std::abort();
    const std::string resealed = C_Encrypt_String(text);
    if (resealed.empty() || C_DeCrypt_String(resealed) != text) std::abort();
  }

  // 2. Seal arbitrary input (the part before its first zero byte) and open it again.
  const std::string_view prefix = input.substr(0, input.find('\0'));
  const std::string sealed = C_Encrypt_String(input);
  if (prefix.empty() != sealed.empty()) std::abort();
  if (!sealed.empty()) {
    if (sealed.size() % 32 != 0 || sealed.size() < 64) std::abort();
    if (C_DeCrypt_String(sealed) != prefix) std::abort();
    // Every accepted spelling of the same digits opens too: lowercase letters, space for '0'.
    std::string lower = sealed, spaced = sealed;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    for (char& c : spaced) {
      if (c == '0') c = ' ';
    }
    if (C_DeCrypt_String(lower) != prefix || C_DeCrypt_String(spaced) != prefix) std::abort();
  }
  return 0;
}
