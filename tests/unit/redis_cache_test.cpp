// The Redis client against real redis-server processes: authentication on every connection,
// scripts, PUBLISH and a subscriber's own connection, writes counted only once a replica holds
// them; and a Sentinel group (a master, two replicas, three Sentinels) whose master the client
// finds, and follows when it stops answering.
#include "vantad/store/redis_cache.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/redis_server.h"
#include "vantad/event_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kPortBase = 17300;
constexpr const char* kPassword = "s3cret-site-pw";

TRedisCache::Options Quick() {
  TRedisCache::Options o;
  o.connect_timeout = milliseconds(500);
  o.io_timeout = milliseconds(500);
  return o;
}

std::vector<std::string> Auth() {
  return {"--requirepass", kPassword, "--masterauth", kPassword};
}

template <class F>
bool WaitFor(F f, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return f();
}

TEST(RedisCacheTest, PasswordScriptsPublishAndOwnConnection) {
  testsupport::RedisServer redis(kPortBase, Auth(), kPassword);
  ASSERT_TRUE(redis.Start());
  std::string err;
  {
    TRedisCache without(redis.Address(), Quick());
    EXPECT_FALSE(without.Set("k", "v", err));
    EXPECT_NE(err.find("NOAUTH"), std::string::npos) << err;
    TRedisCache::Options wrong = Quick();
    wrong.password = "not-it";
    TRedisCache bad(redis.Address(), wrong);
    EXPECT_FALSE(bad.Set("k", "v", err));
    EXPECT_NE(err.find("AUTH"), std::string::npos) << err;
    EXPECT_EQ(err.find("not-it"), std::string::npos) << err;  // never echoed
  }
  TRedisCache::Options o = Quick();
  o.password = kPassword;
  TRedisCache c(redis.Address(), o);
  EXPECT_EQ(c.CurrentMaster(), redis.Address());
  EXPECT_EQ(c.Password(), kPassword);
  ASSERT_TRUE(c.Set("k", "v1", err)) << err;
  std::string v;
  ASSERT_TRUE(c.Get("k", v, err));
  EXPECT_EQ(v, "v1");

  // A compare-and-set script: its keys, its arguments and its reply kinds come through; run
  // again after the server forgot it (a master that never saw it), it still runs.
  const std::string script =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('SET', KEYS[1], ARGV[2]) "
      "return 1 end return {ARGV[1], 'no'}";
  TRedisValue r;
  ASSERT_TRUE(c.Eval(script, {"k"}, {"v1", "v2"}, r, err)) << err;
  EXPECT_EQ(r.kind, TRedisValue::Kind::kInteger);
  EXPECT_EQ(r.integer, 1);
  EXPECT_EQ(redis.Cli("GET k"), "v2");
  ASSERT_TRUE(c.Eval(script, {"k"}, {"v1", "v3"}, r, err)) << err;  // by its digest
  ASSERT_EQ(r.kind, TRedisValue::Kind::kArray);
  ASSERT_EQ(r.elements.size(), 2u);
  EXPECT_EQ(r.elements[0].str, "v1");
  EXPECT_EQ(r.elements[1].str, "no");
  EXPECT_EQ(redis.Cli("SCRIPT FLUSH"), "OK");
  ASSERT_TRUE(c.Eval(script, {"k"}, {"v2", "v4"}, r, err)) << err;
  EXPECT_EQ(redis.Cli("GET k"), "v4");
  EXPECT_FALSE(c.Eval("return redis.error_reply('lease lost')", {}, {}, r, err));
  EXPECT_NE(err.find("lease lost"), std::string::npos) << err;

  // A subscriber on a connection of its own hears what Publish sends.
  redisContext* sub = c.OpenConnection(err);
  ASSERT_NE(sub, nullptr) << err;
  auto* ok = static_cast<redisReply*>(redisCommand(sub, "SUBSCRIBE chan"));
  ASSERT_NE(ok, nullptr);
  freeReplyObject(ok);
  ASSERT_TRUE(c.Publish("chan", "42", err)) << err;
  void* raw = nullptr;
  ASSERT_EQ(redisGetReply(sub, &raw), REDIS_OK);
  auto* msg = static_cast<redisReply*>(raw);
  ASSERT_EQ(msg->type, REDIS_REPLY_ARRAY);
  ASSERT_EQ(msg->elements, 3u);
  EXPECT_EQ(std::string(msg->element[2]->str, msg->element[2]->len), "42");
  freeReplyObject(msg);
  redisFree(sub);

  // Without a replica no write is acknowledged: refused within the WAIT bound, though the
  // master holds it.
  TRedisCache::Options acked = o;
  acked.ack_replicas = 1;
  acked.ack_timeout = milliseconds(200);
  TRedisCache a(redis.Address(), acked);
  const auto t0 = Clock::now();
  EXPECT_FALSE(a.Set("k", "alone", err));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(err.find("not acknowledged"), std::string::npos) << err;
  EXPECT_EQ(redis.Cli("GET k"), "alone");
  EXPECT_TRUE(a.Get("k", v, err));  // reads wait for nobody
}

