/*
 * Tests the sealing and opening of text against a fixed layout: text up to its first zero byte,
 * zero fill to a 16-byte boundary, then a trailer block with marker and masked checksum, all under
 * AES-128-ECB and written as uppercase hex. Helpers on plain EVP build and take apart such strings
 * independently, so expected bytes do not come from the routines under test. The C_ routines use
 * process-wide params, which the fixtures reset around each test, while Seal and Open take theirs
 * as an argument. The last tests also switch the process-wide hex path and expect the same results
 * from each.
 */
#include "qorlibs/seal/seal.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::seal {
namespace {

// 15 bytes, so the text and one zero byte fill exactly one block; with the trailer that makes 32
// bytes, or 64 hex digits.
constexpr std::string_view kKnownText = "vantadport.json";
constexpr std::string_view kKnownSealed =
    "E196A534D97B3BCEE45369409DC5FC66BFB7DE973A57A7645B550B138C9E5F8D";
// Stands for input that was never sealed, and also serves as a text that spans three blocks.
constexpr std::string_view kJson = R"({"clienteid":1,"devid":2,"webserverport":9200})";

// ---- Independent helpers (plain EVP + hex, not using the module) ----

std::vector<uint8_t> AesEcb(bool encrypt, const std::string& key, std::vector<uint8_t> data) {
  // Runs whole blocks through one EVP_CipherUpdate call and needs no final call. The data length
  // must be a multiple of 16, and the key must hold at least 16 bytes because the cipher reads
  // that many from key.data().
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                              reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                              encrypt ? 1 : 0),
            1);
  // With padding left on, decryption would hold back the last block until a final call, and outl
  // would come out 16 bytes short.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(data.size());
  int outl = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &outl, data.data(), static_cast<int>(data.size())),
            1);
  EXPECT_EQ(static_cast<size_t>(outl), data.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Takes two digits per byte; the bound i + 1 < size leaves out a lone last digit instead of
  // reading past the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi throws when a pair does not start with a number, so this helper is meant for
    // well-formed hex and not for broken input.
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    // High nibble first: 0xC2 becomes "C2".
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

// Decrypts a sealed string with plain EVP under the default key.
std::vector<uint8_t> RawOpen(std::string_view sealed) {
  // Returns the padding and the trailer along with the text, which lets a test check bytes that
  // the module's own open routines do not hand out.
  return AesEcb(false, SealParams{}.key, FromHex(sealed));
}

// Builds a sealed string from an arbitrary plain block sequence (for crafted inputs).
std::string RawSeal(const std::vector<uint8_t>& plain) {
  // The plain bytes must already be whole blocks, trailer included; nothing is filled up or
  // checked here, so a test can seal a layout that Seal itself would not produce.
  return ToHex(AesEcb(true, SealParams{}.key, plain));
}

// Trailer block: marker, 0, checksum (LSB first), then `tail` in bytes 12..15.
std::vector<uint8_t> Trailer(uint32_t stored, uint8_t tail = 0) {
  // Starting from zeros leaves byte 7, the one after the seven marker characters, at the zero that
  // opening insists on.
  std::vector<uint8_t> t(16, 0);
  std::memcpy(t.data(), "VNTSEAL", 7);
  t[8] = stored & 0xFF;
  // The shifts fix the byte order whatever the host uses: 0x5CC2 is stored as C2 5C 00 00.
  t[9] = (stored >> 8) & 0xFF;
  t[10] = (stored >> 16) & 0xFF;
  t[11] = (stored >> 24) & 0xFF;
  for (int i = 12; i < 16; ++i) t[i] = tail;
  return t;
}

// For texts that must seal. A failure is recorded but does not stop the test, which then goes on
// with whatever the call left in out.
std::string SealOk(std::string_view text, const SealParams& p = SealParams{}) {
  std::string out;
  EXPECT_EQ(Seal(text, p, out), 0);
  return out;
}

// Restores the process-wide params after tests that change them.
class SealTest : public ::testing::Test {
 protected:
  // The params outlive a test, so they are reset before it as well as after it; a test that stops
  // early at an ASSERT still leaves the defaults for the next one.
  void SetUp() override { SetParams(SealParams{}); }
  void TearDown() override { SetParams(SealParams{}); }
};

// ---- AES block ----

TEST_F(SealTest, AesBlockFips197AppendixC1) {
  // The published example uses key bytes 00, 01 .. 0F and plain bytes 00, 11 .. FF; 15 * 0x11 is
  // 255, the largest value that still fits a byte.
  uint8_t key[16], in[16], out[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<uint8_t>(i);
    in[i] = static_cast<uint8_t>(i * 0x11);
  }
  const uint8_t expect[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                              0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  // Checks the bare block cipher, so a failure here points at AES and not at the layout, the
  // checksum or the hex conversion.
  ASSERT_TRUE(EncryptBlockForTest(key, in, out));
  EXPECT_EQ(0, std::memcmp(out, expect, 16));
}

// ---- Format ----

TEST_F(SealTest, KnownAnswer) {
  // The same pair goes through the routines that read the process-wide params and through those
  // given explicit ones; with default params both must agree.
  EXPECT_EQ(C_Encrypt_String(kKnownText), kKnownSealed);
  EXPECT_EQ(C_DeCrypt_String(kKnownSealed), kKnownText);
  std::string out;
  EXPECT_EQ(Seal(kKnownText, SealParams{}, out), 0);
  EXPECT_EQ(out, kKnownSealed);
  EXPECT_EQ(Open(kKnownSealed, SealParams{}, out), 0);
  EXPECT_EQ(out, kKnownText);
}

TEST_F(SealTest, KnownAnswerBlockLayout) {
  // Looks under the encryption: bytes 0..15 are the text block and bytes 16..31 the trailer.
  const std::vector<uint8_t> plain = RawOpen(kKnownSealed);
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 15), kKnownText);
  EXPECT_EQ(plain[15], 0);
  EXPECT_EQ(std::string(plain.begin() + 16, plain.begin() + 23), "VNTSEAL");
  EXPECT_EQ(plain[23], 0);
  // "vantadport.json" is ASCII: sum = 0x5A3C + 1579 = 0x5A3C + 0x062B = 0x6067; ^ 0x3CA5 = 0x5CC2.
  EXPECT_EQ(plain[24], 0xC2);
  // The checksum takes four bytes with the lowest first, so 0x5CC2 has C2 at 24, 5C at 25 and
  // zeros above.
  EXPECT_EQ(plain[25], 0x5C);
  EXPECT_EQ(plain[26], 0x00);
  EXPECT_EQ(plain[27], 0x00);
  for (int i = 28; i < 32; ++i) EXPECT_EQ(plain[i], 0) << i;
}

