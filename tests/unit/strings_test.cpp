// The suite's text helpers: the one address rule and the small text tools every folder shares.
#include "qorlibs/strings.h"

#include <gtest/gtest.h>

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

}  // namespace
