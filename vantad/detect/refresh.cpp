// The refresh of one client: the configuration fetch followed by the detection, at most one
// at a time per client and at most max_concurrent_refreshes at once. Each step hands the next
// one a completion, so a refresh that waits on the network holds no thread; the run's end
// (Running cleared, the account and duration, the turn handed on) is called once, at the
// detection's completion or when the last step holding it lets go, whichever way the steps end.
// It also clears the index slot's mark that kept the lookups from posting another refresh, and
// counts a failed refresh (no configuration accepted, or the web server not reached) towards
// the client's backoff, or forgets its failures after a success.
//
// In a site, a due refresh first asks the site (one script: the shared record's facts and the
// lease): only the lease's winner refreshes; a fresh shared record is taken instead, and a
// client a peer is refreshing is held back until that peer's result (the reload on its
// message usually comes first). A forced retest always refreshes. Each refresh of the site
// ends with its record written through the site's script, which tells the peers.
#include <chrono>
#include <memory>

#include "qorlibs/json.h"
#include "vantad/base/log.h"
#include "vantad/base/once.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/detect_metrics.h"

void VantaConnectionsType::Get_Connection_Info_From_Server(int64_t clienteid) {
  const int64_t idx = records_.Index(clienteid);
  bool running = true;
  records_.WithSlot(idx, [&](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
    running = rec.Detector.Running;
    rec.Detector.Running = true;
    // Also when called directly, not posted by a lookup: no lookup posts another meanwhile.
    if (slot != nullptr) slot->flags |= TClientIndex::kRefreshing;
  });
  if (idx < 0 || running) {
    vlog::Logf("Get_Connection_Info_From_Server clienteid: {}", clienteid);
    if (running) vlog::Logf("O detector do cliente {} ja esta rodando", clienteid);
    return;
  }
  // Its opening lines are written when its turn comes: beyond max_concurrent_refreshes an
  // overloaded agent would otherwise log them for every arrival, long before (and in far greater
  // number than) the refreshes it runs.
  if (TSite* site = store.Site()) {
    ClaimForSite(*site, clienteid, idx);
    return;
  }
  refreshes_.Arrive(clienteid, idx);
}

namespace {

int64_t FloorMs(int64_t ns) {
  return ns / 1000000 - (ns % 1000000 < 0 ? 1 : 0);
}

}  // namespace

void VantaConnectionsType::ClaimForSite(TSite& site, int64_t clienteid, int64_t idx) {
  bool forced = false;
  int64_t age_ns = 0;
  records_.With(idx, [&](VantaConnectionInfoType& rec) {
    forced = rec.CfgInUse.ForceRetest;
    age_ns = rec.AgeOfData.UnixNano();
  });
  if (forced) {
    site.Forced(clienteid);
    refreshes_.Arrive(clienteid, idx);
    return;
  }
  const int64_t now_ms = FloorMs(services_.clock->WallUnixNano());
  site.ClaimRefresh(clienteid, now_ms, FloorMs(age_ns),
                    [this, clienteid, idx](TSite::ClaimResult r) {
                      // The site's thread only runs Redis calls: the rest is the pool's.
                      post_([this, clienteid, idx, r = std::move(r)]() mutable {
                        ClaimAnswered(clienteid, idx, std::move(r));
                      });
                    });
}

void VantaConnectionsType::ClaimAnswered(int64_t clienteid, int64_t idx, TSite::ClaimResult r) {
  if (r.kind == TSite::Claim::kWon || r.kind == TSite::Claim::kApart) {
    refreshes_.Arrive(clienteid, idx);
    return;
  }
  if (!r.record.empty()) TakeShared(clienteid, r.record);
  const int64_t until_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               services_.clock->Steady().time_since_epoch())
                               .count() +
                           r.hold_ms * 1000000;
  records_.WithSlot(idx, [&](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
    rec.Detector.Running = false;
    if (slot == nullptr) return;
    slot->flags &= ~TClientIndex::kRefreshing;
    if (r.hold_ms > 0) slot->HoldForSite(until_ns);
  });
}