// The device events' PUBLISH goes over a connection of its own, which authenticates too.
TEST(RedisCacheTest, DeviceEventsPublishAuthenticates) {
  testsupport::RedisServer redis(kPortBase + 1, Auth(), kPassword);
  ASSERT_TRUE(redis.Start());
  TRedisCache::Options o;
  o.password = kPassword;
  TRedisCache c(redis.Address(), o);
  std::string err;
  redisContext* sub = c.OpenConnection(err);
  ASSERT_NE(sub, nullptr) << err;
  auto* ok = static_cast<redisReply*>(redisCommand(sub, "SUBSCRIBE vantad:events"));
  ASSERT_NE(ok, nullptr);
  freeReplyObject(ok);
  TEventBus bus;
  TEventBusSettings s;
  s.redis_address = redis.Address();
  s.redis_channel = "vantad:events";
  s.redis_password = kPassword;
  bus.Start(s);
  bus.Publish("device_new", R"({"n":1})");
  void* raw = nullptr;
  ASSERT_EQ(redisGetReply(sub, &raw), REDIS_OK) << sub->errstr;
  auto* msg = static_cast<redisReply*>(raw);
  ASSERT_EQ(msg->type, REDIS_REPLY_ARRAY);
  ASSERT_EQ(msg->elements, 3u);
  EXPECT_EQ(std::string(msg->element[2]->str, msg->element[2]->len), R"({"n":1})");
  freeReplyObject(msg);
  redisFree(sub);
  bus.Stop();
}

// The master found through the Sentinels, then a master that stops answering (SIGSTOP) with
// the Sentinel the client used: the client follows the one the others elect within 10 s, every write it acknowledged before is there,
// and writes go on there.
TEST(RedisCacheTest, SentinelMasterFoundAndFollowed) {
  testsupport::SentinelGroup group(kPortBase + 20, kPassword);
  ASSERT_TRUE(group.Start());
  TRedisCache::Options o = Quick();
  o.password = kPassword;
  o.sentinels = {"127.0.0.1:1"};  // a Sentinel that is down is passed over
  for (const auto& a : group.SentinelAddresses()) o.sentinels.push_back(a);
  o.master_name = "vantad";
  o.ack_replicas = 1;
  TRedisCache c("127.0.0.1:1", o);  // the address is not used with Sentinels
  std::string err;
  ASSERT_TRUE(c.Set("before", "0", err)) << err;
  EXPECT_EQ(c.CurrentMaster(), group.Server(0).Address());
  EXPECT_EQ(group.Server(0).Cli("GET before"), "0");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c.Set("k" + std::to_string(i), "v", err)) << err;
  const uint64_t epoch = c.MasterEpoch();

  // The Sentinel the client asked and listened to hangs as well: the others are asked, and
  // listened to, in its place.
  group.Sentinel(0).Pause();
  group.Server(0).Pause();
  const auto t0 = Clock::now();
  // Writes keep being tried meanwhile: they fail within the client's limits, or land on the
  // new master.
  std::string master;
  while (Clock::now() - t0 < std::chrono::seconds(10)) {
    const auto t1 = Clock::now();
    const bool ok = c.Set("during", "1", err);
    EXPECT_LT(Clock::now() - t1, std::chrono::seconds(8));
    master = c.CurrentMaster();
    if (ok && master != group.Server(0).Address()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const auto followed = Clock::now() - t0;
  EXPECT_LT(followed, std::chrono::seconds(10));
  ASSERT_NE(master, group.Server(0).Address());
  EXPECT_EQ(master, group.Master());
  EXPECT_GT(c.MasterEpoch(), epoch);
  testsupport::RedisServer* now = group.ServerAt(master);
  ASSERT_NE(now, nullptr);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(now->Cli("GET k" + std::to_string(i)), "v") << i;
  EXPECT_EQ(now->Cli("GET during"), "1");
  std::string v;
  EXPECT_TRUE(c.Get("before", v, err)) << err;
  std::printf("failover followed in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(followed).count()));

  // The old master, back, is made a replica: the client stays with the new one.
  group.Server(0).Resume();
  EXPECT_TRUE(WaitFor([&] { return group.Server(0).Cli("ROLE").rfind("slave", 0) == 0; },
                      std::chrono::seconds(15)));
  ASSERT_TRUE(c.Set("after", "2", err)) << err;
  EXPECT_EQ(c.CurrentMaster(), master);
  EXPECT_EQ(now->Cli("GET after"), "2");
}

}  // namespace