TEST_F(SealTest, EmptyText) {
  EXPECT_EQ(C_Encrypt_String(""), "");
  EXPECT_EQ(C_DeCrypt_String(""), "");
  // The explicit length 4 keeps the leading zero byte in the view. The text ends at that byte, so
  // it counts as empty although more bytes follow.
  EXPECT_EQ(C_Encrypt_String(std::string_view("\0abc", 4)), "");
  // The preset "junk" shows that a refused call clears out instead of leaving an old value in it.
  // Sealing nothing gives status 7, while opening nothing counts as too short and gives 1.
  std::string out = "junk";
  EXPECT_EQ(Seal("", SealParams{}, out), 7);
  EXPECT_TRUE(out.empty());
  out = "junk";
  EXPECT_EQ(Open("", SealParams{}, out), 1);
  EXPECT_TRUE(out.empty());
}

// The sealed length is 2 * (text rounded up to 16, plus 16 for the trailer). For 17 bytes that is
// 2 * (32 + 16) = 96, and for 2048 it is 2 * 2064 = 4128. A text of exactly 16 bytes gets no extra
// fill block and stays at 64.
struct LengthCase {
  size_t text_len;
  size_t sealed_len;
};

class SealLengthTest : public SealTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(SealLengthTest, SizeAndRoundTrip) {
  std::string text;
  // Letters only, so no zero byte cuts the text short of the length asked for.
  for (size_t i = 0; i < GetParam().text_len; ++i) text += static_cast<char>('a' + i % 26);
  const std::string sealed = C_Encrypt_String(text);
  EXPECT_EQ(sealed.size(), GetParam().sealed_len);
  EXPECT_EQ(sealed.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(C_DeCrypt_String(sealed), text);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SealLengthTest,
                         ::testing::Values(LengthCase{1, 64}, LengthCase{8, 64}, LengthCase{15, 64},
                                           LengthCase{16, 64}, LengthCase{17, 96},
                                           LengthCase{31, 96}, LengthCase{32, 96},
                                           LengthCase{33, 128}, LengthCase{2048, 4128}));

TEST_F(SealTest, Deterministic) {
  const std::string a = C_Encrypt_String("some text to seal, twice");
  EXPECT_EQ(a, C_Encrypt_String("some text to seal, twice"));
  // The texts differ only in their 24th character. The first block therefore encrypts alike, and
  // the difference has to show in the second block and in the trailer's checksum.
  EXPECT_NE(a, C_Encrypt_String("some text to seal, twicE"));
}

TEST_F(SealTest, PaddingZerosBetweenTextAndTrailer) {
  const std::vector<uint8_t> plain = RawOpen(C_Encrypt_String("abcdefghijklmnopq"));  // 17 bytes
  ASSERT_EQ(plain.size(), 48u);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 17), "abcdefghijklmnopq");
  // 17 bytes need two blocks, which leaves 15 bytes of fill; the trailer then starts on the next
  // block boundary at 32.
  for (int i = 17; i < 32; ++i) EXPECT_EQ(plain[i], 0) << i;
  EXPECT_EQ(std::string(plain.begin() + 32, plain.begin() + 39), "VNTSEAL");
}

