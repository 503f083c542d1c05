#include "qorlibs/seal/seal.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace qor::seal {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kKeyLen = 16;
constexpr size_t kMarkerLen = 7;
// EVP_CipherUpdate takes an int length; larger buffers are processed in chunks of this size
// (a multiple of the block size).
constexpr size_t kMaxChunk = size_t{1} << 30;

SealParams& Storage() {
  static SealParams params;
  return params;
}

bool Usable(const SealParams& p) {
  return p.key.size() == kKeyLen && p.marker.size() == kMarkerLen;
}

// The cipher is fetched from the provider once per process; each thread keeps one context
// per direction with its key already expanded, so a call costs only the block operations.
// Fetching and expanding per call was a tenth of the cost of sealing a discovery datagram.
const EVP_CIPHER* Aes128Ecb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  return cipher;
}

class ThreadCipher {
 public:
  ThreadCipher() = default;
  ThreadCipher(const ThreadCipher&) = delete;
  ThreadCipher& operator=(const ThreadCipher&) = delete;
  ~ThreadCipher() {
    for (Direction& d : dir_) EVP_CIPHER_CTX_free(d.ctx);
  }

  // The context for `encrypt` under `key`, ready for EVP_CipherUpdate; nullptr on failure.
  EVP_CIPHER_CTX* Get(bool encrypt, const unsigned char* key) {
    Direction& d = dir_[encrypt ? 1 : 0];
    if (d.ctx != nullptr && d.keyed && std::memcmp(d.key, key, kKeyLen) == 0) return d.ctx;
    const EVP_CIPHER* cipher = Aes128Ecb();
    if (cipher == nullptr) return nullptr;
    if (d.ctx == nullptr) d.ctx = EVP_CIPHER_CTX_new();
    if (d.ctx == nullptr) return nullptr;
    d.keyed = EVP_CipherInit_ex2(d.ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(d.ctx, 0) == 1;
    if (!d.keyed) return nullptr;
    std::memcpy(d.key, key, kKeyLen);
    return d.ctx;
  }

  // After a failed update the context may hold a partial state; it is keyed again next time.
  void Forget(bool encrypt) { dir_[encrypt ? 1 : 0].keyed = false; }

 private:
  struct Direction {
    EVP_CIPHER_CTX* ctx = nullptr;
    bool keyed = false;
    unsigned char key[kKeyLen] = {};
  };
  Direction dir_[2];
};

// AES-128-ECB over `len` bytes (a multiple of 16) of `buf`, in place, each block on its own.
// With no padding and whole blocks an update leaves nothing buffered, so the context can serve
// the next call as it is.
bool AesEcbInPlace(bool encrypt, const unsigned char* key, unsigned char* buf, size_t len) {
  thread_local ThreadCipher cipher;
  EVP_CIPHER_CTX* ctx = cipher.Get(encrypt, key);
  if (ctx == nullptr) return false;
  bool ok = true;
  for (size_t off = 0; ok && off < len;) {
    const size_t chunk = len - off < kMaxChunk ? len - off : kMaxChunk;
    int outl = 0;
    // OpenSSL allows the output to be exactly the input (in-place operation).
    ok = EVP_CipherUpdate(ctx, buf + off, &outl, buf + off, static_cast<int>(chunk)) == 1 &&
         static_cast<size_t>(outl) == chunk;
    off += chunk;
  }
  if (!ok) cipher.Forget(encrypt);
  return ok;
}

// Stored checksum: int32 sum (wrapping) from `seed` over the text bytes taken as signed 8-bit
// values, XOR `mask`. Unsigned arithmetic is used, which wraps exactly like int32 would; four
// independent partial sums keep the loop fast without relying on auto-vectorisation.
uint32_t StoredChecksum(const unsigned char* text, size_t len, const SealParams& p) {
  auto v = [](unsigned char c) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
  };
  uint32_t s0 = p.seed, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    s0 += v(text[i]);
    s1 += v(text[i + 1]);
    s2 += v(text[i + 2]);
    s3 += v(text[i + 3]);
  }
  for (; i < len; ++i) s0 += v(text[i]);
  return (s0 + s1 + s2 + s3) ^ p.mask;
}

// Byte -> its two uppercase hex digits.
constexpr std::array<std::array<char, 2>, 256> MakeHexPairs() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
  return t;
}
constexpr std::array<std::array<char, 2>, 256> kHexPair = MakeHexPairs();

