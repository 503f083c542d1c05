// The records' compact text: in place up to 15 bytes, shared above; behaves as a text of
// the same bytes wherever a std::string stood before.
#include "qorlibs/text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using qor::TText;

std::string Bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  if (n > 3) s[n / 2] = '\0';  // an embedded zero is a byte like any other
  return s;
}

TEST(Text, HoldsEveryLengthAroundTheInlineBound) {
  for (size_t n : {0, 1, 2, 14, 15, 16, 17, 31, 64, 4096}) {
    SCOPED_TRACE(n);
    const std::string want = Bytes(n);
    const TText t(want);
    EXPECT_EQ(t.size(), n);
    EXPECT_EQ(std::string(t.data(), t.size()), want);
    EXPECT_EQ(t.c_str()[n], '\0');
    EXPECT_EQ(t.IsShared(), n > TText::kInline);
    EXPECT_EQ(t, want);
    EXPECT_EQ(std::string(t), want);

    TText copy = t;  // long texts share the bytes, short ones are copied
    EXPECT_EQ(copy, t);
    EXPECT_EQ(copy.data() == t.data(), n > TText::kInline);
    TText moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from text is empty
    EXPECT_EQ(moved, want);

    TText assigned = "x";
    assigned = t;
    assigned = assigned;  // NOLINT: self-assignment keeps the value
    EXPECT_EQ(assigned, want);
    assigned += "!";
    EXPECT_EQ(assigned, want + "!");
    EXPECT_EQ(t, want);  // appending to a copy leaves the shared original alone
  }
}

TEST(Text, ComparesAndJoinsLikeTheTextItHolds) {
  const TText a("192.168.10.5"), b("https://relay.example.test:443/pelto");
  EXPECT_TRUE(a == "192.168.10.5");
  EXPECT_TRUE("192.168.10.5" == a);
  EXPECT_TRUE(a == std::string("192.168.10.5"));
  EXPECT_TRUE(a != std::string_view("192.168.10.6"));
  EXPECT_TRUE(a < b);
  EXPECT_EQ("ip=" + a + ":" + "443", "ip=192.168.10.5:443");
  EXPECT_EQ(std::string("x") + b, "xhttps://relay.example.test:443/pelto");
  EXPECT_EQ(b.find("relay"), 8u);
  EXPECT_EQ(b.substr(0, 5), "https");
  EXPECT_TRUE(b.starts_with("https://"));

  TText n("before");
  n = static_cast<const char*>(nullptr);  // `= {}` lands here: the empty text, not a crash
  EXPECT_TRUE(n.empty());
  n = std::string(40, 'z');
  n.clear();
  EXPECT_TRUE(n.empty());
  EXPECT_EQ(TText().c_str()[0], '\0');
}

// Copies of one shared text made and dropped on several threads at once (the table's record,
// a refresh's copy and the stores' copies): the count must neither lose the block early nor
// keep it (the sanitizer builds see both).
TEST(Text, SharedBytesSurviveCopiesOnManyThreads) {
  const TText original(std::string(200, 'q'));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&original] {
      std::vector<TText> copies;
      for (int j = 0; j < 2000; ++j) {
        copies.push_back(original);
        if (j % 3 == 0) copies.erase(copies.begin());
      }
      for (const auto& c : copies) ASSERT_EQ(c.view(), original.view());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(original.size(), 200u);
}

}  // namespace
