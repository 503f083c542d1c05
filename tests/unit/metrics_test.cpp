// The operator's counters: counted per thread, summed when the page is made, also for threads
// that have ended and while others still count; series declared at zero; the histograms'
// buckets from 1 ms.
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

// A declared series is on the page at zero before its first event, and declaring it again
// later leaves its counts alone; a histogram's lowest buckets tell LAN probes apart.
TEST(Metrics, DeclaredSeriesAtZeroAndBucketsFromOneMillisecond) {
  const char* counter = "vantad_test_declared_total";
  const char* hist = "vantad_test_declared_seconds";
  vmetrics::Declare(counter, "Declared by the test.", "reason=\"x\"");
  vmetrics::DeclareHistogram(hist, "Declared by the test.", "host=\"h\"");
  std::string page = vmetrics::Render({});
  EXPECT_EQ(Value(page, "vantad_test_declared_total{reason=\"x\"}"), 0u) << page;
  EXPECT_EQ(Value(page, "vantad_test_declared_seconds_count{host=\"h\"}"), 0u);
  EXPECT_EQ(Value(page, "vantad_test_declared_seconds_bucket{host=\"h\",le=\"0.001\"}"), 0u);
  EXPECT_EQ(Value(page, "vantad_test_declared_seconds_bucket{host=\"h\",le=\"+Inf\"}"), 0u);
  EXPECT_NE(page.find("# TYPE vantad_test_declared_seconds histogram\n"), std::string::npos);

  vmetrics::Count(counter, "Declared by the test.", "reason=\"x\"", 3);
  for (double s : {0.0004, 0.0015, 0.004, 0.008, 0.3, 200.0})
    vmetrics::Observe(hist, "Declared by the test.", "host=\"h\"", s);
  vmetrics::Declare(counter, "Declared by the test.", "reason=\"x\"");
  vmetrics::DeclareHistogram(hist, "Declared by the test.", "host=\"h\"");
  page = vmetrics::Render({});
  EXPECT_EQ(Value(page, "vantad_test_declared_total{reason=\"x\"}"), 3u);
  const struct {
    const char* le;
    unsigned long long count;  // observations at or below
  } buckets[] = {{"0.001", 1}, {"0.0025", 2}, {"0.005", 3}, {"0.01", 4}, {"0.025", 4}, {"0.05", 4},
                 {"0.1", 4},   {"0.25", 4},   {"0.5", 5},   {"180", 5},  {"+Inf", 6}};
  for (const auto& b : buckets)
    EXPECT_EQ(Value(page, std::string("vantad_test_declared_seconds_bucket{host=\"h\",le=\"") +
                              b.le + "\"}"),
              b.count)
        << b.le;
  EXPECT_EQ(Value(page, "vantad_test_declared_seconds_count{host=\"h\"}"), 6u);
  EXPECT_NE(page.find("vantad_test_declared_seconds_sum{host=\"h\"} 200.31"), std::string::npos)
      << page;
}

}  // namespace
