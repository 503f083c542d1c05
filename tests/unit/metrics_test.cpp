// The operator's counters: counted per thread, summed when the page is made, also for threads
// that have ended and while others still count.
#include "vantad/base/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned long long Value(const std::string& page, const std::string& series) {
  const std::regex line("(^|\n)" +
                        std::regex_replace(series, std::regex(R"([{}()\[\].*+?^$|\\])"), R"(\$&)") +
                        " ([0-9]+)\n");
  std::smatch m;
  if (!std::regex_search(page, m, line)) return ~0ull;
  return std::stoull(m[2]);
}

TEST(Metrics, CountsOfEveryThreadAddUpEndedOrNot) {
  const char* name = "vantad_test_counted_total";
  const char* help = "Counted by the test.";
  vmetrics::Count(name, help, "route=\"/a\",status=\"200\"", 5);
  std::vector<std::thread> ended;
  for (int t = 0; t < 4; ++t)
    ended.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) vmetrics::Count(name, help, "route=\"/a\",status=\"200\"");
      vmetrics::Count(name, help, "route=\"/b\",status=\"404\"", 2);
    });
  for (auto& t : ended) t.join();

  // One thread still counting while the page is read: the total never goes back.
  std::atomic<bool> stop{false};
  std::thread live([&] {
    while (!stop) vmetrics::Count(name, help, "route=\"/a\",status=\"200\"");
  });
  unsigned long long last = 0;
  for (int i = 0; i < 20; ++i) {
    const auto now =
        Value(vmetrics::Render({}), "vantad_test_counted_total{route=\"/a\",status=\"200\"}");
    ASSERT_NE(now, ~0ull);
    EXPECT_GE(now, last);
    EXPECT_GE(now, 4005u);
    last = now;
  }
  stop = true;
  live.join();

  const std::string page = vmetrics::Render({});
  EXPECT_EQ(Value(page, "vantad_test_counted_total{route=\"/b\",status=\"404\"}"), 8u);
  EXPECT_NE(page.find("# HELP vantad_test_counted_total Counted by the test.\n"
                      "# TYPE vantad_test_counted_total counter\n"),
            std::string::npos);
}

}  // namespace
