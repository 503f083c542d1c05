// The late-direct rule (prefer_late_direct) through whole refreshes on a manual clock and a
// scripted engine: a relay answers in a few milliseconds and wins at once, the configured
// address answers 300 ms later. With the rule on, the record is taken over by the direct
// address at once (both races: contest 0, via flags clear, the address, the servers of the web
// server's machine with it), the log and the race's account say so; with it off, the relay
// stays. A late pass of a refresh that a newer one has followed changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "tests/support/logged_dir.h"
#include "tests/support/scripted_engine.h"
#include "vantad/detect/connections.h"

namespace {

using namespace std::chrono_literals;
using raceacct::Kind;
using raceacct::Server;
using raceacct::Why;
using testsupport::ScriptedEngine;

constexpr int64_t kClient = 77;
const std::string kWebConfigured = "127.0.0.41:8443";
const std::string kVideoConfigured = "127.0.0.42:8443";
const std::string kWebRelay = "127.0.0.51:8443";
const std::string kVideoRelay = "127.0.0.52:8443";

// A local installation whose access-control and central servers share the web server's
// machine (device 501); the video server is another machine (601).
std::string ConfigReply() {
  return R"({"cliente":{"id":77,"nome":"Loja","server_type":"local","webserverurl":")" +
         kWebConfigured + R"(","webserver_GID":"501","acesso_GID":"501","tarsel_GID":"501",)" +
         R"("acesso_ip":"10.0.0.11","tarsel_ip":"10.0.0.13","pelto_GID":"601","pelto_ip":")" +
         kVideoConfigured + R"("}})";
}

probe::Result Pass() {
  VantaServerInfoType info;
  info.Server_clienteid = kClient;
  return ScriptedEngine::Reply(200, qjson::Marshal(info));
}

std::string Web(const std::string& address) {
  return address + "/zeb/system/ServerInfo.QORT";
}
std::string Video(const std::string& address) {
  return address + "/pelto/Info.QORT";
}

// The table of one client on the manual clock; the refreshes' posted tasks are run by hand.
struct Rig {
  explicit Rig(bool prefer) {
    TDetectSettings s;
    s.cloud_config_endpoints = {"https://cfg1.test"};
    s.webserver_proxy_hosts = {kWebRelay};
    s.pelto_proxy_hosts = {kVideoRelay};
    s.prefer_late_direct = prefer;
    table_.SetDetectSettings(s);
  }
  void RunTasks() {
    while (!tasks_.empty()) {
      auto t = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      t();
    }
  }
  VantaConnectionInfoType Record() {
    VantaConnectionInfoType rec;
    EXPECT_TRUE(table_.CopyRecord(table_.Get_Connection_Index(kClient), rec));
    return rec;
  }
  void Answer(const std::string& part, probe::Result r = Pass()) {
    RunTasks();
    ASSERT_TRUE(engine_.Answer(part, std::move(r))) << "nothing of " << part << " waits";
    RunTasks();
  }
  // A refresh up to the web race's decision for its relay, 5 ms after the race began.
  void RefreshToTheRelaysWin() {
    std::string text;
    table_.Get_Connection_Info(kClient, 0, text);
    RunTasks();
    Answer("cfg1.test", ScriptedEngine::Reply(200, ConfigReply()));
    ASSERT_EQ(engine_.Pending(Web(kWebConfigured)), 1u);
    engine_.Advance(5ms);
    Answer(Web(kWebRelay));
    // Decided at once: the video race is under way (the web server's address and way are
    // written with the detection's later write-backs).
    ASSERT_EQ(Record().CfgInUse.Webserver_contest, 0);
    ASSERT_EQ(engine_.Pending(Video(kVideoConfigured)), 1u);
  }
  raceacct::TRace Race(Server s) {
    const auto a = table_.Accounts().Get(kClient);
    if (!a || !a->races[static_cast<int>(s)]) {
      ADD_FAILURE() << "no account of the race";
      return {};
    }
    return *a->races[static_cast<int>(s)];
  }

  testsupport::LoggedDir dir_;
  testsupport::ManualClock clock_;
  TCloudWebHost cloud_;
  qor::TPublished<TQORLicense> me_{DefaultLicense()};
  std::vector<std::function<void()>> tasks_;
  VantaConnectionsType table_{me_, [this](std::function<void()> fn) { tasks_.push_back(fn); },
                              TDetectServices{&engine_, &clock_, &cloud_}};
  // Last, so gone first: the requests still waiting end while the table they report to is there.
  ScriptedEngine engine_{clock_};
};

