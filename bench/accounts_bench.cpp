// Memory of the operator's race accounts at their worst: N clients (100 000 by default), each
// with a refresh and three races of 24 candidates (the detected and configured addresses, the
// 16 VPN entries shown of a longer list, four relays, two second probes), every candidate with
// its timing and most with a detail. Prints the heap and resident memory the accounts take, and
// checks by reading every account back that all of it is there.
//
//   accounts_bench [clients]    NAMES=1: configured addresses are host names, not IPv4
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "vantad/detect/race_account.h"

namespace {

using raceacct::Kind;
using raceacct::Result;

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

size_t HeapBytes() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string Ip(int a, int b, int c, int d) {
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
         std::to_string(d);
}

raceacct::TRace Race(int64_t id, int server, int64_t now_ms) {
  const int h = static_cast<int>((id >> 8) & 0xFF), l = static_cast<int>(id & 0xFF);
  raceacct::TRace r;
  r.started_ms = now_ms - 60000 + server * 7000;
  int64_t t = 0;
  const auto add = [&](Kind k, std::string addr, int64_t start, Result res, int64_t dur,
                       std::string detail) {
    r.candidates.push_back({k, std::move(addr), start, res, dur, std::move(detail)});
  };
  const std::string detected = Ip(192, 168, h, 10 + server);
  // Configured addresses are mostly IPv4 with a port; names cost their length (NAMES=1).
  static const bool names = std::getenv("NAMES") != nullptr;
  const std::string configured =
      names ? "loja" + std::to_string(id) + ".example.net:" + std::to_string(8443 + server)
            : Ip(172, 16 + (h & 15), l, 20 + server) + ":8443";
  add(Kind::kDetected, detected, 0, Result::kWrongClient, 12 + id % 40, std::to_string(id + 1));
  add(Kind::kConfigured, configured, 0, Result::kRefused, id % 3, "");
  for (int k = 0; k < 16; ++k) {  // the walk: each entry starts as the one before ends
    const int64_t dur = k % 4 == 0 ? 5000 : 1 + (id + k) % 900;
    add(Kind::kVpn, Ip(10, 251 + k % 5, h, (l + k / 5) & 0xFF), t, Result::kTimeout, dur,
        k % 4 == 0 ? "Operation timed out after 5000 milliseconds with 0 bytes received" : "");
    t += dur;
  }
  r.vpn_end = r.candidates.size();
  r.vpn_more = 250;
  add(Kind::kRelay, "relay1.vantad.example", 250, Result::kOk, 31 + id % 60, "");
  add(Kind::kRelay, "relay2.vantad.example", 50, Result::kHttpStatus, 18, "502");
  add(Kind::kRelay, "relay3.vantad.example", 50, Result::kTls, 3,
      "OpenSSL SSL_connect: SSL_ERROR_SYSCALL");
  add(Kind::kRelay, "relay4.vantad.example", 0, Result::kNotStarted, 0, "");
  add(Kind::kDetected, detected, 300, Result::kWrongClient, 9, "second probe: 5");
  add(Kind::kRelay, "relay1.vantad.example", 320, Result::kOk, 25, "second probe");
  r.winner = 18;
  r.why = raceacct::Why::kSecondProbe;
  r.decided_ms = r.started_ms + 345;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t n = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  malloc_trim(0);
  const size_t heap0 = HeapBytes();
  const long rss0 = ResidentKiB();
  auto* accounts = new raceacct::TAccounts;
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t id = 1; id <= n; ++id) {
    accounts->RefreshStarted(id);
    accounts->RefreshEndpoint(id, "https://config1.vantad.example", "Couldn't connect to server",
                              false, false);
    accounts->RefreshEndpoint(id, "https://config2.vantad.example", "", true, true);
    accounts->RefreshFinished(id);
    for (int s = 0; s < raceacct::kServers; ++s)
      accounts->PutRace(id, static_cast<raceacct::Server>(s), Race(id, s, now_ms));
  }
  const double fill_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  malloc_trim(0);
  const size_t heap = HeapBytes() - heap0;
  const long rss = ResidentKiB() - rss0;

  // Everything must come back as it went in.
  int64_t candidates = 0, wrong = 0;
  for (int64_t id = 1; id <= n; ++id) {
    const auto a = accounts->Get(id);
    if (!a || !a->refresh || !a->refresh->accepted) {
      ++wrong;
      continue;
    }
    for (int s = 0; s < raceacct::kServers; ++s) {
      if (!a->races[s]) {
        ++wrong;
        continue;
      }
      const raceacct::TRace want = Race(id, s, now_ms);
      const raceacct::TRace& got = *a->races[s];
      candidates += static_cast<int64_t>(got.candidates.size());
      bool same = got.candidates.size() == want.candidates.size() && got.winner == want.winner &&
                  got.decided_ms == want.decided_ms && got.vpn_more == want.vpn_more;
      for (size_t i = 0; same && i < got.candidates.size(); ++i) {
        const auto &x = got.candidates[i], &y = want.candidates[i];
        same = x.kind == y.kind && x.address == y.address && x.start_ms == y.start_ms &&
               x.result == y.result && x.duration_ms == y.duration_ms && x.detail == y.detail;
      }
      wrong += same ? 0 : 1;
    }
  }
  std::printf(
      "accounts: %lld clients, %lld candidates read back (%lld races differ), filled in "
      "%.1f s\n",
      static_cast<long long>(n), static_cast<long long>(candidates), static_cast<long long>(wrong),
      fill_s);
  std::printf(
      "heap taken by the accounts: %.1f MB (%.0f bytes a client); resident grew by %.1f "
      "MB\n",
      static_cast<double>(heap) / 1e6, static_cast<double>(heap) / static_cast<double>(n),
      static_cast<double>(rss) * 1024 / 1e6);
  delete accounts;
  return wrong == 0 && candidates == n * 3 * 24 ? 0 : 1;
}