// ---- Opening: lengths and statuses ----

struct StatusCase {
  // Fewer than 32 characters, less than one block in hex, give status 1. From 32 on, a string that
  // does not open gives 7.
  size_t len;
  int status;
};

class OpenLengthTest : public SealTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(OpenLengthTest, Status) {
  // Prefixes / extensions of a valid sealed string and plain digit runs. (Not the sealed string
  // twice: that opens, see ConcatenatedSealedStringOpens.)
  const std::string base = std::string(kKnownSealed) + std::string(64, 'F');
  // Up to 63 characters this is a cut sealed string, and from 65 on a sealed string with F digits
  // after it. Length 64 is not in the list because it would be the valid string itself.
  const std::string prefix = base.substr(0, GetParam().len);
  std::string out = "junk";
  EXPECT_EQ(Open(prefix, SealParams{}, out), GetParam().status) << prefix;
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(C_DeCrypt_String(prefix), "");
  const std::string zeros(GetParam().len, '0');
  EXPECT_EQ(Open(zeros, SealParams{}, out), GetParam().status);
  EXPECT_TRUE(out.empty());
}

INSTANTIATE_TEST_SUITE_P(Lengths, OpenLengthTest,
                         ::testing::Values(StatusCase{0, 1}, StatusCase{1, 1}, StatusCase{31, 1},
                                           StatusCase{32, 7}, StatusCase{33, 7}, StatusCase{63, 7},
                                           StatusCase{65, 7}, StatusCase{95, 7}, StatusCase{96, 7},
                                           StatusCase{128, 7}));

TEST_F(SealTest, ExtraCharacterRefused) {
  // Both strings have 65 characters and so no whole number of bytes. The added space is refused
  // too, although a space in place of a zero digit is accepted.
  EXPECT_EQ(C_DeCrypt_String(std::string(kKnownSealed) + "0"), "");
  EXPECT_EQ(C_DeCrypt_String(std::string(kKnownSealed) + " "), "");
}

TEST_F(SealTest, LowercaseAndMixedCaseHexOpen) {
  std::string lower(kKnownSealed), mixed(kKnownSealed);
  for (size_t i = 0; i < lower.size(); ++i) {
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    // Only odd positions change, so each byte keeps an uppercase high digit next to a lowercase
    // low one, as in "e" after "C" in "Ce".
    if (i % 2) mixed[i] = lower[i];
  }
  EXPECT_EQ(C_DeCrypt_String(lower), kKnownText);
  EXPECT_EQ(C_DeCrypt_String(mixed), kKnownText);
}

// A changed digit garbles its whole 16-byte block on decryption. In a text block the checksum then
// no longer fits, and in the trailer the marker is lost.
TEST_F(SealTest, AnyChangedHexDigitRefused) {
  for (std::string_view text : {kKnownText, std::string_view("ação"), kJson}) {
    const std::string sealed = C_Encrypt_String(text);
    ASSERT_EQ(C_DeCrypt_String(sealed), text);
    for (size_t i = 0; i < sealed.size(); ++i) {
      std::string bad = sealed;
      // Turns the digit into its value and takes the next one, with F wrapping to 0, so the new
      // digit is a valid one that differs from the old. This relies on sealed strings being
      // uppercase.
      const int v = bad[i] <= '9' ? bad[i] - '0' : bad[i] - 'A' + 10;
      bad[i] = "0123456789ABCDEF"[(v + 1) % 16];
      std::string out;
      EXPECT_EQ(Open(bad, SealParams{}, out), 7) << "text " << text << " position " << i;
      EXPECT_TRUE(out.empty());
    }
  }
}

TEST_F(SealTest, NonHexCharactersRefused) {
  std::string bad(kKnownSealed);
  bad[3] = 'G';
  EXPECT_EQ(C_DeCrypt_String(bad), "");
  bad = kKnownSealed;
  // The string keeps its length of 64, so the zero byte is judged as a character in the middle and
  // not as the end of the input.
  bad[40] = '\0';
  EXPECT_EQ(C_DeCrypt_String(bad), "");
  EXPECT_EQ(C_DeCrypt_String(std::string(64, 'Z')), "");
}