TEST(LateDirect, ConfiguredAddressAnsweringLaterTakesOverOnlyWithTheSetting) {
  for (const bool prefer : {true, false}) {
    SCOPED_TRACE(prefer ? "prefer_late_direct = true" : "prefer_late_direct = false");
    Rig rig(prefer);
    auto& engine_ = rig.engine_;
    auto& dir_ = rig.dir_;
    const auto Answer = [&](const std::string& part) { rig.Answer(part); };
    const auto Record = [&] { return rig.Record(); };
    rig.RefreshToTheRelaysWin();

    // The video race, begun at the web race's decision: its relay (250 ms) passes, and again.
    engine_.Advance(255ms);
    Answer(Video(kVideoRelay));
    engine_.Advance(5ms);
    Answer(Video(kVideoRelay));
    EXPECT_EQ(Record().CfgInUse.Pelto_ip, kVideoRelay);
    EXPECT_FALSE(Record().Detector.Running);  // the refresh is over

    // 300 ms after the web race began, its configured address answers; later the video's.
    engine_.Advance(40ms);
    Answer(Web(kWebConfigured));
    engine_.Advance(100ms);
    Answer(Video(kVideoConfigured));

    const auto u = Record().CfgInUse;
    const auto web = rig.Race(Server::kWeb);
    const auto video = rig.Race(Server::kVideo);
    ASSERT_GE(web.winner, 0);
    ASSERT_GE(video.winner, 0);
    if (prefer) {
      EXPECT_EQ(u.Webserver_contest, 0);
      EXPECT_EQ(u.WebserverUrl, kWebConfigured);
      EXPECT_EQ(u.Webserver_Ip, kWebConfigured);
      EXPECT_FALSE(u.Webserver_via_proxy || u.Webserver_via_vpn);
      // The servers of its machine had taken the relay's way; they follow.
      EXPECT_EQ(u.Acesso_ip, kWebConfigured);
      EXPECT_EQ(u.Tarsel_ip, kWebConfigured);
      EXPECT_FALSE(u.Acesso_via_proxy || u.Tarsel_via_proxy);
      EXPECT_EQ(u.Pelto_contest, 0);
      EXPECT_EQ(u.Pelto_ip, kVideoConfigured);
      EXPECT_FALSE(u.Pelto_via_proxy || u.Pelto_via_vpn);
      EXPECT_EQ(dir_.Count("clienteid: 77 webserver upgraded to direct 127.0.0.41:8443"), 1u);
      EXPECT_EQ(dir_.Count("clienteid: 77 pelto upgraded to direct 127.0.0.42:8443"), 1u);
      for (const auto* r : {&web, &video}) {
        EXPECT_EQ(r->why, Why::kUpgraded);
        EXPECT_EQ(r->candidates[static_cast<size_t>(r->winner)].kind, Kind::kConfigured);
      }
      EXPECT_NE(raceacct::AccountJson(*rig.table_.Accounts().Get(kClient)).find("\"upgraded\""),
                std::string::npos);
    } else {
      EXPECT_EQ(u.WebserverUrl, kWebRelay);
      EXPECT_TRUE(u.Webserver_via_proxy);
      EXPECT_EQ(u.Acesso_ip, kWebRelay);
      EXPECT_TRUE(u.Acesso_via_proxy);
      EXPECT_EQ(u.Pelto_ip, kVideoRelay);
      EXPECT_TRUE(u.Pelto_via_proxy);
      EXPECT_EQ(dir_.Count("upgraded to direct"), 0u);
      EXPECT_EQ(web.why, Why::kFirstPass);
      EXPECT_EQ(web.candidates[static_cast<size_t>(web.winner)].kind, Kind::kRelay);
      EXPECT_EQ(video.candidates[static_cast<size_t>(video.winner)].kind, Kind::kRelay);
    }
  }
}

// A direct pass that arrives while the video race's decision probes its relay again is not
// lost: the relay is answered first, the direct address takes over right after.
TEST(LateDirect, DirectPassDuringTheSecondProbeTakesOverOnceDecided) {
  Rig rig(true);
  auto& engine_ = rig.engine_;
  auto& dir_ = rig.dir_;
  const auto Answer = [&](const std::string& part) { rig.Answer(part); };
  const auto Record = [&] { return rig.Record(); };
  rig.RefreshToTheRelaysWin();
  engine_.Advance(255ms);
  Answer(Video(kVideoRelay));  // the decision's second probe of the relay is now out
  engine_.Advance(2ms);
  Answer(Video(kVideoConfigured));
  EXPECT_EQ(dir_.Count("pelto upgraded to direct"), 0u);  // still deciding: nothing yet
  engine_.Advance(3ms);
  Answer(Video(kVideoRelay));
  const auto u = Record().CfgInUse;
  EXPECT_EQ(u.Pelto_ip, kVideoConfigured);
  EXPECT_FALSE(u.Pelto_via_proxy);
  EXPECT_EQ(dir_.Count("clienteid: 77 pelto upgraded to direct 127.0.0.42:8443"), 1u);
  // The log says the relay's answer first.
  const std::string log = dir_.Log();
  EXPECT_LT(log.find("[177] peltoip: 127.0.0.52:8443"), log.find("pelto upgraded to direct"));
}

// Once a newer refresh began writing the record, an older race's late pass is dropped: the
// newer refresh decides.
TEST(LateDirect, LatePassOfAnOlderRefreshChangesNothing) {
  Rig rig(true);
  auto& engine_ = rig.engine_;
  auto& dir_ = rig.dir_;
  const auto Answer = [&](const std::string& part) { rig.Answer(part); };
  const auto Record = [&] { return rig.Record(); };
  rig.RefreshToTheRelaysWin();
  // The video race decides for its configured address, and the refresh ends.
  engine_.Advance(20ms);
  Answer(Video(kVideoConfigured));
  engine_.Advance(5ms);
  Answer(Video(kVideoConfigured));
  ASSERT_FALSE(Record().Detector.Running);
  // A newer refresh starts (its fetch still out) before the first race's configured address
  // answers.
  rig.table_.Get_Connection_Info_From_Server(kClient);
  rig.RunTasks();
  ASSERT_EQ(engine_.Pending("cfg1.test"), 1u);
  engine_.Advance(275ms);
  Answer(Web(kWebConfigured));
  const auto u = Record().CfgInUse;
  EXPECT_EQ(u.WebserverUrl, kWebRelay);
  EXPECT_TRUE(u.Webserver_via_proxy);
  EXPECT_EQ(dir_.Count("upgraded to direct"), 0u);
}

}  // namespace
