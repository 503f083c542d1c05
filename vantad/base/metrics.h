// The agent's own counters for operators, in the Prometheus text exposition format. Counters
// are counted per thread (after a thread's first count of a series, a lookup of its own and a
// plain add: no lock and no shared cache line on the request path) and summed when the page is
// made; histograms are process-wide relaxed atomics; gauges of the moment (threads, memory,
// list sizes) are read when the page is made.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vmetrics {

// Adds `n` to the counter `name` with the label text `labels` (as it goes between the braces,
// e.g. route="/x",status="200"; empty for none). `help` is shown once per name.
void Count(std::string_view name, std::string_view help, std::string_view labels = {},
           unsigned long long n = 1);
// One observation of a duration, in seconds, into the histogram `name`.
void Observe(std::string_view name, std::string_view help, double seconds);
// The same, into the series of the histogram with the label text `labels`.
void Observe(std::string_view name, std::string_view help, std::string_view labels, double seconds);

struct Gauge {
  std::string name, help, labels;
  double value = 0;
  const char* type = "gauge";  // or "counter", for totals kept elsewhere
};
// The exposition text: every counter and histogram, then the gauges given.
std::string Render(const std::vector<Gauge>& gauges);

// Label value escaped as the format asks (backslash, quote, newline).
std::string LabelValue(std::string_view v);

}  // namespace vmetrics
