// The identity changed through the library's LicInit while the agent serves: lookups, their
// kept replies, the device routes' reply and the store's stamp read it from other threads at
// the same time. Each reader sees one whole identity (never the texts of one call beside the
// ids of another), and once the calls stop every reply carries the last one. Built with
// ThreadSanitizer (scripts/test --tsan), an unguarded read of the identity fails here.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "include/vantad.h"
#include "qorlibs/json.h"
#include "tests/support/logged_dir.h"
#include "vantad/vanta.h"

namespace {

constexpr int64_t kFirstClient = 9100;
constexpr int kClients = 8;

// A client whose record is fresh and settled: its lookup starts no refresh.
VantaConnectionInfoType Settled(int64_t id) {
  VantaConnectionInfoType rec;
  rec.Cliente.Mutable().Id = id;
  rec.Cliente.Mutable().Nome = "Cliente " + std::to_string(id);
  rec.CfgInUse.Cliente = rec.Cliente;
  rec.CfgInUse.Webserver_contest = kContestReached;
  rec.AgeOfData = qor::TTime::Now();
  return rec;
}

// The identity of the n-th LicInit call: its texts tell which call they came from.
struct Identity {
  int64_t clienteid, devid;
  std::string gid;
};
Identity Nth(int n) {
  return {7000 + n, 80000 + n, "gid-" + std::to_string(n)};
}
void LicInit(int n) {
  const Identity id = Nth(n);
  VantadLib_LicInit(id.clienteid, id.devid, id.gid.c_str(), ("nome-" + std::to_string(n)).c_str());
}

// The call a stamp came from, or -1 when its three parts are not of one call.
int CallOf(int64_t clienteid, int64_t devid, const std::string& gid) {
  const int n = static_cast<int>(clienteid - 7000);
  const Identity id = Nth(n);
  return id.devid == devid && id.gid == gid ? n : -1;
}

TEST(IdentityChange, ReadersSeeWholeIdentitiesWhileLicInitRuns) {
  testsupport::LoggedDir dir;
  TVantad& agent = Vantad();
  LicInit(0);
  for (int i = 0; i < kClients; ++i)
    agent.VantaConnections.Connection_Append(Settled(kFirstClient + i));

  constexpr int kCalls = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  // Lookups, as a request thread makes them, and the replies they hand out.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        const int64_t id = kFirstClient + (i + t) % kClients;
        std::string debugtext;
        int64_t idx = -1;
        TReplyCache::Bytes kept;
        if (!agent.VantaConnections.TryGet_Connection_Info(id, 0, debugtext, idx, &kept))
          idx = agent.VantaConnections.Get_Connection_Info(id, 0, debugtext);
        const auto bytes = agent.VantaConnections.CachedReply(idx);
        if (!bytes) continue;
        VantaConnectionInfoType rec;
        if (!qjson::Read(*bytes, rec) ||
            CallOf(rec.Server_clienteid, rec.Server_id, rec.Server_gid) < 0)
          ++torn;
      }
    });
  }
  // The device routes' reply and the store's stamp of a record it saves.
  readers.emplace_back([&] {
    while (!stop.load()) {
      const auto bytes = agent.DeviceReplies.Reply(true);
      TQORDeviceScanResult r;
      if (!bytes || !qjson::Read(bytes->Text(), r) ||
          CallOf(r.Server_clienteid, r.Server_id, r.Server_gid) < 0)
        ++torn;
      VantaConnectionInfoType rec = Settled(kFirstClient);
      agent.VantaConnections.store.db_save(rec);
      if (CallOf(rec.Server_clienteid, rec.Server_id, rec.Server_gid) < 0) ++torn;
    }
  });
  for (int n = 1; n <= kCalls; ++n) LicInit(n);
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);

  // Every reply made after the last call carries it, the kept ones included.
  const Identity last = Nth(kCalls);
  for (int i = 0; i < kClients; ++i) {
    std::string debugtext;
    const int64_t idx = agent.VantaConnections.Get_Connection_Info(kFirstClient + i, 0, debugtext);
    const auto bytes = agent.VantaConnections.CachedReply(idx);
    ASSERT_TRUE(bytes);
    VantaConnectionInfoType rec;
    ASSERT_TRUE(qjson::Read(*bytes, rec));
    EXPECT_EQ(CallOf(rec.Server_clienteid, rec.Server_id, rec.Server_gid), kCalls);
  }
  const auto bytes = agent.DeviceReplies.Reply(true);
  ASSERT_TRUE(bytes);
  TQORDeviceScanResult r;
  ASSERT_TRUE(qjson::Read(bytes->Text(), r));
  EXPECT_EQ(r.Server_id, last.devid);
  EXPECT_EQ(r.Server_gid, last.gid);
  EXPECT_EQ(r.Host.DevId, last.devid);
  EXPECT_EQ(r.Host.IdShowStr, last.gid);
}

}  // namespace
