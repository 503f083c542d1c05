// Tests of the INI reader against the dialect the suite's identity-file writer produces, and of
// the integer notation used for ids in those files.
#include "qorlibs/ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qor::ini {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Interpolation is off unless asked for, so files read with these options keep each %(name)s as
// literal text.
constexpr Options kPlain{};
constexpr Options kInterp{.interpolate = true};

// A failed parse is recorded with the parser's message and an empty file is returned, so the
// caller's later expectations still run instead of dereferencing an empty optional. This relies on
// empty text parsing successfully. EXPECT is needed here because ASSERT works only in functions
// returning void.
File MustParse(std::string_view text, const Options& opt = kPlain) {
  std::string err;
  auto f = File::Parse(text, opt, &err);
  EXPECT_TRUE(f.has_value()) << err;
  return f ? std::move(*f) : *File::Parse("", opt, nullptr);
}

// Each line exercises one trait of the dialect: mixed-case keys, comment characters inside a
// value, a delimiter without blanks, a colon as delimiter, a leading-zero octal number, digit
// groups split by blanks, and text that is no number. Several tests share it, so changing a line
// affects them all.
constexpr std::string_view kIdentity =
    "[LICINFO]\n"
    "ClienteId = 4368\n"
    "clientenome = QOR; TECNOLOGIA # x\n"
    "id=0x50E\n"
    "idshow : 012\n"
    "GID = 100 001 294\n"
    "bad = abc\n";

TEST(IniIdentity, NamesMatchWithoutCase) {
  const File f = MustParse(kIdentity, kInterp);
  for (const char* s : {"licinfo", "LICINFO", "LicInfo"}) EXPECT_TRUE(f.HasSection(s)) << s;
  EXPECT_EQ(f.Get("licinfo", "GID"), "100 001 294");
  EXPECT_EQ(f.Get("LICINFO", "gid"), "100 001 294");
  EXPECT_EQ(f.Get("licinfo", "CLIENTEID"), "4368");
  // A missing key or section gives nullopt, which stays distinct from a key present with an empty
  // value.
  EXPECT_EQ(f.Get("licinfo", "nosuchkey"), std::nullopt);
  EXPECT_EQ(f.Get("nosuchsection", "gid"), std::nullopt);
}

TEST(IniIdentity, SemicolonAndHashBelongToTheValue) {
  const File f = MustParse(kIdentity, kInterp);
  EXPECT_EQ(f.Get("licinfo", "clientenome"), "QOR; TECNOLOGIA # x");
}

TEST(IniIdentity, IntegersInEveryNotation) {
  const File f = MustParse(kIdentity, kInterp);
  // Hexadecimal 0x50E is 5*256 + 14 = 1294, and the leading zero makes 012 octal, 8 + 2 = 10.
  EXPECT_EQ(f.GetInt("licinfo", "id"), 1294);
  EXPECT_EQ(f.GetInt("licinfo", "idshow"), 10);
  EXPECT_EQ(f.GetInt("licinfo", "clienteid"), 4368);
  // Unparsable text and absent keys both give 0, so a caller that must tell them from a real zero
  // has to look at Get.
  EXPECT_EQ(f.GetInt("licinfo", "bad"), 0);
  EXPECT_EQ(f.GetInt("licinfo", "gid"), 0);  // blanks inside
  EXPECT_EQ(f.GetInt("licinfo", "missing"), 0);
}

TEST(IniIdentity, EntriesKeepFileOrderAndSpelling) {
  const File f = MustParse(kIdentity, kInterp);
  const Pairs want = {{"ClienteId", "4368"},  {"clientenome", "QOR; TECNOLOGIA # x"},
                      {"id", "0x50E"},        {"idshow", "012"},
                      {"GID", "100 001 294"}, {"bad", "abc"}};
  // Comparing vectors of pairs checks order as well as content. Lookups ignore case, yet the keys
  // come back as spelled in the file.
  EXPECT_EQ(f.Entries("licinfo"), want);
  EXPECT_TRUE(f.Entries("other").empty());
}

TEST(IniIdentity, FileWithoutTheSection) {
  const File f = MustParse("[OTHER]\nid = 1\n");
  EXPECT_FALSE(f.HasSection("licinfo"));
  EXPECT_TRUE(f.HasSection("other"));
  EXPECT_EQ(f.GetInt("licinfo", "id"), 0);
}

// One line of text, parsed after a header, and what the key "k" holds afterwards.
struct LineCase {
  const char* name;
  std::string text;
  // nullopt means the key must not exist at all, while an empty string means it exists without a
  // value.
  std::optional<std::string> want;
};

class IniLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(IniLine, ValueOfK) {
  const File f = MustParse("[s]\n" + GetParam().text);
  EXPECT_EQ(f.Get("s", "k"), GetParam().want);
}

// Blanks are trimmed before quotes are removed, so blanks inside the quotes survive. A matching
// pair is removed only when the same quote does not occur between them: in ""v"" the inner text
// would be "v", which still holds quotes, so the value stays whole. Triple quotes allow quotes
// inside, but without a closing triple they are plain text. A trailing backslash never joins
// lines, and a line with no delimiter or no key is skipped without failing the parse.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniLine,
    ::testing::Values(
        LineCase{"trimmed", " \t k \t=  v  w \t\r\n", "v  w"}, LineCase{"colon", "k: v\n", "v"},
        LineCase{"first_delimiter_wins", "k = a=b:c\n", "a=b:c"},
        LineCase{"colon_before_equals", "k:a=b\n", "a=b"}, LineCase{"empty_value", "k =\n", ""},
        LineCase{"no_final_newline", "k = v", "v"},
        LineCase{"backslash_not_joined", "k = a\\\nb = c\n", "a\\"},
        LineCase{"backslash_then_cr", "k = a \\\r\nnext\n", "a \\"},
        LineCase{"double_quotes", "k = \" v \"\n", " v "},
        LineCase{"single_quotes", "k = ' v '\n", " v "},
        LineCase{"mismatched_quotes", "k = \"v'\n", "\"v'"},
        LineCase{"inner_quote_keeps_pair", "k = \"a\"b\"\n", "\"a\"b\""},
        LineCase{"only_one_pair_removed", "k = \"\"v\"\"\n", "\"\"v\"\""},
        LineCase{"lone_quote", "k = \"\n", "\""},
        LineCase{"triple_quotes", "k = \"\"\" a \"b\" \"\"\"\n", " a \"b\" "},
        LineCase{"triple_empty", "k = \"\"\"\"\"\"\n", ""},
        LineCase{"unterminated_triple_literal", "k = \"\"\"abc\n", "\"\"\"abc"},
        LineCase{"comment_semicolon", "; k = 1\n", std::nullopt},
        LineCase{"comment_hash_indented", "   # k = 1\n", std::nullopt},
        LineCase{"comment_after_value", "k = 1 ; one\n", "1 ; one"},
        LineCase{"junk_skipped", "just words\nk = 2\n", "2"},
        LineCase{"empty_key_skipped", "= 3\n  : 4\nk = 5\n", "5"},
        LineCase{"last_value_wins", "k = 1\nK = 2\n", "2"}, LineCase{"crlf", "k = 7\r\n", "7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniParse, Sections) {
  // The leading byte order mark must be dropped, or it would become part of the first key. Keys
  // before any header, under [Default] and under a blank name all land in one default section.
  const File f = MustParse(
      "\xEF\xBB\xBF"
      "top = 0\n"
      "[ A ] trailing text\n"
      "x = 1\n"
      "[b]\n"
      "y = 2\n"
      "[a]\n"
      "z = 3\n"
      "X = 4\n"
      "[Default]\n"
      "d = 5\n"
      "[ ]\n"
      "e = 6\n");
  // The two headers [ A ] and [a] name one section, so their entries merge. X = 4 replaces the
  // value of x but keeps the first spelling and position, giving x before z.
  EXPECT_EQ(f.Entries("a"), (Pairs{{"x", "4"}, {"z", "3"}}));
  EXPECT_EQ(f.Entries("b"), (Pairs{{"y", "2"}}));
  const Pairs defaults = {{"top", "0"}, {"d", "5"}, {"e", "6"}};
  EXPECT_EQ(f.Entries("DEFAULT"), defaults);
  EXPECT_EQ(f.Entries(""), defaults);
  EXPECT_FALSE(f.HasSection("a]"));
}

TEST(IniParse, FirstClosingBracketEndsTheName) {
  const File f = MustParse("[a]b]\nk = 1\n");
  EXPECT_EQ(f.Get("a", "k"), "1");
}

// An unclosed header fails the whole parse, even when indented or placed after valid lines, and no
// partial file is returned.
TEST(IniParse, UnclosedSectionFails) {
  for (const char* text : {"[abc\nk = 1\n", "k = 1\n[ok]\n  [broken\n", "[\n"}) {
    std::string err;
    EXPECT_FALSE(File::Parse(text, kPlain, &err).has_value()) << text;
    EXPECT_NE(err.find("unclosed section"), std::string::npos) << err;
  }
  // The error pointer is optional, and a null one must not be written through.
  EXPECT_FALSE(File::Parse("[x", kPlain, nullptr).has_value());
}

// Every test gets its own temporary directory, so tests running in parallel cannot collide.
class IniLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first. A test that creates a file
    // without Write would leave the directory behind.
    for (const auto& p : files_) unlink(p.c_str());
    rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(path, std::ios::binary) << text;
    files_.push_back(path);
    return path;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(IniLoad, ReadsFile) {
  const std::string path = Write("id.ini", std::string(kIdentity));
  std::string err;
  const auto f = File::Load(path, kInterp, &err);
  ASSERT_TRUE(f.has_value()) << err;
  EXPECT_EQ(f->GetInt("LicInfo", "ID"), 1294);
}

TEST_F(IniLoad, MissingFile) {
  const std::string path = dir_ + "/absent.ini";
  std::string err;
  EXPECT_FALSE(File::Load(path, kPlain, &err).has_value());
  // The message is the failed operation, the path and the system's error text.
  EXPECT_EQ(err, "open " + path + ": No such file or directory");
  EXPECT_FALSE(File::Load(path, kPlain, nullptr).has_value());
}

TEST_F(IniLoad, DirectoryFails) {
  std::string err;
  EXPECT_FALSE(File::Load(dir_, kPlain, &err).has_value());
  // Opening a directory for reading succeeds on Linux and only the read fails, hence "read" here
  // where a missing file reports "open".
  EXPECT_EQ(err, "read " + dir_ + ": Is a directory");
}

TEST_F(IniLoad, UnclosedSectionNamesThePath) {
  const std::string path = Write("bad.ini", "k = 1\n[oops\n");
  std::string err;
  EXPECT_FALSE(File::Load(path, kPlain, &err).has_value());
  // rfind at position 0 is a prefix test: the path must start the message.
  EXPECT_EQ(err.rfind(path + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("unclosed section at line 2"), std::string::npos) << err;
}

// Interpolated value of [s] k for a file body.
struct InterpCase {
  const char* name;
  // This is the whole file, with no header added, because some cases need default keys or a second
  // section.
  std::string text;
  std::string want;
};

class IniInterp : public ::testing::TestWithParam<InterpCase> {};

TEST_P(IniInterp, ValueOfK) {
  const File f = MustParse(GetParam().text, kInterp);
  EXPECT_EQ(f.Get("s", "k"), GetParam().want);
}

// Each step takes the first reference and replaces every occurrence of it. In known_then_unknown,
// the first step turns both %(x)s into 1, then %(nope)s is unknown and resolution stops; in
// unknown_stops the unknown one comes first, so %(x)s is left too. A key referring to itself skips
// its own section and takes the default value, if there is one. The name runs to the first closing
// parenthesis, so %(%(x)s looks up the key "%(x".
INSTANTIATE_TEST_SUITE_P(
    Cases, IniInterp,
    ::testing::Values(
        InterpCase{"same_section", "[s]\nhost = h1\nk = http://%(host)s/x\n", "http://h1/x"},
        InterpCase{"reference_case_insensitive", "[s]\nHost = h1\nk = %(HOST)s\n", "h1"},
        InterpCase{"same_section_beats_default", "d = D\n[s]\nd = S\nk = %(d)s\n", "S"},
        InterpCase{"default_fallback", "base = /opt\n[s]\nk = %(base)s/bin\n", "/opt/bin"},
        InterpCase{"chain", "a = %(b)s!\nb = B\n[s]\nk = <%(a)s>\n", "<B!>"},
        // A chained value is resolved against the section of the key being read.
        InterpCase{"chain_resolved_in_reader_section",
                   "a = %(b)s\nb = def\n[s]\nb = own\nk = %(a)s\n", "own"},
        InterpCase{"all_occurrences_in_one_step", "[s]\nx = 1\nk = %(x)s-%(x)s-%(x)s\n", "1-1-1"},
        InterpCase{"unknown_stops", "[s]\nx = 1\nk = %(nope)s %(x)s\n", "%(nope)s %(x)s"},
        InterpCase{"known_then_unknown", "[s]\nx = 1\nk = %(x)s %(nope)s %(x)s\n", "1 %(nope)s 1"},
        InterpCase{"other_section_not_searched", "[t]\nx = 1\n[s]\nk = %(x)s\n", "%(x)s"},
        InterpCase{"self_falls_back_to_default", "k = base\n[s]\nk = %(k)s+\n", "base+"},
        InterpCase{"self_without_default_stops", "[s]\nk = x%(k)s\n", "x%(k)s"},
        InterpCase{"not_a_reference", "[s]\nx = 1\nk = %(x) %()s %x %(x\n", "%(x) %()s %x %(x"},
        InterpCase{"name_up_to_first_paren", "[s]\nk = %(%(x)s\n%(x = 9\n", "9"}),
    [](const auto& info) { return std::string(info.param.name); });

// In the default section there is nothing further to fall back to, so k refers to itself. The
// value starts with one x and each step adds another: 1 + 99 = 100, with the last reference left
// unresolved.
TEST(IniInterpolation, SelfReferenceStopsAfter99Steps) {
  const File f = MustParse("k = x%(k)s\n[s]\n", kInterp);
  EXPECT_EQ(f.Get("default", "k"), std::string(100, 'x') + "%(k)s");
}

// The value starts at 10 bytes and doubles with each step, so a step limit of 99 alone could not
// contain it and a size limit must act first. Twelve doublings give 40960 bytes, and a thirteenth
// would pass 64 KiB. The lower bound shows that expansion did take place.
TEST(IniInterpolation, DoublingSelfReferenceIsBounded) {
  const File f = MustParse("k = %(k)s%(k)s\n", kInterp);
  const auto v = f.Get("", "k");
  ASSERT_TRUE(v.has_value());
  EXPECT_LE(v->size(), 64u * 1024u);
  EXPECT_GT(v->size(), 1024u);
}

TEST(IniInterpolation, AppliesToEntriesAndGetInt) {
  const File f = MustParse("n = 0x10\n[s]\nk = %(n)s\n", kInterp);
  // The default key n serves the reference but is not listed among the section's own entries.
  EXPECT_EQ(f.Entries("s"), (Pairs{{"k", "0x10"}}));
  EXPECT_EQ(f.GetInt("s", "k"), 16);
}

TEST(IniInterpolation, OffLeavesReferences) {
  const File f = MustParse("n = 1\n[s]\nk = %(n)s\n", kPlain);
  EXPECT_EQ(f.Get("s", "k"), "%(n)s");
  EXPECT_EQ(f.Entries("s"), (Pairs{{"k", "%(n)s"}}));
}

struct IntCase {
  const char* text;
  bool ok;
  int64_t want;
};

TEST(ParseInt, Table) {
  // An underscore is accepted only in numbers with a base prefix, singly, and between digits or
  // right after the prefix: 0_17 is octal 15, while 1_000 fails. The sign counts towards the
  // range, so -0x8000000000000000 fits and the same digits without it do not. Overflow is a
  // failure giving 0, not a clamped value.
  const IntCase cases[] = {
      {"0x50E", true, 1294},
      {"0X50e", true, 1294},
      {"012", true, 10},
      {"1294", true, 1294},
      {"-5", true, -5},
      {"+5", true, 5},
      {"0b101", true, 5},
      {"0B101", true, 5},
      {"0o17", true, 15},
      {"0O17", true, 15},
      {"0", true, 0},
      {"00", true, 0},
      {"-0", true, 0},
      {"-0x10", true, -16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"0x7fffffffffffffff", true, INT64_MAX},
      {"-0x8000000000000000", true, INT64_MIN},
      {"0x_1f", true, 31},
      {"0x1_f", true, 31},
      {"0b1_0_1", true, 5},
      {"0_17", true, 15},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+-5", false, 0},
      {"08", false, 0},
      {"0o8", false, 0},
      {"0b2", false, 0},
      {"0xg", false, 0},
      {"0x", false, 0},
      {"0b", false, 0},
      {"0x_", false, 0},
      {"12a", false, 0},
      {" 12", false, 0},
      {"1 2", false, 0},
      {"12 ", false, 0},
      {"1_000", false, 0},
      {"0x1__f", false, 0},
      {"0x1f_", false, 0},
      {"_0x1f", false, 0},
      {"0_", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"0x8000000000000000", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const IntCase& c : cases) {
    // Starting from the opposite of the expected result proves that ParseInt writes the flag on
    // success and on failure.
    bool ok = !c.ok;
    EXPECT_EQ(ParseInt(c.text, &ok), c.want) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_EQ(ParseInt("42", nullptr), 42);
}

}  // namespace
}  // namespace qor::ini