bool VantaConnectionsType::TakeShared(int64_t clienteid, const std::string& json) {
  VantaConnectionInfoType shared;
  if (!qjson::Read(json, shared) || shared.Cliente->Id != clienteid) return false;
  const std::string use = qjson::Marshal(shared.CfgInUse);
  bool taken = false;
  records_.WithSlot(records_.Index(clienteid),
                    [&](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
                      const int64_t theirs = shared.AgeOfData.UnixNano();
                      const int64_t mine = rec.AgeOfData.UnixNano();
                      // Never back in time; at the same age only another detection's results.
                      if (theirs < mine || (theirs == mine && qjson::Marshal(rec.CfgInUse) == use))
                        return;
                      shared.Detector = rec.Detector;
                      shared.SqliteId = rec.SqliteId;
                      shared.Server_clienteid = rec.Server_clienteid;
                      shared.Server_gid = rec.Server_gid;
                      shared.Server_id = rec.Server_id;
                      shared.DebugInfo = rec.DebugInfo;
                      rec = std::move(shared);
                      if (slot != nullptr) slot->ForgetFailures();
                      taken = true;
                    });
  if (!taken) return false;
  if (TSite* site = store.Site()) site->CountReload();
  store.SaveLocal(clienteid);
  return true;
}

void VantaConnectionsType::ReloadFromSite(int64_t clienteid) {
  TSite* site = store.Site();
  if (site == nullptr || records_.Index(clienteid) < 0) return;
  site->Read(clienteid, [this, clienteid](bool ok, std::string json) {
    if (!ok) return;
    post_([this, clienteid, json = std::move(json)] { TakeShared(clienteid, json); });
  });
}

void VantaConnectionsType::StartSite() {
  TSite* site = store.Site();
  if (site == nullptr) return;
  site->Start([this](int64_t clienteid) { ReloadFromSite(clienteid); });
}

void VantaConnectionsType::RunRefresh(int64_t clienteid, int64_t idx) {
  vlog::Logf("Get_Connection_Info_From_Server clienteid: {}", clienteid);
  vlog::Logf("Get_Connection_Info_From_Server Detectando cliente {}", clienteid);
  dmetrics::CountRefresh();
  accounts_.RefreshStarted(clienteid);
  // From here this refresh writes the record (the fetch's merge first): a late change of an
  // earlier refresh's race no longer lands.
  records_.NewWriter(idx);
  const vclock::Clock& clock = *services_.clock;
  const auto started = clock.Steady();
  // An accepted configuration is dated by this clock, so one dated before now was not fetched
  // by this refresh.
  const int64_t started_wall_ns = clock.WallUnixNano();
  auto end = vbase::Once([this, idx, clienteid, started, started_wall_ns, &clock] {
    const int64_t retry_max_ms = settings_.refresh_retry_max.count();
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Steady().time_since_epoch())
            .count();
    records_.WithSlot(idx, [&](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
      rec.Detector.Running = false;
      if (slot == nullptr) return;
      const bool failed = rec.AgeOfData.UnixNano() < started_wall_ns ||
                          rec.CfgInUse.Webserver_contest != kContestReached;
      slot->RefreshEnded(failed, now_ns, retry_max_ms);
    });
    if (store.Site() != nullptr) {
      bool failed = true;
      records_.With(idx, [&](VantaConnectionInfoType& rec) {
        failed = rec.AgeOfData.UnixNano() < started_wall_ns ||
                 rec.CfgInUse.Webserver_contest != kContestReached;
      });
      // A result older than the site's copy was not written: this table takes that copy. One
      // Redis did not take goes to the store's writer, which writes it again until it does.
      store.SiteFinish(clienteid, failed, FloorMs(clock.WallUnixNano()),
                       [this, clienteid](TSite::Wrote w) {
                         if (w == TSite::Wrote::kStale) ReloadFromSite(clienteid);
                         if (w == TSite::Wrote::kFailed) store.Save(clienteid);
                       });
    }
    accounts_.RefreshFinished(clienteid);
    dmetrics::ObserveRefresh(std::chrono::duration<double>(clock.Steady() - started).count());
    refreshes_.Ended();
  });
  try {
    fetch_.Fetch(clienteid, [this, clienteid, end] {
      // The detection runs whatever the fetch achieved: the current configuration is tested.
      detection_.Detect(clienteid, [end] { end->Fire(); });
    });
  } catch (const std::exception& e) {
    vlog::Logf("Get_Connection_Info_From_Server clienteid: {} erro: {}", clienteid,
               vlog::Outside(e.what()));
  }
}
