// The kept replies of the API against a fresh encode: after every kind of change a record or
// the device list goes through, the bytes served must be the bytes the change implies, and an
// unchanged record must be served from the same bytes. Also the bound of the kept bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qorlibs/license.h"
#include "tests/support/logged_dir.h"
#include "tests/support/real_services.h"
#include "vantad/detect/connections.h"
#include "vantad/device_reply.h"
#include "vantad/scan/devscan.h"

namespace {

class ReplyCacheTest : public ::testing::Test {
 protected:
  int64_t Lookup(int64_t id) {
    std::string text;
    return table_.Get_Connection_Info(id, 0, text);
  }
  std::string Fresh(int64_t idx) {
    VantaConnectionInfoType rec;
    EXPECT_TRUE(table_.CopyRecord(idx, rec));
    std::string out;
    EXPECT_TRUE(WriteConnectionReply(rec, *me_.Get(), std::string(), out));
    return out;
  }
  // The reply as served now; it must equal a fresh encode and, asked again unchanged, be the
  // very same bytes.
  std::string Served(int64_t idx, const std::string& after) {
    const auto a = table_.CachedReply(idx);
    EXPECT_TRUE(a) << after;
    if (!a) return {};
    EXPECT_EQ(*a, Fresh(idx)) << after;
    EXPECT_EQ(table_.CachedReply(idx).get(), a.get()) << after;
    return *a;
  }
  void RunTasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      t();
    }
  }

  qor::TPublished<TQORLicense> me_{DefaultLicense()};
  std::vector<std::function<void()>> tasks_;
  VantaConnectionsType table_{me_,
                              [this](std::function<void()> fn) { tasks_.push_back(std::move(fn)); },
                              testsupport::RealServices()};
  testsupport::LoggedDir dir_;
};

TEST_F(ReplyCacheTest, EveryKindOfChangeShowsInTheNextReply) {
  // First sight of a client the SQLite file holds: the loaded record is what is served.
  table_.store.DbUse_SqLite3 = true;
  table_.store.sqlite_init(dir_.Dir() + "/vantad.db");
  VantaConnectionInfoType stored;
  stored.Cliente.Mutable().Id = 17;
  stored.Cliente.Mutable().Nome = "Loja <Centro> & Cia";
  stored.Cliente.Mutable().Acesso_GID = 40;
  stored.CfgInUse.Cliente = stored.Cliente;
  stored.CfgInUse.Webserver_contest = kContestReached;
  stored.Server_id = 999;  // another agent's stamp: the reply carries ours
  table_.store.db_save(stored);
  const int64_t idx = Lookup(17);
  ASSERT_EQ(idx, 0);
  std::string last = Served(idx, "first-sight load");
  EXPECT_NE(last.find("Loja \\u003cCentro\\u003e \\u0026 Cia"), std::string::npos) << last;
  EXPECT_NE(last.find("\"_server_id\":1294"), std::string::npos) << last;

  using Rec = VantaConnectionInfoType;
  const struct {
    const char* what;
    std::function<void()> change;
  } kChanges[] = {
      // The flags as the refresh and the fetch set and clear them.
      {"refresh start", [&] { table_.WithRecord(idx, [](Rec& r) { r.Detector.Running = true; }); }},
      {"fetch start",
       [&] {
         table_.WithRecord(idx, [](Rec& r) { r.Detector.GetInfoFromWebServerRunning = true; });
       }},
      {"fetch end",
       [&] {
         table_.WithRecord(idx, [](Rec& r) {
           r.Cliente.Mutable().Versao = "7.5.0";
           r.Detector.GetInfoFromWebServerRunning = false;
         });
       }},
      {"refresh end", [&] { table_.WithRecord(idx, [](Rec& r) { r.Detector.Running = false; }); }},
      // A device id changed: the lookup itself sets the retest flag (once the first sight's
      // refresh, still queued, is dropped: a lookup that finds one queued writes nothing).
      {"device id change",
       [&] { table_.WithRecord(idx, [](Rec& r) { r.Cliente.Mutable().Acesso_GID = 41; }); }},
      {"retest by the lookup",
       [&] {
         tasks_.clear();
         Lookup(17);
       }},
      {"retest cleared",
       [&] {
         table_.WithRecord(idx, [](Rec& r) {
           r.CfgInUse.Cliente = r.Cliente;
           r.CfgInUse.ForceRetest = false;
         });
       }},
      {"identity change",
       [&] {
         me_.Change([](TQORLicense& l) {
           l.IdShowStr = "200 000 077";
           l.DevId = 2077;
         });
       }},
      {"a whole refresh run", [&] { RunTasks(); }},
  };
  for (const auto& c : kChanges) {
    c.change();
    const std::string now = Served(idx, c.what);
    if (std::string(c.what) != "a whole refresh run") {
      EXPECT_NE(now, last) << c.what;
    }
    last = now;
  }
  EXPECT_NE(last.find("\"_server_gid\":\"200 000 077\",\"_server_id\":2077"), std::string::npos);
}

