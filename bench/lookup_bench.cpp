// Lookups of existing clients with 100, 10 000 and 100 000 records in the table: the index
// must keep the cost flat as the table grows. Uniformly random questions over the whole table
// are the worst case: each one misses the processor caches once on the index.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "qorlibs/license.h"
#include "vantad/detect/connections.h"

namespace {

struct Table {
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  TCloudWebHost cloud;
  VantaConnectionsType t{
      me, [](std::function<void()>) {}, {&probe::Engine::Get(), &vclock::Real(), &cloud}};
  explicit Table(int64_t n) {
    std::string text;
    for (int64_t id = 1; id <= n; ++id) {
      const int64_t idx = t.Get_Connection_Info(id * 7919, 0, text);
      // Fresh and reached: a lookup then starts nothing and logs nothing.
      t.WithRecord(idx, [](VantaConnectionInfoType& r) {
        r.AgeOfData = qor::TTime::Now();
        r.CfgInUse.Webserver_contest = 0;
      });
    }
  }
};

Table& TableOf(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Table>> tables;
  auto& p = tables[n];
  if (!p) p = std::make_unique<Table>(n);
  return *p;
}

void BM_LookupExisting(benchmark::State& state) {
  const int64_t n = state.range(0);
  Table& table = TableOf(n);
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int64_t> pick(1, n);
  std::string text;
  for (auto _ : state) {
    const int64_t idx = table.t.Get_Connection_Info(pick(rng) * 7919, 0, text);
    benchmark::DoNotOptimize(idx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupExisting)->Arg(100)->Arg(10000)->Arg(100000);

// The same tables, but the questions come from 100 clients spread over the whole table (a few
// programs asking about the clients they serve): what the index costs once the working set is
// warm.
void BM_LookupWorkingSet(benchmark::State& state) {
  const int64_t n = state.range(0);
  Table& table = TableOf(n);
  std::vector<int64_t> ids;
  for (int64_t k = 0; k < 100; ++k) ids.push_back((1 + k * (n / 100)) * 7919);
  size_t next = 0;
  std::string text;
  for (auto _ : state) {
    const int64_t idx = table.t.Get_Connection_Info(ids[next], 0, text);
    next = (next + 37) % ids.size();
    benchmark::DoNotOptimize(idx);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupWorkingSet)->Arg(100)->Arg(10000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