// Decodes 16 hex characters into 8 bytes, high digit first, eight characters per 64-bit word.
// Per character: digit = ((c & 0x0F) + 9 * bit6(c)) & 0x0F, which gives 0-9 for '0'-'9', 10-15
// for 'A'-'F' and 'a'-'f', and 0 for a space; any other character gives some digit (meaningless;
// the marker/checksum checks refuse such input). The word trick assumes a little-endian host; a
// plain per-character loop is used otherwise.
[[maybe_unused]] void DecodeHex16(const unsigned char* hex, unsigned char* out) {
  constexpr uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0FULL;
  constexpr uint64_t kLowBits = 0x0101010101010101ULL;
  for (int half = 0; half < 2; ++half) {
    uint64_t x;
    std::memcpy(&x, hex + 8 * half, 8);
    if constexpr (std::endian::native == std::endian::little) {
      // Byte k of x is character k; v byte k = digit value of character k (no carries: <= 24).
      uint64_t v = ((x & kLowNibbles) + 9 * ((x >> 6) & kLowBits)) & kLowNibbles;
      // Byte 2j := digit(2j) << 4 | digit(2j+1), then gather the even bytes into 4 bytes.
      v = ((v << 4) | (v >> 8)) & 0x00FF00FF00FF00FFULL;
      v = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
      v = v | (v >> 16);
      const uint32_t w = static_cast<uint32_t>(v);
      std::memcpy(out + 4 * half, &w, 4);
    } else {
      for (int j = 0; j < 4; ++j) {
        auto digit = [](unsigned c) { return ((c & 0x0F) + 9 * ((c >> 6) & 1)) & 0x0F; };
        const unsigned char* h = hex + 8 * half + 2 * j;
        out[4 * half + j] = static_cast<unsigned char>((digit(h[0]) << 4) | digit(h[1]));
      }
    }
  }
}

// `n` bytes (a multiple of 16) as 2n uppercase hex digits. Sixteen bytes per step with SSE2
// where there is SSE2 (every x86-64): one table store per byte was most of a seal's time.
void EncodeHex(const unsigned char* in, size_t n, char* out) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
  const auto ascii = [&](__m128i d) {
    const __m128i over = _mm_cmpgt_epi8(d, nine);
    return _mm_add_epi8(_mm_add_epi8(d, zero), _mm_and_si128(over, letters));
  };
  for (size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = ascii(_mm_and_si128(_mm_srli_epi16(v, 4), low));
    const __m128i lo = ascii(_mm_and_si128(v, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
#else
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPair[in[i]].data(), 2);
#endif
}

// 2m hex characters into `m` bytes (a multiple of 16), by the digit rule of DecodeHex16; with
// SSE2, thirty-two characters per step.
void DecodeHex(const unsigned char* hex, size_t m, unsigned char* out) {
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i one = _mm_set1_epi8(1);
  const __m128i even = _mm_set1_epi16(0x00FF);
  const auto digits = [&](__m128i c) {
    const __m128i b6 = _mm_and_si128(_mm_srli_epi16(c, 6), one);
    const __m128i nine_b6 = _mm_add_epi8(_mm_slli_epi16(b6, 3), b6);
    return _mm_and_si128(_mm_add_epi8(_mm_and_si128(c, low), nine_b6), low);
  };
  // Each 16-bit lane holds the high digit in its low byte: byte = high << 4 | low.
  const auto pairs = [&](__m128i d) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(d, even), 4), _mm_srli_epi16(d, 8));
  };
  for (size_t i = 0; i < m; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(pairs(digits(a)), pairs(digits(b))));
  }
#else
  for (size_t i = 0; i < m; i += 8) DecodeHex16(hex + 2 * i, out + i);
#endif
}

unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

}  // namespace

void SetParams(const SealParams& p) {
  Storage() = p;
}

const SealParams& Params() {
  return Storage();
}

std::string ValidateParams(const SealParams& p) {
  std::string reason;
  if (p.key.size() != kKeyLen) {
    reason = "seal key must be exactly 16 characters (got " + std::to_string(p.key.size()) + ")";
  }
  if (p.marker.size() != kMarkerLen) {
    if (!reason.empty()) reason += "; ";
    reason +=
        "seal marker must be exactly 7 characters (got " + std::to_string(p.marker.size()) + ")";
  }
  return reason;
}