TEST_F(SealTest, SpaceCountsAsZeroDigit) {
  const std::string sealed(kKnownSealed);
  int zeros = 0;
  for (size_t i = 0; i < sealed.size(); ++i) {
    if (sealed[i] != '0') continue;
    ++zeros;
    std::string spaced = sealed;
    spaced[i] = ' ';
    EXPECT_EQ(C_DeCrypt_String(spaced), kKnownText) << "position " << i;
  }
  // Keeps the loop above from passing without having tried a single space.
  ASSERT_GE(zeros, 2);
  // kKnownSealed has a '0' as a leading (high) digit of byte 26 ("0B") and as a low digit of
  // byte 11 ("40").
  EXPECT_EQ(sealed.substr(52, 2), "0B");
  EXPECT_EQ(sealed.substr(22, 2), "40");
  std::string lead = sealed;
  lead[52] = ' ';
  EXPECT_EQ(C_DeCrypt_String(lead), kKnownText);
  // Replaces the zero digits all at once, since a high and a low digit might be read differently
  // when more than one of them is a space.
  std::string all = sealed;
  for (char& c : all) {
    if (c == '0') c = ' ';
  }
  EXPECT_EQ(C_DeCrypt_String(all), kKnownText);
}

// ---- Params ----

TEST_F(SealTest, OtherKeyDoesNotOpen) {
  // The key is the only difference between the two sets, and the refusal is checked in both
  // directions.
  SealParams other;
  other.key = "0123456789ABCDEF";
  const std::string sealed = SealOk("secret", other);
  EXPECT_NE(sealed, C_Encrypt_String("secret"));
  std::string out;
  EXPECT_EQ(Open(sealed, SealParams{}, out), 7);
  EXPECT_EQ(C_DeCrypt_String(sealed), "");
  EXPECT_EQ(Open(sealed, other, out), 0);
  EXPECT_EQ(out, "secret");
  EXPECT_EQ(Open(kKnownSealed, other, out), 7);
}

TEST_F(SealTest, OtherMarkerSeedMaskDoNotOpen) {
  // Each set differs from the defaults in one value and keeps the key, so decryption still works
  // and only the marker or checksum comparison can refuse. Seed 0x5A3D gives 0x6068 ^ 0x3CA5 =
  // 0x5CCD, and mask 0x3CA4 gives 0x5CC3, where the string stores 0x5CC2.
  SealParams marker, seed, mask;
  marker.marker = "XNTSEAL";
  seed.seed = 0x5A3D;
  mask.mask = 0x3CA4;
  for (const SealParams& p : {marker, seed, mask}) {
    std::string out;
    EXPECT_EQ(Open(kKnownSealed, p, out), 7);
    const std::string sealed = SealOk(kKnownText, p);
    EXPECT_EQ(Open(sealed, p, out), 0);
    EXPECT_EQ(out, kKnownText);
    EXPECT_EQ(Open(sealed, SealParams{}, out), 7);
  }
}

TEST_F(SealTest, SetParamsAffectsGlobalRoutines) {
  SealParams p;
  p.key = "ABCDEFGHIJKLMNOP";
  // From here on the C_ routines use the new key, so a string sealed under the defaults must be
  // refused until the defaults are set again.
  SetParams(p);
  EXPECT_EQ(Params().key, "ABCDEFGHIJKLMNOP");
  const std::string sealed = C_Encrypt_String(kKnownText);
  EXPECT_NE(sealed, kKnownSealed);
  EXPECT_EQ(C_DeCrypt_String(sealed), kKnownText);
  EXPECT_EQ(C_DeCrypt_String(kKnownSealed), "");
  // The change back has to take full effect: anything kept from the other key would make the next
  // line fail.
  SetParams(SealParams{});
  EXPECT_EQ(C_DeCrypt_String(kKnownSealed), kKnownText);
}

TEST_F(SealTest, ValidateParams) {
  // An empty result means the params are usable; otherwise the string is not empty.
  EXPECT_EQ(ValidateParams(SealParams{}), "");
  SealParams p;
  p.key = "K7Q2M9X4T1B8W5Z";  // 15
  EXPECT_NE(ValidateParams(p), "");
  p.key = "K7Q2M9X4T1B8W5Z3X";  // 17
  EXPECT_NE(ValidateParams(p), "");
  // Puts the valid key back, so that the marker, which must have exactly seven characters, is the
  // only thing wrong below.
  p = SealParams{};
  p.marker = "VNTSEA";
  EXPECT_NE(ValidateParams(p), "");
  p.marker = "VNTSEALS";
  EXPECT_NE(ValidateParams(p), "");
  p.marker = "ABCDEFG";
  // Both ends of the 16-bit range are allowed; a zero seed does not count as a missing value.
  p.seed = 0;
  p.mask = 0xFFFF;
  EXPECT_EQ(ValidateParams(p), "");
}

