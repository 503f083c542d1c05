#include "vantad/base/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vmetrics {
namespace {

// Upper bounds in seconds. The lowest ones tell LAN probes (a few milliseconds) apart from
// relays and VPN addresses (tens to hundreds); the highest cover scans and hung refreshes.
constexpr std::array<double, 16> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,      2.5,   5,    10,    30,   60,  180};

// A thread's own part of one counter: only that thread writes it (a plain add, no locked
// instruction, no cache line shared with the other I/O threads); the page reads it.
struct Shard {
  std::atomic<unsigned long long> count{0};
};

struct Series {
  std::string help;
  bool histogram = false;
  // Counts of threads that have ended, and every histogram observation.
  std::atomic<unsigned long long> count{0};
  std::array<std::atomic<unsigned long long>, kBuckets.size()> buckets{};
  std::atomic<long long> sum_us{0};
  std::vector<Shard*> shards;  // of the living threads; under the registry's lock

  unsigned long long Total() const {
    unsigned long long n = count.load(std::memory_order_relaxed);
    for (const Shard* sh : shards) n += sh->count.load(std::memory_order_relaxed);
    return n;
  }
};

struct Registry {
  std::shared_mutex mu;
  // name -> labels -> series; maps keep the page's order stable.
  std::map<std::string, std::map<std::string, std::unique_ptr<Series>>, std::less<>> names;
};

Registry& Reg() {
  static Registry* const r = new Registry;  // bumped until the process ends
  return *r;
}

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
  if (!s) {
    s = std::make_unique<Series>();
    s->help = std::string(help);
    s->histogram = histogram;
  }
  return *s;
}

// Each thread finds its shards by (name, labels) without any shared lock once it has counted
// a series; a thread that ends folds its counts into the series.
struct KeyView {
  std::string_view name, labels;
};
struct Key {
  std::string name, labels;
};
struct KeyHash {
  using is_transparent = void;
  size_t operator()(const KeyView& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) * 31 + std::hash<std::string_view>{}(k.labels);
  }
  size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.name, k.labels}); }
};
struct KeyEq {
  using is_transparent = void;
  static KeyView V(const Key& k) { return {k.name, k.labels}; }
  static KeyView V(const KeyView& k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return V(a).name == V(b).name && V(a).labels == V(b).labels;
  }
};

class ThreadCounters {
 public:
  ThreadCounters() = default;
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;
  ~ThreadCounters() {
    Registry& r = Reg();
    std::unique_lock<std::shared_mutex> g(r.mu);
    for (auto& [key, e] : map_) {
      e.series->count.fetch_add(e.shard->count.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
      auto& v = e.series->shards;
      v.erase(std::remove(v.begin(), v.end(), e.shard.get()), v.end());
    }
  }

  Shard& Get(std::string_view name, std::string_view help, std::string_view labels) {
    const auto it = map_.find(KeyView{name, labels});
    if (it != map_.end()) return *it->second.shard;
    Series& s = Find(name, help, labels, false);
    Entry e{&s, std::make_unique<Shard>()};
    Shard& sh = *e.shard;
    {
      std::unique_lock<std::shared_mutex> g(Reg().mu);
      s.shards.push_back(&sh);
    }
    map_.emplace(Key{std::string(name), std::string(labels)}, std::move(e));
    return sh;
  }

 private:
  struct Entry {
    Series* series;
    std::unique_ptr<Shard> shard;
  };
  std::unordered_map<Key, Entry, KeyHash, KeyEq> map_;
};

std::string Braced(const std::string& labels, const std::string& extra = {}) {
  if (labels.empty() && extra.empty()) return {};
  if (labels.empty()) return "{" + extra + "}";
  if (extra.empty()) return "{" + labels + "}";
  return "{" + labels + "," + extra + "}";
}

}  // namespace

void Count(std::string_view name, std::string_view help, std::string_view labels,
           unsigned long long n) {
  thread_local ThreadCounters counters;
  std::atomic<unsigned long long>& c = counters.Get(name, help, labels).count;
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void Declare(std::string_view name, std::string_view help, std::string_view labels) {
  Find(name, help, labels, false);
}

void DeclareHistogram(std::string_view name, std::string_view help, std::string_view labels) {
  Find(name, help, labels, true);
}

void Observe(std::string_view name, std::string_view help, double seconds) {
  Observe(name, help, {}, seconds);
}

void Observe(std::string_view name, std::string_view help, std::string_view labels,
             double seconds) {
  Series& s = Find(name, help, labels, true);
  for (size_t i = 0; i < kBuckets.size(); ++i)
    if (seconds <= kBuckets[i]) s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
  s.sum_us.fetch_add(static_cast<long long>(seconds * 1e6), std::memory_order_relaxed);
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
          out += fmt::format("{}{} {}\n", name, Braced(labels), s->Total());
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
