// The suite's text helpers: the one address rule and the small text tools every folder shares.
#include "qorlibs/strings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Strings, AnAddressIsUsableFromSevenCharacters) {
  struct Case {
    const char* addr;
    bool usable;
  };
  for (const Case& c :
       {Case{"", false}, Case{"1.2.3.", false}, Case{"abcdef", false}, Case{"1.2.3.4", true},
        Case{"host:80", true}, Case{"10.0.0.1:9101", true}}) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(u_strings::UsableAddress(c.addr), c.usable);
  }
}

TEST(Strings, TrimTakesTheBlanksItIsGiven) {
  EXPECT_EQ(u_strings::Trim(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(u_strings::Trim(" \t "), "");
  EXPECT_EQ(u_strings::TrimLeft("  a  "), "a  ");
  EXPECT_EQ(u_strings::TrimRight("  a  "), "  a");
  // A header line: field blanks before, those and the line end after; a form feed is kept.
  EXPECT_EQ(u_strings::TrimRight(u_strings::TrimLeft("\t x: y \f\r\n", " \t"), " \t\r\n"),
            "x: y \f");
}

TEST(Strings, CaseIsAsciiOnly) {
  EXPECT_EQ(u_strings::ToLower("AbZ-09\xC9"), "abz-09\xC9");
  EXPECT_EQ(u_strings::ToUpper("aBz-09:\xE9"), "ABZ-09:\xE9");
  EXPECT_EQ(u_strings::LowerChar('Q'), 'q');
  EXPECT_EQ(u_strings::LowerChar('@'), '@');
  EXPECT_TRUE(u_strings::IEquals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(u_strings::IEquals("abc", "abd"));
  EXPECT_FALSE(u_strings::IEquals("abc", "ab"));
  EXPECT_FALSE(u_strings::IEquals("\xC9", "\xE9"));
}

TEST(Strings, HostAndPort) {
  struct Case {
    const char* address;
    const char* host;
    const char* port;
    bool has_port, bracketed, well_formed;
  };
  for (const Case& c : {
           Case{"", "", "", false, false, true},
           Case{"localhost", "localhost", "", false, false, true},
           Case{"127.0.0.1:6379", "127.0.0.1", "6379", true, false, true},
           Case{"host:", "host", "", true, false, true},
           Case{"::1", "::1", "", false, false, true},  // a bare IPv6 address has no port
           Case{"a:b:c", "a:b:c", "", false, false, true},
           Case{"[::1]", "::1", "", false, true, true},
           Case{"[::1]:9102", "::1", "9102", true, true, true},
           Case{"[::1]:", "::1", "", true, true, true},
           Case{"[::1", "::1", "", false, true, false},
           Case{"[::1]x", "::1", "", false, true, false},
       }) {
    SCOPED_TRACE(c.address);
    const u_strings::THostPort hp = u_strings::SplitHostPort(c.address);
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
    EXPECT_EQ(hp.has_port, c.has_port);
    EXPECT_EQ(hp.bracketed, c.bracketed);
    EXPECT_EQ(hp.well_formed, c.well_formed);
  }
}

TEST(Strings, DottedIPv4) {
  struct Case {
    const char* text;
    std::optional<uint32_t> value;
  };
  for (const Case& c : {Case{"0.0.0.0", 0u}, Case{"192.168.0.7", 0xC0A80007u},
                        Case{"255.255.255.255", 0xFFFFFFFFu}, Case{"256.1.1.1", std::nullopt},
                        Case{"1.2.3", std::nullopt}, Case{"1.2.3.4.5", std::nullopt},
                        Case{" 1.2.3.4", std::nullopt}, Case{"1.2.3.4:80", std::nullopt},
                        Case{"255.255.255.2550", std::nullopt}, Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(u_strings::ParseIPv4(c.text), c.value);
  }
}

TEST(Strings, MarkupEscapingByPlace) {
  const std::string text = "a&b<c>d\"e'f";
  EXPECT_EQ(u_strings::HtmlEscape(text), "a&amp;b&lt;c&gt;d&#34;e&#39;f");
  std::string xml;
  u_strings::AppendEscaped(xml, text, u_strings::TMarkup::kXmlText);
  EXPECT_EQ(xml, "a&amp;b&lt;c&gt;d\"e'f");
  xml = "<";
  u_strings::AppendEscaped(xml, text, u_strings::TMarkup::kXmlAttribute);
  EXPECT_EQ(xml, "<a&amp;b&lt;c&gt;d&quot;e'f");
}

}  // namespace
