// The refresh of one client: the configuration fetch followed by the detection, at most one
// at a time per client and at most max_concurrent_refreshes at once. Each step hands the next
// one a completion, so a refresh that waits on the network holds no thread; the run's end
// (Running cleared, the account and duration, the turn handed on) is called once, at the
// detection's completion or when the last step holding it lets go, whichever way the steps end.
// It also clears the index slot's mark that kept the lookups from posting another refresh, and
// counts a failed refresh (no configuration accepted, or the web server not reached) towards
// the client's backoff, or forgets its failures after a success.
#include <chrono>
#include <memory>

#include "vantad/base/log.h"
#include "vantad/base/once.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/detect_metrics.h"

void VantaConnectionsType::Get_Connection_Info_From_Server(int64_t clienteid) {
  vlog::Logf("Get_Connection_Info_From_Server clienteid: {}", clienteid);
  const int64_t idx = records_.Index(clienteid);
  bool running = true;
  records_.WithSlot(idx, [&](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
    running = rec.Detector.Running;
    rec.Detector.Running = true;
    // Also when called directly, not posted by a lookup: no lookup posts another meanwhile.
    if (slot != nullptr) slot->flags |= TClientIndex::kRefreshing;
  });
  if (idx < 0) return;
  if (running) {
    vlog::Logf("O detector do cliente {} ja esta rodando", clienteid);
    return;
  }
  vlog::Logf("Get_Connection_Info_From_Server Detectando cliente {}", clienteid);
  refreshes_.Arrive(clienteid, idx);
}

void VantaConnectionsType::RunRefresh(int64_t clienteid, int64_t idx) {
  dmetrics::CountRefresh();
  accounts_.RefreshStarted(clienteid);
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
