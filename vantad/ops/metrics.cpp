#include "vantad/ops/metrics.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace vmetrics {
namespace {

// Upper bounds in seconds, in rising order. Series sizes its bucket array from this list and
// Render prints the same bounds as the "le" labels, so a change here reaches both.
constexpr std::array<double, 10> kBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 180};

struct Series {
  std::string help;
  bool histogram = false;
  std::atomic<unsigned long long> count{0};
  std::array<std::atomic<unsigned long long>, kBuckets.size()> buckets{};
  std::atomic<long long> sum_us{0};
};

struct Registry {
  std::shared_mutex mu;
  // name -> labels -> series; maps keep the page's order stable.
  std::map<std::string, std::map<std::string, std::unique_ptr<Series>>, std::less<>> names;
};

Registry& Reg() {
  // Left undestroyed so that threads that still count or end while the process exits find the
  // registry and its lock intact.
  static Registry* const r = new Registry;  // bumped until the process ends
  return *r;
}

// Searches under the shared lock first and takes the exclusive one just to create. The help text
// and the kind are fixed by the call that creates the series; later calls get it as it stands.
Series& Find(std::string_view name, std::string_view help, std::string_view labels,
             bool histogram) {
  Registry& r = Reg();
  {
    std::shared_lock<std::shared_mutex> g(r.mu);
    const auto n = r.names.find(name);
    if (n != r.names.end()) {
      const auto s = n->second.find(std::string(labels));
      if (s != n->second.end()) return *s->second;
    }
  }
  std::unique_lock<std::shared_mutex> g(r.mu);
  auto& by_labels = r.names[std::string(name)];
  auto& s = by_labels[std::string(labels)];
  // Checked again because another thread may have created the series between the two locks;
  // replacing it would leave that thread's reference dangling.
  if (!s) {
    s = std::make_unique<Series>();
    s->help = std::string(help);
    s->histogram = histogram;
  }
  return *s;
}

std::string Braced(const std::string& labels, const std::string& extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  if (labels.empty()) return "{" + extra + "}";
  if (extra.empty()) return "{" + labels + "}";
  return "{" + labels + "," + extra + "}";
}

}  // namespace

void Count(std::string_view name, std::string_view help, std::string_view labels,
           unsigned long long n) {
  Find(name, help, labels, false).count += n;
}

void Observe(std::string_view name, std::string_view help, double seconds) {
  Observe(name, help, {}, seconds);
}

void Observe(std::string_view name, std::string_view help, std::string_view labels,
             double seconds) {
  Series& s = Find(name, help, labels, true);
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) ++s.buckets[i];
  ++s.count;
  s.sum_us += static_cast<long long>(seconds * 1e6);
}

std::string LabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string Render(const std::vector<Gauge>& gauges) {
  std::string out;
  {
    Registry& r = Reg();
    std::shared_lock<std::shared_mutex> g(r.mu);
    for (const auto& [name, by_labels] : r.names) {
      if (by_labels.empty()) continue;
      const Series& first = *by_labels.begin()->second;
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, first.help, name,
                         first.histogram ? "histogram" : "counter");
      for (const auto& [labels, s] : by_labels) {
        if (!s->histogram) {
          out += fmt::format("{}{} {}\n", name, Braced(labels), s->count.load());
          continue;
        }
        for (size_t i = 0; i < kBuckets.size(); ++i)
          out += fmt::format("{}_bucket{} {}\n", name,
                             Braced(labels, fmt::format("le=\"{}\"", kBuckets[i])),
                             s->buckets[i].load());
        out +=
            fmt::format("{}_bucket{} {}\n", name, Braced(labels, "le=\"+Inf\""), s->count.load());
        out += fmt::format("{}_sum{} {}\n", name, Braced(labels), s->sum_us.load() / 1e6);
        out += fmt::format("{}_count{} {}\n", name, Braced(labels), s->count.load());
      }
    }
  }
  std::string last;
  for (const Gauge& gg : gauges) {
    if (gg.name != last)
      out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", gg.name, gg.help, gg.name, gg.type);
    last = gg.name;
    out += fmt::format("{}{} {}\n", gg.name, Braced(gg.labels), gg.value);
  }
  return out;
}

}  // namespace vmetrics
