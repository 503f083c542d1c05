#include "qorlibs/seal/seal.h"

#include <openssl/evp.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <tmmintrin.h>
#define QOR_SEAL_SSSE3 1
#endif
#endif

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The checksum: an int32 sum (wrapping) from `seed` over the text bytes taken as signed 8-bit
// values; the stored value is that sum XOR `mask`. Unsigned arithmetic is used, which wraps exactly
// like int32 would. With SSE2 each byte is biased by 128 (XOR 0x80 makes it unsigned) and sixteen
// of them are summed at once by PSADBW; the bias is taken off at the end. Widening every byte to
// 32 bits, which is what the compiler made of the plain loop, was a tenth of the time. The sum is
// taken in the same pass that copies the text (sealing) or looks for its end (opening).
uint32_t SignedByte(unsigned char c) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
}

#if defined(__SSE2__)
class ByteSum {
 public:
  void Add(__m128i v) {
    acc_ = _mm_add_epi64(acc_, _mm_sad_epu8(_mm_xor_si128(v, Bias()), Zero()));
  }
  // The signed sum of the `blocks` 16-byte blocks added.
  uint32_t Total(size_t blocks) const {
    alignas(16) uint64_t halves[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(halves), acc_);
    return static_cast<uint32_t>(halves[0] + halves[1] - 128 * 16 * static_cast<uint64_t>(blocks));
  }

 private:
  static __m128i Bias() { return _mm_set1_epi8(static_cast<char>(0x80)); }
  static __m128i Zero() { return _mm_setzero_si128(); }
  __m128i acc_ = _mm_setzero_si128();
};
#endif

// The bytes of `src` (`len` of them) before its first zero byte: returns their count and puts
// their signed sum in `sum`; with `kCopy`, copies them to `dst` (room for `len` bytes, not
// overlapping `src`; bytes after the count may be written too).
template <bool kCopy>
size_t TextSum(const unsigned char* src, size_t len, unsigned char* dst, uint32_t& sum) {
  sum = 0;
  size_t i = 0;
#if defined(__SSE2__)
  ByteSum s0, s1;
  for (; i + 32 <= len; i += 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 16));
    const __m128i zeros = _mm_cmpeq_epi8(_mm_min_epu8(a, b), _mm_setzero_si128());
    if (_mm_movemask_epi8(zeros) != 0) break;
    if constexpr (kCopy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), a);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 16), b);
    }
    s0.Add(a);
    s1.Add(b);
  }
  sum = s0.Total(i / 32) + s1.Total(i / 32);
#endif
  for (; i < len && src[i] != 0; ++i) {
    if constexpr (kCopy) dst[i] = src[i];
    sum += SignedByte(src[i]);
  }
  return i;
}

// Byte -> its two uppercase hex digits.
constexpr std::array<std::array<char, 2>, 256> MakeHexPairs() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> t{};
  for (size_t b = 0; b < 256; ++b) t[b] = {kDigits[b >> 4], kDigits[b & 0x0F]};
  return t;
}
constexpr std::array<std::array<char, 2>, 256> kHexPair = MakeHexPairs();

// The digit value of a character when opening: ((c & 0x0F) + 9 * bit6(c)) & 0x0F, which gives 0-9
// for '0'-'9', 10-15 for 'A'-'F' and 'a'-'f', and 0 for a space. Any other character gives some
// digit (meaningless; the marker/checksum checks refuse such input), but the same one on every
// path below, so a string opens or fails alike whatever the CPU.
constexpr unsigned HexDigit(unsigned c) {
  return ((c & 0x0F) + 9 * ((c >> 6) & 1)) & 0x0F;
}

// `n` bytes as 2n uppercase hex digits, one table look-up per byte.
void EncodeHexPlain(const unsigned char* in, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHexPair[in[i]].data(), 2);
}

// 2m hex characters into `m` bytes, high digit first.
void DecodeHexPlain(const unsigned char* hex, size_t m, unsigned char* out) {
  for (size_t i = 0; i < m; ++i) {
    out[i] = static_cast<unsigned char>((HexDigit(hex[2 * i]) << 4) | HexDigit(hex[2 * i + 1]));
  }
}

#if defined(__SSE2__)
// The same conversions sixteen bytes (thirty-two characters) a step, for `n`/`m` a multiple of 16.
// One table store per byte was most of a seal's time.
void EncodeHexSse2(const unsigned char* in, size_t n, char* out) {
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
}

// HexDigit for the sixteen characters of `c`. Bit 6 of each byte becomes its 9 by one multiply
// per 16-bit lane: (c & 0x4040) * 0x2400 >> 16 is bit 6 >> 6 plus bit 6 >> 3 in each byte.
inline __m128i HexDigitsSse2(__m128i c) {
  const __m128i nine =
      _mm_mulhi_epu16(_mm_and_si128(c, _mm_set1_epi8(0x40)), _mm_set1_epi16(0x2400));
  return _mm_and_si128(_mm_add_epi8(c, nine), _mm_set1_epi8(0x0F));
}

