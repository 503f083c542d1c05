// Saves per second into the SQLite key table through the store's queue, on a real file (put it
// on a disk, not on tmpfs: the sync of each commit is what is measured). Two loads:
//   burst   CLIENTS records (default 4096) changed and queued at once, until all are written;
//   steady  THREADS threads (default 8) each asking saves of their own clients back to back for
//           SECONDS (default 3), as refreshes ending side by side do;
//   reads   SAVE_RATE saves a second (default 1500) of records of about RECORD_BYTES (3000, a
//           refreshed record's size) for SECONDS, while one thread reads READ_RATE (100) a second
//           of other clients' rows, as first-sight lookups do: the reads' latency.
// Prints saves/s and the commits the file saw (its header's change counter) to standard error;
// the agent's log lines go to standard output.
//
//   sqlite_save_bench DIR     (the file is DIR/vantad.db, made anew)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/license.h"
#include "vantad/base/metrics.h"
#include "vantad/store/connection_store.h"

namespace {

using Clock = std::chrono::steady_clock;

long Env(const char* name, long def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atol(v) : def;
}

// The file change counter of the database header: one more at every commit.
uint32_t Commits(const std::string& db) {
  std::ifstream in(db, std::ios::binary);
  unsigned char b[28] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  return (uint32_t{b[24]} << 24) | (uint32_t{b[25]} << 16) | (uint32_t{b[26]} << 8) | b[27];
}

// Records the store has written (its "ok" saves).
long Written() {
  const std::string text = vmetrics::Render({});
  const std::string key = R"(vantad_store_operations_total{store="sqlite",op="save",result="ok"} )";
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

// The connection table as the queued writes read it.
class Table {
 public:
  void Put(int64_t id, int version, size_t pad = 0) {
    std::lock_guard<std::mutex> g(mu_);
    auto& r = recs_[id];
    r.Cliente.Mutable().Id = id;
    // `pad` bytes more make it as large as a refreshed record.
    r.Cliente.Mutable().Nome =
        "Cliente " + std::to_string(id) + " v" + std::to_string(version) + std::string(pad, 'x');
    r.Cliente.Mutable().Host = "10.1." + std::to_string(id % 250) + ".7";
  }
  TConnectionStore::RecordSource Source() {
    return [this](int64_t id, VantaConnectionInfoType& out) {
      std::lock_guard<std::mutex> g(mu_);
      const auto it = recs_.find(id);
      if (it == recs_.end()) return false;
      out = it->second;
      return true;
    };
  }

 private:
  std::mutex mu_;
  std::map<int64_t, VantaConnectionInfoType> recs_;
};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sqlite_save_bench DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);
  const std::string db = dir + "/vantad.db";
  std::filesystem::remove(db);
  const long clients = Env("CLIENTS", 4096), threads = Env("THREADS", 8),
             seconds = Env("SECONDS", 3);

  qor::TPublished<TQORLicense> me{DefaultLicense()};
  Table table;
  TConnectionStore store(me);
  store.SetRecordSource(table.Source());
  store.DbUse_SqLite3 = true;
  store.sqlite_init(db);
  if (!store.DbUse_SqLite3) {
    std::fprintf(stderr, "cannot open %s\n", db.c_str());
    return 1;
  }

  for (int round = 0; round < 3; ++round) {
    const uint32_t c0 = Commits(db);
    const auto t0 = Clock::now();
    for (int64_t id = 1; id <= clients; ++id) {
      table.Put(id, round);
      store.Save(id);
    }
    if (!store.FlushSqlite(std::chrono::minutes(10))) std::fprintf(stderr, "flush timed out\n");
    const double s = Seconds(Clock::now() - t0);
    std::fprintf(stderr, "burst  round %d (%s): %ld saves in %.3f s = %.0f saves/s, %u commits\n",
                 round, round == 0 ? "inserts" : "updates", clients, s, clients / s,
                 Commits(db) - c0);
  }

  // Each thread saves its own clients one after another, each save waiting for the one before
  // it to be written (as a refresh's save follows its record's previous one).
  std::atomic<bool> stop{false};
  std::atomic<long> saved{0};
  const uint32_t c0 = Commits(db);
  const long w0 = Written();
  std::vector<std::thread> ts;
  const auto t0 = Clock::now();
  for (long t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int v = 100; !stop; ++v) {
        const int64_t id = 1 + (t * 97 + v) % clients;
        table.Put(id, v);
        store.Save(id);
        saved.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  store.FlushSqlite(std::chrono::minutes(10));
  const double s = Seconds(Clock::now() - t0);
  std::fprintf(stderr,
               "steady %ld threads: %ld saves asked in %.3f s (%.0f/s), %ld written (%.0f/s), "
               "%u commits (%.0f/s)\n",
               threads, saved.load(), s, saved.load() / s, Written() - w0, (Written() - w0) / s,
               Commits(db) - c0, (Commits(db) - c0) / s);

  // Saves at a steady rate while first-sight reads of clients not being saved go on.
  const long save_rate = Env("SAVE_RATE", 1500), read_rate = Env("READ_RATE", 100),
             bytes = Env("RECORD_BYTES", 3000);
  const int64_t readers_from = 1000000;
  for (int64_t id = readers_from; id < readers_from + 2000; ++id) {
    table.Put(id, 1, static_cast<size_t>(bytes));
    store.Save(id);
  }
  store.FlushSqlite(std::chrono::minutes(10));
  stop = false;
  const uint32_t rc0 = Commits(db);
  const long rw0 = Written();
  std::vector<double> lat;
  const auto rt0 = Clock::now();
  std::thread saver([&] {
    const auto step = std::chrono::nanoseconds(1000000000L / std::max(1L, save_rate));
    auto next = Clock::now();
    for (int64_t n = 0; !stop; ++n) {
      const int64_t id = 1 + n % (clients * 8);
      table.Put(id, static_cast<int>(n), static_cast<size_t>(bytes));
      store.Save(id);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread reader([&] {
    const auto step = std::chrono::nanoseconds(1000000000L / std::max(1L, read_rate));
    auto next = Clock::now();
    for (int64_t n = 0; !stop; ++n) {
      // A record the table does not hold (as a first sight): straight to the file.
      VantaConnectionInfoType rec;
      rec.Cliente.Mutable().Id = readers_from + (n * 7919) % 2000;
      const auto t = Clock::now();
      store.db_read(rec);
      lat.push_back(Seconds(Clock::now() - t) * 1000);
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  saver.join();
  reader.join();
  store.FlushSqlite(std::chrono::minutes(10));
  const double rs = Seconds(Clock::now() - rt0);
  std::sort(lat.begin(), lat.end());
  const auto pct = [&](double q) {
    return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))];
  };
  std::fprintf(stderr,
               "reads  %zu reads at %ld/s while saving %ld/s of %ld-byte records: p50 %.3f ms, "
               "p99 %.3f ms, longest %.3f ms; %ld written (%.0f/s), %u commits (%.0f/s)\n",
               lat.size(), read_rate, save_rate, bytes, pct(0.5), pct(0.99),
               lat.empty() ? 0.0 : lat.back(), Written() - rw0, (Written() - rw0) / rs,
               Commits(db) - rc0, (Commits(db) - rc0) / rs);
  store.Shutdown();
  return 0;
}
