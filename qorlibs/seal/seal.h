// Sealed strings: short texts encrypted with AES-128-ECB under one fixed key, followed by a
// trailer block (marker + checksum) that proves after decryption that the text was sealed under
// that key and not altered, written as uppercase hexadecimal.
//
// Sealed block sequence (before hex) for a text of `count` bytes (count >= 1):
//   n = 16 * (ceil(count / 16) + 1)
//   bytes 0..count-1    the text
//   bytes count..n-17   zero bytes (none when count is a multiple of 16)
//   bytes n-16..n-1     trailer: [0..6] marker, [7] 0, [8..11] checksum LSB first, [12..15] 0
// Checksum: int32 sum starting at `seed`, adding each text byte as a signed 8-bit value, wrapping;
// the stored value is sum ^ mask.
// Every 16-byte block is AES-128 encrypted on its own (ECB, no IV, no padding), then every byte is
// written as two uppercase hex digits. The same text always gives the same sealed string.
//
// All routines keep no state between calls (each thread keeps only its cipher contexts and a
// buffer for the intermediate bytes) and are safe on any number of threads at once, provided
// SetParams() is only called at start-up before other threads run.
#ifndef QORLIBS_SEAL_SEAL_H_
#define QORLIBS_SEAL_SEAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace qor::seal {

struct SealParams {
  std::string key = "K7Q2M9X4T1B8W5Z3";  // exactly 16 chars; the character codes are the key bytes
  std::string marker = "VNTSEAL";        // exactly 7 chars
  uint16_t seed = 0x5A3C;
  uint16_t mask = 0x3CA5;
};

// Status codes of Seal() / Open().
inline constexpr int kOk = 0;
inline constexpr int kTooShort = 1;  // Open: input shorter than 32 characters
inline constexpr int kRefused = 7;   // not a sealed string under the params / cannot seal

// Process-wide parameters, set once at start before other threads run; defaults as above.
void SetParams(const SealParams& p);
const SealParams& Params();

// Checks a params set: key exactly 16 chars, marker exactly 7 chars. Returns empty text when fine,
// else a human-readable reason (the caller prints it and exits 1).
std::string ValidateParams(const SealParams& p);

// Seals the bytes of `text` before its first zero byte. Returns kOk with the uppercase hex sealed
// string in `out`, or kRefused (out cleared) when that part is empty or `p` is not valid.
int Seal(std::string_view text, const SealParams& p, std::string& out);

// Opens a sealed string. Returns kOk with the text in `out`; kTooShort when sealed.size() < 32;
// kRefused when the length is 32 or not a multiple of 32, the trailer marker or checksum does not
// match, or `p` is not valid. On failure `out` is cleared.
// Hex digits of either case are accepted and a space counts as the digit 0.
int Open(std::string_view sealed, const SealParams& p, std::string& out);

// Encrypts one 16-byte block with AES-128 (FIPS-197) under `key`. For tests of the block operation.
bool EncryptBlockForTest(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// The hex conversions in use: the best this CPU runs (the SSSE3 code built for AVX where the CPU
// has AVX, else SSSE3, else SSE2 on x86, else one byte at a time), or one picked by a test to
// compare each against the plain one. Returns false, changing nothing, when the build or the CPU
// lacks `path`. Only while no other thread seals or opens.
enum class HexPath { kBest, kPlain, kSse2, kSsse3, kAvx };
bool SelectHexPathForTest(HexPath path);

}  // namespace qor::seal

// Low-level routines (use Params()): zero-terminated byte text in, newly malloc'ed
// zero-terminated text out, caller free()s; nullptr = no result.
char* u_String_EnCrypt(const char* text);    // nullptr when text is null or empty
char* u_String_DeCrypt(const char* sealed);  // nullptr when not a sealed string under the key

// Text-level routines (use Params()).
// Only the bytes before the first zero byte take part; empty text when that part is empty.
std::string C_Encrypt_String(std::string_view text);
// Empty text on any failure.
std::string C_DeCrypt_String(std::string_view sealed);

#endif  // QORLIBS_SEAL_SEAL_H_