void DecodeHexSse2(const unsigned char* hex, size_t m, unsigned char* out) {
  const __m128i even = _mm_set1_epi16(0x00FF);
  // Each 16-bit lane holds the high digit in its low byte: byte = high << 4 | low.
  const auto pairs = [&](__m128i d) {
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(d, even), 4), _mm_srli_epi16(d, 8));
  };
  for (size_t i = 0; i < m; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(pairs(HexDigitsSse2(a)), pairs(HexDigitsSse2(b))));
  }
}
#endif

#if defined(QOR_SEAL_SSSE3)
// With SSSE3 (checked at run time: not every x86-64 has it) a byte shuffle looks the digits up,
// and PMADDUBSW joins two digits into a byte in one step. The same code is built a second time
// for CPUs with AVX, whose three-operand forms save the register copies the SSE forms need.
#define QOR_SEAL_BODY __attribute__((target("ssse3"), always_inline)) inline

QOR_SEAL_BODY void EncodeHexShuffle(const unsigned char* in, size_t n, char* out) {
  const __m128i digits =
      _mm_setr_epi8('0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F');
  const __m128i low = _mm_set1_epi8(0x0F);
  for (size_t i = 0; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_shuffle_epi8(digits, _mm_and_si128(_mm_srli_epi16(v, 4), low));
    const __m128i lo = _mm_shuffle_epi8(digits, _mm_and_si128(v, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(hi, lo));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(hi, lo));
  }
}

QOR_SEAL_BODY void DecodeHexMadd(const unsigned char* hex, size_t m, unsigned char* out) {
  const __m128i weights = _mm_set1_epi16(0x0110);  // 16 x the first digit + the second
  for (size_t i = 0; i < m; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hex + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm_maddubs_epi16(HexDigitsSse2(a), weights),
                                      _mm_maddubs_epi16(HexDigitsSse2(b), weights)));
  }
}

__attribute__((target("ssse3"))) void EncodeHexSsse3(const unsigned char* in, size_t n, char* out) {
  EncodeHexShuffle(in, n, out);
}
__attribute__((target("ssse3"))) void DecodeHexSsse3(const unsigned char* hex, size_t m,
                                                     unsigned char* out) {
  DecodeHexMadd(hex, m, out);
}
__attribute__((target("avx"))) void EncodeHexAvx(const unsigned char* in, size_t n, char* out) {
  EncodeHexShuffle(in, n, out);
}
__attribute__((target("avx"))) void DecodeHexAvx(const unsigned char* hex, size_t m,
                                                 unsigned char* out) {
  DecodeHexMadd(hex, m, out);
}
#undef QOR_SEAL_BODY
#endif

bool HexPathAvailable(HexPath path) {
  switch (path) {
    case HexPath::kPlain:
      return true;
    case HexPath::kSse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case HexPath::kSsse3:
#if defined(QOR_SEAL_SSSE3)
      __builtin_cpu_init();
      return __builtin_cpu_supports("ssse3");
#else
      return false;
#endif
    case HexPath::kAvx:
#if defined(QOR_SEAL_SSSE3)
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx");
#else
      return false;
#endif
    case HexPath::kBest:
      return true;
  }
  return false;
}

HexPath BestHexPath() {
  for (HexPath p : {HexPath::kAvx, HexPath::kSsse3, HexPath::kSse2}) {
    if (HexPathAvailable(p)) return p;
  }
  return HexPath::kPlain;
}

std::atomic<HexPath>& CurrentHexPath() {
  static std::atomic<HexPath> path{BestHexPath()};
  return path;
}

// `n` bytes (a multiple of 16) as 2n uppercase hex digits.
void EncodeHex(const unsigned char* in, size_t n, char* out) {
  switch (CurrentHexPath().load(std::memory_order_relaxed)) {
#if defined(QOR_SEAL_SSSE3)
    case HexPath::kAvx:
      return EncodeHexAvx(in, n, out);
    case HexPath::kSsse3:
      return EncodeHexSsse3(in, n, out);
#endif
#if defined(__SSE2__)
    case HexPath::kSse2:
      return EncodeHexSse2(in, n, out);
#endif
    default:
      return EncodeHexPlain(in, n, out);
  }
}

