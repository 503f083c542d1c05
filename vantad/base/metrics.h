// The agent's own counters for operators, in the Prometheus text exposition format. Counters
// are counted per thread (after a thread's first count of a series, a lookup of its own and a
// plain add: no lock and no shared cache line on the request path) and summed when the page is
// made; histograms are process-wide relaxed atomics; gauges of the moment (threads, memory,
// list sizes) are read when the page is made. A series whose label values are known in advance
// is declared at zero where it is counted, so a scraper sees it before its first event (a rate
// over a series that appears late starts from its first count, not from zero).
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
// The counter `name` with `labels`, shown at zero until it is counted.
void Declare(std::string_view name, std::string_view help, std::string_view labels = {});
// The histogram `name` with `labels`, shown empty until its first observation.
void DeclareHistogram(std::string_view name, std::string_view help, std::string_view labels = {});

// One observation of a duration, in seconds, into the histogram `name`. Every histogram has
// the same buckets, from 1 ms (a probe on the LAN) to 3 minutes (a scan of a large network).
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
