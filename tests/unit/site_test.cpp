// The site's scripts against a real redis-server: one claim wins the lease, a fresh shared
// record is taken instead of a refresh, a write never puts an older record over a newer one,
// the end of a refresh gives the lease back and tells the peers, a failure holds the site's
// next try back, a forced retest writes whoever holds the lease, and a lapsed lease is counted.
#include "vantad/store/site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/redis_server.h"

namespace {

using namespace std::chrono_literals;
constexpr uint16_t kRedisPort = 16620;

TSiteSettings Settings(const testsupport::RedisServer& redis) {
  TSiteSettings s;
  s.site_id = "t";
  s.redis_address = redis.Address();
  s.lease = 3000ms;
  s.refresh_age_ms = 10000;
  s.retry_max_ms = 8000;
  s.agent = "test";
  return s;
}

TSite::ClaimResult Claim(TSite& site, int64_t id, int64_t now_ms, int64_t local_age_ms) {
  auto p = std::make_shared<std::promise<TSite::ClaimResult>>();
  auto f = p->get_future();
  site.ClaimRefresh(id, now_ms, local_age_ms, [p](TSite::ClaimResult r) { p->set_value(r); });
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

TSite::Wrote Finish(TSite& site, int64_t id, const std::string& json, int64_t age_ms, bool failed,
                    int64_t now_ms) {
  auto p = std::make_shared<std::promise<TSite::Wrote>>();
  auto f = p->get_future();
  site.Finish(
      id, failed, now_ms,
      [&](std::string& j, int64_t& a, bool& web) {
        j = json;
        a = age_ms;
        web = !failed;
        return true;
      },
      [p](TSite::Wrote w) { p->set_value(w); });
  EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  return f.get();
}

struct Heard {
  std::mutex mu;
  std::vector<int64_t> ids;
  bool Has(int64_t id) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> g(mu);
        for (int64_t x : ids)
          if (x == id) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(Site, OneClaimWinsAndOnlyNewerRecordsAreWrittenThroughTheScripts) {
  testsupport::RedisServer redis(kRedisPort);
  ASSERT_TRUE(redis.Start());
  Heard heard;  // before the sites: b's subscriber calls into it until b is stopped
  TSite a(Settings(redis)), b(Settings(redis));
  b.Start([&heard](int64_t id) {
    std::lock_guard<std::mutex> g(heard.mu);
    heard.ids.push_back(id);
  });
  a.Start([](int64_t) {});
  std::this_thread::sleep_for(300ms);  // b's subscription in place
  const int64_t never = -62135596800000;
  const int64_t t0 = 1800000000000;

  // Two agents find client 7 due at once: one refreshes, the other waits for it.
  EXPECT_EQ(Claim(a, 7, t0, never).kind, TSite::Claim::kWon);
  const TSite::ClaimResult busy = Claim(b, 7, t0, never);
  EXPECT_EQ(busy.kind, TSite::Claim::kBusy);
  EXPECT_GT(busy.hold_ms, 0);
  EXPECT_LE(busy.hold_ms, 3000);
  EXPECT_EQ(redis.Cli("GET vantad:site:t:lease:7"), a.Token());

  // The holder's writes during its refresh, at one age, are taken; at the end the lease goes
  // and the peers hear of it.
  EXPECT_EQ(a.Write(7, R"({"mid":1})", t0, false), TSite::Wrote::kWritten);
  EXPECT_EQ(Finish(a, 7, R"({"end":1})", t0, false, t0 + 100), TSite::Wrote::kWritten);
  EXPECT_EQ(redis.Cli("GET conn:cliente:7"), R"({"end":1})");
  EXPECT_EQ(redis.Cli("EXISTS vantad:site:t:lease:7"), "0");
  EXPECT_TRUE(heard.Has(7));
  EXPECT_EQ(a.State().refreshes, 1u);

  // A copy not newer than the site's is refused, whoever writes it; a newer one is taken.
  EXPECT_EQ(b.Write(7, R"({"old":1})", t0 - 1, true), TSite::Wrote::kStale);
  EXPECT_EQ(b.Write(7, R"({"same":1})", t0, true), TSite::Wrote::kStale);
  EXPECT_EQ(redis.Cli("GET conn:cliente:7"), R"({"end":1})");

  // Due here, fresh in the site: the shared record is taken, no lease.
  const TSite::ClaimResult fresh = Claim(b, 7, t0 + 5000, never);
  EXPECT_EQ(fresh.kind, TSite::Claim::kFresh);
  EXPECT_EQ(fresh.record, R"({"end":1})");
  EXPECT_EQ(fresh.hold_ms, 5000);  // until the shared record is due
  EXPECT_EQ(redis.Cli("EXISTS vantad:site:t:lease:7"), "0");

  // A failed refresh holds the site's next try back, 1 s then 2 s ...
  const int64_t t1 = t0 + 20000;
  EXPECT_EQ(Claim(b, 7, t1, t0).kind, TSite::Claim::kWon);
  EXPECT_EQ(Finish(b, 7, R"({"failed":1})", t0, true, t1), TSite::Wrote::kWritten);
  TSite::ClaimResult held = Claim(a, 7, t1 + 400, t0);
  EXPECT_EQ(held.kind, TSite::Claim::kHeld);
  EXPECT_EQ(held.hold_ms, 600);
  EXPECT_EQ(held.record, R"({"failed":1})");
  EXPECT_EQ(Claim(a, 7, t1 + 1000, t0).kind, TSite::Claim::kWon);
  EXPECT_EQ(Finish(a, 7, R"({"failed":2})", t0, true, t1 + 1500), TSite::Wrote::kWritten);
  EXPECT_EQ(Claim(b, 7, t1 + 3000, t0).kind, TSite::Claim::kHeld);
  EXPECT_EQ(Claim(b, 7, t1 + 3500, t0).kind, TSite::Claim::kWon);
  // ... and a success clears it (a fresh record then needs no refresh).
  EXPECT_EQ(Finish(b, 7, R"({"ok":1})", t1 + 3500, false, t1 + 3600), TSite::Wrote::kWritten);
  EXPECT_EQ(Claim(a, 7, t1 + 3700, t1).kind, TSite::Claim::kFresh);

  // A forced retest writes at the site's age while a peer holds the lease.
  const int64_t t2 = t1 + 30000;
  EXPECT_EQ(Claim(a, 7, t2, t1 + 3500).kind, TSite::Claim::kWon);
  b.Forced(7);
  EXPECT_EQ(Finish(b, 7, R"({"forced":1})", t1 + 3500, false, t2 + 10), TSite::Wrote::kWritten);
  EXPECT_EQ(redis.Cli("GET conn:cliente:7"), R"({"forced":1})");
  EXPECT_EQ(redis.Cli("GET vantad:site:t:lease:7"), a.Token());  // not b's to give back

  // A lease that lapsed (taken by the peer meanwhile) is counted lost; the newer result is
  // still the site's.
  redis.Cli("SET vantad:site:t:lease:7 other-agent PX 3000");
  EXPECT_EQ(Finish(a, 7, R"({"late":1})", t2, false, t2 + 50), TSite::Wrote::kWritten);
  EXPECT_EQ(a.State().leases_lost, 1u);
  EXPECT_EQ(redis.Cli("GET conn:cliente:7"), R"({"late":1})");
  EXPECT_EQ(redis.Cli("GET vantad:site:t:lease:7"), "other-agent");
}

TEST(Site, ALeaseIsRenewedWhileItsRefreshRunsAndPeersAreListed) {
  testsupport::RedisServer redis(kRedisPort + 1);
  ASSERT_TRUE(redis.Start());
  TSiteSettings s = Settings(redis);
  s.lease = 600ms;
  TSite a(s), b(s);
  a.Start([](int64_t) {});
  b.Start([](int64_t) {});
  EXPECT_EQ(Claim(a, 9, 1800000000000, 0).kind, TSite::Claim::kWon);
  // Three lease times later it is still held: renewed every third of it.
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(redis.Cli("GET vantad:site:t:lease:9"), a.Token());
  EXPECT_EQ(Claim(b, 9, 1800000000000, 0).kind, TSite::Claim::kBusy);
  // The one of the two that wrote its presence second lists both.
  EXPECT_EQ(std::max(a.State().peers.size(), b.State().peers.size()), 2u);
  EXPECT_TRUE(a.State().on);
  // An agent that stops renewing loses it within one lease time.
  a.Stop();
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(redis.Cli("EXISTS vantad:site:t:lease:9"), "0");
}

TEST(Site, WithoutRedisEveryClaimIsARefreshAloneAndAnswersAtOnce) {
  TSiteSettings s;
  s.site_id = "t";
  s.redis_address = "127.0.0.1:1";  // nothing listens
  TSite site(s);
  site.Start([](int64_t) {});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Claim(site, 3, 0, 0).kind, TSite::Claim::kApart);
  EXPECT_TRUE(site.State().apart);
  EXPECT_EQ(site.Write(3, "{}", 1, true), TSite::Wrote::kFailed);
}

}  // namespace