TEST_F(SealTest, InvalidParamsRefuse) {
  SealParams p;
  p.key = "short";
  std::string out;
  // Seal and Open refuse a bad key by themselves, so a caller that skipped ValidateParams gets
  // status 7.
  EXPECT_EQ(Seal("text", p, out), 7);
  EXPECT_EQ(Open(kKnownSealed, p, out), 7);
}

// ---- Bytes >= 128 and the signed checksum ----

TEST_F(SealTest, Utf8RoundTripAndSignedChecksum) {
  // Each byte of 128 or more counts as itself minus 256 in the checksum: C3 is 195 - 256 = -61, A7
  // is -89 and A3 is -93.
  const std::string text = "ação";  // 61 C3 A7 C3 A3 6F
  ASSERT_EQ(text.size(), 6u);
  const std::string sealed = C_Encrypt_String(text);
  ASSERT_EQ(sealed.size(), 64u);
  EXPECT_EQ(C_DeCrypt_String(sealed), text);
  // By hand: 0x5A3C + 97 - 61 - 89 - 61 - 93 + 111 = 23100 - 96 = 23004 = 0x59DC;
  // 0x59DC ^ 0x3CA5 = 0x6579. (Unsigned bytes would give 0x5C5C ^ 0x3CA5 = 0x60F9.)
  const std::vector<uint8_t> plain = RawOpen(sealed);
  EXPECT_EQ(plain[24], 0x79);
  EXPECT_EQ(plain[25], 0x65);
  EXPECT_EQ(plain[26], 0x00);
  EXPECT_EQ(plain[27], 0x00);
  EXPECT_EQ(C_DeCrypt_String(C_Encrypt_String("São Paulo — café, ½ €")), "São Paulo — café, ½ €");
}

TEST_F(SealTest, NegativeSumKeepsUpperHalf) {
  // The text must be long enough to take the sum below zero: 23100 / 128 is about 180.5, so 181 or
  // more such bytes do it.
  const std::string text(200, '\x80');  // 200 * -128 = -25600
  const std::string sealed = C_Encrypt_String(text);
  EXPECT_EQ(C_DeCrypt_String(sealed), text);
  // 23100 - 25600 = -2500 = 0xFFFFF63C; ^ 0x3CA5 = 0xFFFFCA99.
  const std::vector<uint8_t> plain = RawOpen(sealed);
  // 200 bytes fill up to 208, where the trailer starts, and its 16 bytes make 224.
  ASSERT_EQ(plain.size(), 224u);
  EXPECT_EQ(plain[208 + 8], 0x99);
  EXPECT_EQ(plain[208 + 9], 0xCA);
  // The mask covers only the low 16 bits, so the sign bits of a negative sum reach the upper two
  // bytes unchanged. Cutting the checksum to 16 bits would lose them.
  EXPECT_EQ(plain[208 + 10], 0xFF);
  EXPECT_EQ(plain[208 + 11], 0xFF);
}

// ---- Crafted block sequences ----