TEST_F(ReplyCacheTest, KeptBytesStayWithinTheBoundLeastRecentlyAskedFirst) {
  for (int64_t id = 1; id <= 3; ++id) Lookup(id);
  const size_t one = Fresh(0).size();
  table_.SetReplyCacheBytes(2 * one + one / 2);  // room for two replies
  const auto r0 = table_.CachedReply(0), r1 = table_.CachedReply(1);
  EXPECT_EQ(table_.CachedReply(0).get(), r0.get());  // 0 is now the more recent
  const auto r2 = table_.CachedReply(2);             // pushes out 1
  EXPECT_EQ(table_.CachedReply(0).get(), r0.get());
  EXPECT_EQ(table_.CachedReply(2).get(), r2.get());
  const auto again = table_.CachedReply(1);
  EXPECT_NE(again.get(), r1.get());
  EXPECT_EQ(*again, *r1);  // the dropped reply still went out whole
  table_.SetReplyCacheBytes(0);
  EXPECT_NE(table_.CachedReply(2).get(), table_.CachedReply(2).get());
}

TEST_F(ReplyCacheTest, ReadersAndWritersAtOnceNeverSeeAStaleReply) {
  const int64_t idx = Lookup(5);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> written{0};
  std::thread writer([&] {
    for (int64_t v = 1; v <= 2000; ++v) {
      table_.WithRecord(
          idx, [v](VantaConnectionInfoType& r) { r.Cliente.Mutable().Versao = std::to_string(v); });
      written = v;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        const int64_t before = written;
        const auto bytes = table_.CachedReply(idx);
        ASSERT_TRUE(bytes);
        // Whatever was written before the request was made shows in (or after) its reply.
        VantaConnectionInfoType rec;
        ASSERT_TRUE(qjson::Read(*bytes, rec));
        int64_t seen = 0;
        if (!rec.Cliente->Versao.empty()) seen = std::stoll(rec.Cliente->Versao);
        ASSERT_GE(seen, before);
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(*table_.CachedReply(idx), Fresh(idx));
}

TEST(DeviceReplyCache, ASightingOrAFlagMakesANewReplyEqualToAFreshEncode) {
  testsupport::LoggedDir dir;
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  qor::TPublished<TQORDeviceScanHost> host;
  host.Change([&](TQORDeviceScanHost& h) {
    h.App = "vantad";
    h.DevId = me.Get()->DevId;
  });
  QORDevScan scan(me, myid);
  TDeviceReplies replies(scan, me, host);
  const auto fresh = [&](bool with_running) {
    TQORDeviceScanResult r;
    r.Server_clienteid = me.Get()->ClienteId;
    r.Server_gid = me.Get()->IdShowStr;
    r.Server_id = me.Get()->DevId;
    r.Host = *host.Get();
    r.Devices = scan.CopyDevices();
    r.DevCount = r.Devices ? static_cast<int64_t>(r.Devices->size()) : 0;
    if (with_running) {
      r.Scan_udp_running = scan.Scan_udp_running;
      r.Scan_icmp_running = scan.Scan_icmp_running;
      r.Scan_Onvif_running = scan.ScanOnvif_Running;
      r.Scan_arp_running = scan.Scan_arp_running;
    }
    return qjson::Marshal(r) + "\n";
  };
  std::string last[2];
  const auto served = [&](const char* after) {
    for (bool with_running : {false, true}) {
      const auto a = replies.Reply(with_running);
      ASSERT_TRUE(a) << after;
      EXPECT_EQ(a->Text(), fresh(with_running)) << after;
      EXPECT_GE(a->Fd(), 0) << after;
      EXPECT_EQ(replies.Reply(with_running).get(), a.get()) << after;
      last[with_running] = a->Text();
    }
  };
  served("empty list");
  EXPECT_NE(last[1].find("\"devices\":null,\"devcount\":0"), std::string::npos);

  QORDeviceScanType d;
  d.Ip = "10.0.0.5";
  scan.InsertDev(d);
  std::string before = last[1];
  served("first sighting");
  EXPECT_NE(last[1], before);

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  QORDeviceScanType again;
  again.Ip = "10.0.0.5";
  scan.InsertDev(again);  // only lastseen moves
  before = last[1];
  served("second sighting");
  EXPECT_NE(last[1], before);

  before = last[1];
  const std::string refresh_before = last[0];
  scan.SetArpRunningForTest(true);
  served("ARP scan running");
  EXPECT_NE(last[1], before);
  EXPECT_EQ(last[0], refresh_before);  // the refresh route never reports a running scan

  me.Change([](TQORLicense& l) { l.IdShowStr = "200 000 077"; });
  before = last[1];
  served("identity change");
  EXPECT_NE(last[1], before);

  // The host description is published anew with the identity: its reply is a new one too.
  host.Change([](TQORDeviceScanHost& h) { h.IdShowStr = "200 000 077"; });
  before = last[1];
  served("host description change");
  EXPECT_NE(last[1], before);
}

}  // namespace