int Seal(std::string_view text, const SealParams& p, std::string& out) {
  out.clear();
  const size_t zero = text.find('\0');
  const size_t count = zero == std::string_view::npos ? text.size() : zero;
  if (count == 0 || !Usable(p) || count > out.max_size() / 4) return kRefused;

  const size_t n = kBlock * ((count + kBlock - 1) / kBlock + 1);
  // The blocks are built and encrypted in a buffer of the thread's own, then written out as
  // hex. Expanding in place inside `out` made every store land on bytes the loop was about to
  // read, which stalled it for most of the call.
  thread_local std::vector<unsigned char> scratch;
  if (scratch.size() < n) scratch.resize(n);
  unsigned char* const plain = scratch.data();
  std::memcpy(plain, text.data(), count);
  std::memset(plain + count, 0, n - count);
  unsigned char* const trailer = plain + n - kBlock;
  std::memcpy(trailer, p.marker.data(), kMarkerLen);  // byte 7 and bytes 12..15 stay zero
  const uint32_t sum = StoredChecksum(plain, count, p);
  trailer[8] = static_cast<unsigned char>(sum);
  trailer[9] = static_cast<unsigned char>(sum >> 8);
  trailer[10] = static_cast<unsigned char>(sum >> 16);
  trailer[11] = static_cast<unsigned char>(sum >> 24);

  if (!AesEcbInPlace(true, reinterpret_cast<const unsigned char*>(p.key.data()), plain, n))
    return kRefused;
  out.resize(2 * n);
  char* const hex = out.data();
  EncodeHex(plain, n, hex);
  return kOk;
}

int Open(std::string_view sealed, const SealParams& p, std::string& out) {
  out.clear();
  const size_t len = sealed.size();
  if (len < 2 * kBlock) return kTooShort;
  if (len == 2 * kBlock || len % (2 * kBlock) != 0 || !Usable(p)) return kRefused;

  const size_t m = len / 2;
  out.resize(m);
  unsigned char* const buf = Bytes(out);
  const unsigned char* const hex = reinterpret_cast<const unsigned char*>(sealed.data());
  DecodeHex(hex, m, buf);
  if (!AesEcbInPlace(false, reinterpret_cast<const unsigned char*>(p.key.data()), buf, m)) {
    out.clear();
    return kRefused;
  }

  const unsigned char* const trailer = buf + m - kBlock;
  if (std::memcmp(trailer, p.marker.data(), kMarkerLen) != 0 || trailer[kMarkerLen] != 0) {
    out.clear();
    return kRefused;
  }
  const size_t body = m - kBlock;
  const void* z = std::memchr(buf, 0, body);
  const size_t count =
      z == nullptr ? body : static_cast<size_t>(static_cast<const unsigned char*>(z) - buf);
  const uint32_t sum = StoredChecksum(buf, count, p);
  if (trailer[8] != static_cast<unsigned char>(sum) ||
      trailer[9] != static_cast<unsigned char>(sum >> 8) ||
      trailer[10] != static_cast<unsigned char>(sum >> 16) ||
      trailer[11] != static_cast<unsigned char>(sum >> 24)) {
    out.clear();
    return kRefused;
  }
  out.resize(count);
  return kOk;
}

bool EncryptBlockForTest(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  std::memmove(out, in, kBlock);
  return AesEcbInPlace(true, key, out, kBlock);
}

}  // namespace qor::seal

namespace {

// Newly malloc'ed zero-terminated copy of `s`, or nullptr when out of memory.
char* MallocCopy(const std::string& s) {
  char* r = static_cast<char*>(std::malloc(s.size() + 1));
  if (r == nullptr) return nullptr;
  std::memcpy(r, s.data(), s.size());
  r[s.size()] = '\0';
  return r;
}

}  // namespace

char* u_String_EnCrypt(const char* text) {
  if (text == nullptr || text[0] == '\0') return nullptr;
  try {
    std::string out;
    if (qor::seal::Seal(text, qor::seal::Params(), out) != qor::seal::kOk) return nullptr;
    return MallocCopy(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

char* u_String_DeCrypt(const char* sealed) {
  if (sealed == nullptr) return nullptr;
  try {
    std::string out;
    if (qor::seal::Open(sealed, qor::seal::Params(), out) != qor::seal::kOk) return nullptr;
    return MallocCopy(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string C_Encrypt_String(std::string_view text) {
  std::string out;
  qor::seal::Seal(text, qor::seal::Params(), out);  // out stays empty on refusal
  return out;
}

std::string C_DeCrypt_String(std::string_view sealed) {
  std::string out;
  qor::seal::Open(sealed, qor::seal::Params(), out);  // out stays empty on failure
  return out;
}