TEST_F(SealTest, CraftedSequences) {
  // Checksum of "abc": 0x5A3C + 294 = 0x5B62; ^ 0x3CA5 = 0x67C7.
  std::vector<uint8_t> block = {'a', 'b', 'c', 0, 'X', 'Y', 'Z', 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> plain = block;
  // 294 is 97 + 98 + 99. The bytes after the zero, 'X' and on, are left out of the sum.
  std::vector<uint8_t> trailer = Trailer(0x67C7);
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  // Bytes after the first zero byte are not part of the text and not checked.
  EXPECT_EQ(C_DeCrypt_String(RawSeal(plain)), "abc");
  // Trailer bytes 12..15 are not looked at.
  plain = block;
  trailer = Trailer(0x67C7, 0xEE);
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(C_DeCrypt_String(RawSeal(plain)), "abc");
  // Byte 7 of the trailer must be zero.
  plain = block;
  trailer = Trailer(0x67C7);
  trailer[7] = 1;
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  std::string out;
  EXPECT_EQ(Open(RawSeal(plain), SealParams{}, out), 7);
  // Wrong checksum byte 11.
  plain = block;
  // The low three bytes are still right, so only a comparison of all 32 bits refuses this one.
  trailer = Trailer(0x67C7 | 0x01000000u);
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(Open(RawSeal(plain), SealParams{}, out), 7);
  // The text never reaches into the trailer: a full block without zero byte is the whole text.
  std::vector<uint8_t> full(16, 'q');  // 16 * 113 = 1808; 0x5A3C + 0x0710 = 0x614C; ^ = 0x5DE9
  trailer = Trailer(0x5DE9);
  full.insert(full.end(), trailer.begin(), trailer.end());
  EXPECT_EQ(C_DeCrypt_String(RawSeal(full)), std::string(16, 'q'));
}

// Documents the specified format, not a wish: bytes between the text's first zero byte and the
// trailer are not checked, so blocks inserted there (here: a whole second copy) still open.
TEST_F(SealTest, ConcatenatedSealedStringOpens) {
  // Only the last block is taken as the trailer. The text ends at byte 15 of the first block, and
  // the second copy's trailer carries the same checksum, so the result is the text once and not
  // twice.
  EXPECT_EQ(C_DeCrypt_String(std::string(kKnownSealed) + std::string(kKnownSealed)), kKnownText);
}

TEST_F(SealTest, DroppedBlockRefused) {
  // 36 characters take three blocks, or 96 hex digits, and the trailer takes 32 more.
  const std::string sealed =
      C_Encrypt_String("0123456789abcdefghijklmnopqrstuvwxyz");  // 3 blocks+T
  ASSERT_EQ(sealed.size(), 128u);
  // One block is 32 digits. In ECB mode blocks decrypt independently, so after the first or the
  // second is removed the others still read correctly and the trailer is intact; the checksum is
  // what gives the loss away.
  EXPECT_EQ(C_DeCrypt_String(sealed.substr(32)), "");
  EXPECT_EQ(C_DeCrypt_String(sealed.substr(0, 32) + sealed.substr(64)), "");
  EXPECT_EQ(C_DeCrypt_String(sealed.substr(0, 96)), "");  // trailer missing
}

// ---- Unsealed input ----

TEST_F(SealTest, PlainJsonDoesNotOpen) {
  const std::string json(kJson);
  // An even length above 32, so neither an odd digit count nor the too-short status explains the
  // refusal.
  ASSERT_EQ(json.size(), 46u);
  std::string out;
  EXPECT_EQ(Open(json, SealParams{}, out), 7);
  // These lengths make two, three and four whole blocks, so the refusal must come from the content
  // and not from the length.
  for (size_t len : {64u, 96u, 128u}) {
    std::string padded = json;
    padded.resize(len, ' ');
    EXPECT_EQ(Open(padded, SealParams{}, out), 7) << len;
    padded = json;
    padded.resize(len, '0');
    EXPECT_EQ(Open(padded, SealParams{}, out), 7) << len;
    EXPECT_EQ(C_DeCrypt_String(padded), "");
  }
  EXPECT_EQ(C_DeCrypt_String(C_Encrypt_String(json)), json);
}

TEST_F(SealTest, EmbeddedZeroSealsPrefixOnly) {
  // The explicit length carries the zero byte into the view; built from the literal alone, the
  // view would end at "abc" and test nothing.
  const std::string_view with_zero("abc\0def", 7);
  EXPECT_EQ(C_Encrypt_String(with_zero), C_Encrypt_String("abc"));
  EXPECT_EQ(C_DeCrypt_String(C_Encrypt_String(with_zero)), "abc");
  EXPECT_EQ(SealOk(with_zero), C_Encrypt_String("abc"));
}

// ---- C-style routines ----

TEST_F(SealTest, CStyleRoutines) {
  // These routines have no status to return: null, empty and refused input all come back as
  // nullptr.
  EXPECT_EQ(u_String_EnCrypt(""), nullptr);
  EXPECT_EQ(u_String_EnCrypt(nullptr), nullptr);
  EXPECT_EQ(u_String_DeCrypt(nullptr), nullptr);
  EXPECT_EQ(u_String_DeCrypt(""), nullptr);
  EXPECT_EQ(u_String_DeCrypt("0123"), nullptr);
  EXPECT_EQ(u_String_DeCrypt(std::string(kJson).c_str()), nullptr);

  char* sealed = u_String_EnCrypt("vantadport.json");
  ASSERT_NE(sealed, nullptr);
  EXPECT_STREQ(sealed, std::string(kKnownSealed).c_str());
  char* opened = u_String_DeCrypt(sealed);
  ASSERT_NE(opened, nullptr);
  EXPECT_STREQ(opened, "vantadport.json");
  // Each returned string belongs to the caller and is released with free, not delete.
  std::free(opened);
  // Writes a digit that differs from the present one; a fixed letter could match it and leave the
  // string valid.
  sealed[5] = sealed[5] == 'F' ? 'E' : 'F';
  EXPECT_EQ(u_String_DeCrypt(sealed), nullptr);
  std::free(sealed);
}

// ---- Threads ----

TEST_F(SealTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized later. Each thread writes only its own element,
  // so no lock is needed, and the counts are read after the joins.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        const std::string text = "thread " + std::to_string(t) + " item " + std::to_string(i);
        const std::string sealed = C_Encrypt_String(text);
        if (C_DeCrypt_String(sealed) != text) ++failures[t];
        if (C_DeCrypt_String(kKnownSealed) != kKnownText) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// ---- Hex conversion paths ----

// Every hex path this CPU runs must seal to the same bytes and open the same inputs as the plain
// one: a peer or a stored record never sees which path made or read a string.
class SealPathTest : public SealTest {
 protected:
  // The hex path is process-wide like the params, so it is put back too. The override hides the
  // base TearDown, which has to be called explicitly or changed params would carry over.
  void TearDown() override {
    SelectHexPathForTest(HexPath::kBest);
    SealTest::TearDown();
  }

  static std::vector<HexPath> Paths() {
    std::vector<HexPath> paths;
    for (HexPath p : {HexPath::kPlain, HexPath::kSse2, HexPath::kSsse3, HexPath::kAvx}) {
      // A false result means the CPU cannot run that path, and it is left out. Asking also
      // switches the path, so the plain one is selected at the end and callers must select the
      // path they want.
      if (SelectHexPathForTest(p)) paths.push_back(p);
    }
    SelectHexPathForTest(HexPath::kPlain);
    return paths;
  }
};

// `len` bytes of every value but zero, in no simple order.
std::string NoZeroBytes(size_t len, uint32_t seed) {
  std::string s(len, '\0');
  for (char& c : s) {
    // Unsigned arithmetic wraps, so the same seed gives the same bytes on each run. The top byte
    // modulo 255, plus 1, lies in 1..255; the values 0 and 255 both give 1.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(1 + (seed >> 24) % 255);
  }
  return s;
}

// The sealed form built from the layout by hand: text, zero bytes, trailer with the checksum.
std::string ExpectedSealed(const std::string& text) {
  // Expects text without zero bytes and with at least one character, since an empty text seals to
  // "" and not to a lone trailer.
  int32_t sum = 0x5A3C;
  for (char c : text) {
    // The cast to int8_t makes bytes from 128 up negative even where plain char is unsigned, and
    // adding as unsigned avoids signed overflow.
    sum = static_cast<int32_t>(static_cast<uint32_t>(sum) +
                               static_cast<uint32_t>(static_cast<int8_t>(c)));
  }
  std::vector<uint8_t> plain(text.begin(), text.end());
  // Rounds up to whole blocks: 17 becomes 32, while 16 stays 16 and gets no fill.
  plain.resize((text.size() + 15) / 16 * 16, 0);
  const std::vector<uint8_t> trailer = Trailer(static_cast<uint32_t>(sum) ^ 0x3CA5u);
  plain.insert(plain.end(), trailer.begin(), trailer.end());
  return RawSeal(plain);
}

TEST_F(SealPathTest, EveryPathSealsAndOpensTheSameBytes) {
  const std::vector<HexPath> paths = Paths();
  ASSERT_FALSE(paths.empty());
  // The lengths sit on and beside multiples of 16, 32 and 64, where a vector loop passes to its
  // remainder, and then go on to long texts.
  for (size_t len : {0u,  1u,  2u,   15u,  16u,   17u,   31u,   32u,   33u,    47u,    63u,
                     64u, 65u, 101u, 999u, 2047u, 2048u, 2049u, 4099u, 70001u, 100003u}) {
    const std::string text = NoZeroBytes(len, static_cast<uint32_t>(len));
    const std::string expect = len == 0 ? "" : ExpectedSealed(text);
    for (HexPath p : paths) {
      ASSERT_TRUE(SelectHexPathForTest(p));
      const std::string sealed = C_Encrypt_String(text);
      ASSERT_EQ(sealed, expect) << "length " << len << " path " << static_cast<int>(p);
      EXPECT_EQ(C_DeCrypt_String(sealed), text)
          << "length " << len << " path " << static_cast<int>(p);
      std::string lower = sealed;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(C_DeCrypt_String(lower), text)
          << "length " << len << " path " << static_cast<int>(p);
    }
  }
}

TEST_F(SealPathTest, LongInputCutAtItsFirstZeroByte) {
  std::string text = NoZeroBytes(300000, 7);
  // The cut falls near the start, well inside, and on the very last byte, where only one byte is
  // lost. The expected string is built from the shortened text, so nothing after the zero may
  // affect the result.
  for (size_t zero : {10u, 70000u, 299999u}) {
    std::string cut = text;
    cut[zero] = '\0';
    const std::string sealed = C_Encrypt_String(cut);
    EXPECT_EQ(sealed, ExpectedSealed(text.substr(0, zero))) << zero;
    EXPECT_EQ(C_DeCrypt_String(sealed), text.substr(0, zero)) << zero;
  }
}

// Any character in any place of a sealed string: each path opens it or refuses it as the plain
// path does. A character opens where the plain path reads it as the digit it replaces, so
// replacing digits of all sixteen values, high and low, with all 256 characters compares how the
// paths read every character.
TEST_F(SealPathTest, EveryPathReadsEveryCharacterAlike) {
  const std::vector<HexPath> paths = Paths();
  const std::string text = NoZeroBytes(2048, 11);
  const std::string sealed = C_Encrypt_String(text);
  std::vector<size_t> places;  // a place of each digit value, as high and as low digit
  for (char digit : std::string("0123456789ABCDEF")) {
    for (size_t parity = 0; parity < 2; ++parity) {
      // Steps by two from the parity, so even positions find high digits and odd ones low digits;
      // 16 digits give 32 places.
      size_t i = parity;
      while (i < sealed.size() && sealed[i] != digit) i += 2;
      ASSERT_LT(i, sealed.size()) << digit;
      places.push_back(i);
    }
  }
  int opened = 0;
  for (size_t place : places) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = sealed;
      changed[place] = static_cast<char>(c);
      // The plain path sets the reference for this character, and the other paths must match both
      // its status and its output.
      ASSERT_TRUE(SelectHexPathForTest(HexPath::kPlain));
      std::string plain_out;
      const int plain_status = Open(changed, SealParams{}, plain_out);
      opened += plain_status == kOk;
      for (HexPath p : paths) {
        ASSERT_TRUE(SelectHexPathForTest(p));
        std::string out = "junk";
        EXPECT_EQ(Open(changed, SealParams{}, out), plain_status)
            << "place " << place << " char " << c << " path " << static_cast<int>(p);
        EXPECT_EQ(out, plain_out);
      }
    }
  }
  // Each digit reads back from itself, its lowercase form and, for 0, a space, at least.
  EXPECT_GE(opened, 16 * 2 + 6 * 2 + 2);
}

