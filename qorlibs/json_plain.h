// Which bytes of a text the JSON writer copies as they are, told sixteen at a time.
//
// A text's byte is written unchanged when it is printable ASCII other than the quote, the
// backslash and <, > and &. Every other byte (a control byte, one of those five, or any byte of
// 0x80 and above, which has to be checked as UTF-8) stops the copy and goes through the escaper.
// Most of the agent's texts (addresses, names, versions) have no such byte at all, so finding
// that out fast is most of the cost of writing them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qjson::detail {

constexpr bool IsPlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

#if defined(__SSE2__)

// One bit per byte of `v` that is not plain.
[[gnu::always_inline]] inline unsigned NotPlainMask(__m128i v) {
  // Compared as signed, the bytes from 0x80 up are negative: one comparison finds them and the
  // control bytes together. OR-ing one bit folds the quote onto & and < onto >.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote_amp =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i lt_gt = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_or_si128(low, quote_amp), _mm_or_si128(lt_gt, backslash))));
}

// True when all `n` (at most 16) bytes at `s` are plain. Reads only those bytes: the register
// is filled from two overlapping loads, or padded with a plain byte.
[[gnu::always_inline]] inline bool ShortIsPlain(const char* s, size_t n) {
  constexpr int kPad = 0x61616161;  // "aaaa"
  __m128i v;
  if (n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    v = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    v = _mm_set_epi32(kPad, kPad, static_cast<int>(b), static_cast<int>(a));
  } else if (n > 0) {
    const auto b = [s](size_t i) {
      return static_cast<uint32_t>(static_cast<unsigned char>(s[i]));
    };
    const uint32_t a = b(0) | b(n / 2) << 8 | b(n - 1) << 16 | 0x61000000u;
    v = _mm_set_epi32(kPad, kPad, kPad, static_cast<int>(a));
  } else {
    return true;
  }
  return NotPlainMask(v) == 0;
}

#else

inline bool ShortIsPlain(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!IsPlainByte(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

#endif

}  // namespace qjson::detail