// 2m hex characters into `m` bytes (a multiple of 16).
void DecodeHex(const unsigned char* hex, size_t m, unsigned char* out) {
  switch (CurrentHexPath().load(std::memory_order_relaxed)) {
#if defined(QOR_SEAL_SSSE3)
    case HexPath::kAvx:
      return DecodeHexAvx(hex, m, out);
    case HexPath::kSsse3:
      return DecodeHexSsse3(hex, m, out);
#endif
#if defined(__SSE2__)
    case HexPath::kSse2:
      return DecodeHexSse2(hex, m, out);
#endif
    default:
      return DecodeHexPlain(hex, m, out);
  }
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

namespace {

// A buffer of the thread's own for the intermediate bytes, so that a call allocates nothing but
// its result. Above 256 KiB a call gets a buffer of its own, so one large text does not stay
// allocated for the thread's life.
constexpr size_t kScratchKept = size_t{256} << 10;

class Scratch {
 public:
  explicit Scratch(size_t n) {
    if (n > kScratchKept) {
      own_.reset(new unsigned char[n]);
      data_ = own_.get();
      return;
    }
    thread_local std::vector<unsigned char> kept;
    if (kept.size() < n) kept.resize(n);
    data_ = kept.data();
  }
  unsigned char* data() const { return data_; }

 private:
  std::unique_ptr<unsigned char[]> own_;
  unsigned char* data_ = nullptr;
};

void PutChecksum(unsigned char* trailer, uint32_t stored) {
  trailer[8] = static_cast<unsigned char>(stored);
  trailer[9] = static_cast<unsigned char>(stored >> 8);
  trailer[10] = static_cast<unsigned char>(stored >> 16);
  trailer[11] = static_cast<unsigned char>(stored >> 24);
}

}  // namespace

int Seal(std::string_view text, const SealParams& p, std::string& out) {
  out.clear();
  if (text.empty() || !Usable(p) || text.size() > out.max_size() / 4) return kRefused;

  // The blocks are built and encrypted in the scratch buffer and written there as hex, then copied
  // into the result once. Expanding in place inside `out` made every store land on bytes the loop
  // was about to read. The text's end is found in the pass that copies it, so the buffer is sized
  // for the whole input; a long input is cut at its first zero byte first, so that a short text
  // in a large buffer does not size it.
  if (text.size() > kScratchKept / 4) text = text.substr(0, text.find('\0'));
  const auto blocks_for = [](size_t count) { return kBlock * ((count + kBlock - 1) / kBlock + 1); };
  Scratch scratch(3 * blocks_for(text.size()));
  unsigned char* const plain = scratch.data();
  uint32_t sum = 0;
  const size_t count =
      TextSum<true>(reinterpret_cast<const unsigned char*>(text.data()), text.size(), plain, sum);
  if (count == 0) return kRefused;
  const size_t n = blocks_for(count);
  std::memset(plain + count, 0, n - count);
  unsigned char* const trailer = plain + n - kBlock;
  std::memcpy(trailer, p.marker.data(), kMarkerLen);  // byte 7 and bytes 12..15 stay zero
  PutChecksum(trailer, (p.seed + sum) ^ p.mask);

  if (!AesEcbInPlace(true, reinterpret_cast<const unsigned char*>(p.key.data()), plain, n))
    return kRefused;
  char* const hex = reinterpret_cast<char*>(plain + n);
  EncodeHex(plain, n, hex);
  out.assign(hex, 2 * n);
  return kOk;
}

int Open(std::string_view sealed, const SealParams& p, std::string& out) {
  out.clear();
  const size_t len = sealed.size();
  if (len < 2 * kBlock) return kTooShort;
  if (len == 2 * kBlock || len % (2 * kBlock) != 0 || !Usable(p)) return kRefused;

  // Decoded and decrypted in the scratch buffer; only an opened text is copied out.
  const size_t m = len / 2;
  Scratch scratch(m);
  unsigned char* const buf = scratch.data();
  DecodeHex(reinterpret_cast<const unsigned char*>(sealed.data()), m, buf);
  if (!AesEcbInPlace(false, reinterpret_cast<const unsigned char*>(p.key.data()), buf, m))
    return kRefused;

  const unsigned char* const trailer = buf + m - kBlock;
  if (std::memcmp(trailer, p.marker.data(), kMarkerLen) != 0 || trailer[kMarkerLen] != 0)
    return kRefused;
  uint32_t sum = 0;
  const size_t count = TextSum<false>(buf, m - kBlock, nullptr, sum);
  unsigned char expect[kBlock];
  PutChecksum(expect, (p.seed + sum) ^ p.mask);
  if (std::memcmp(trailer + 8, expect + 8, 4) != 0) return kRefused;
  out.assign(reinterpret_cast<const char*>(buf), count);
  return kOk;
}

bool EncryptBlockForTest(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
  std::memmove(out, in, kBlock);
  return AesEcbInPlace(true, key, out, kBlock);
}

bool SelectHexPathForTest(HexPath path) {
  if (!HexPathAvailable(path)) return false;
  CurrentHexPath().store(path == HexPath::kBest ? BestHexPath() : path);
  return true;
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