TEST_F(SealPathTest, EveryPathRefusesBrokenInput) {
  const std::string sealed = C_Encrypt_String(NoZeroBytes(100, 3));
  std::vector<uint8_t> plain = RawOpen(sealed);
  // 100 bytes fill up to 112, so the trailer covers bytes 112..127. Counted from the end, size -
  // 16 is the first marker byte, size - 9 the zero after the marker and size - 8 the lowest
  // checksum byte.
  std::vector<uint8_t> bad_pad = plain, bad_marker = plain, bad_byte7 = plain, bad_sum = plain;
  bad_pad[100] = 'x';  // the text would run on into the padding
  bad_marker[plain.size() - 16] ^= 1;
  bad_byte7[plain.size() - 9] = 1;
  bad_sum[plain.size() - 8] ^= 0x80;
  std::string not_digit = sealed;  // a letter that is no hex digit, read as another digit
  // The letter depends on the digit it replaces, because a letter that is read as that same digit
  // would still open.
  not_digit[5] = sealed[5] == '3' ? 'Y' : 'Z';
  const std::vector<std::pair<std::string, int>> cases = {
      {sealed.substr(1), kRefused},                      // odd length
      {sealed + "0", kRefused},                          // odd length
      {sealed.substr(0, sealed.size() - 32), kRefused},  // trailer gone
      {std::string(sealed.size(), 'G'), kRefused},       // no hex at all
      {not_digit, kRefused},
      {sealed.substr(0, 31), kTooShort},
      {RawSeal(bad_pad), kRefused},
      {RawSeal(bad_marker), kRefused},
      {RawSeal(bad_byte7), kRefused},
      {RawSeal(bad_sum), kRefused},
  };
  for (HexPath p : Paths()) {
    ASSERT_TRUE(SelectHexPathForTest(p));
    for (size_t i = 0; i < cases.size(); ++i) {
      std::string out = "junk";
      EXPECT_EQ(Open(cases[i].first, SealParams{}, out), cases[i].second)
          << "case " << i << " path " << static_cast<int>(p);
      EXPECT_TRUE(out.empty());
    }
  }
}

}  // namespace
}  // namespace qor::seal
