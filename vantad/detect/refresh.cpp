// The refresh of one client: the configuration fetch followed by the detection, at most one
// at a time per client and at most max_concurrent_refreshes at once. Each step hands the next
// one a completion, so a refresh that waits on the network holds no thread; the run's end
// (Running cleared, the account and duration, the turn handed on) is called once, at the
// detection's completion or when the last step holding it lets go, whichever way the steps end.
#include <chrono>
#include <memory>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/base/once.h"
#include "vantad/detect/connections.h"

void VantaConnectionsType::Get_Connection_Info_From_Server(int64_t clienteid) {
  vlog::Logf("Get_Connection_Info_From_Server clienteid: {}", clienteid);
  const int64_t idx = records_.Index(clienteid);
  bool running = true;
  records_.With(idx, [&](VantaConnectionInfoType& rec) {
    running = rec.Detector.Running;
    rec.Detector.Running = true;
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
  vmetrics::Count("vantad_refreshes_total", "Refreshes started (fetch and detection).");
  accounts_.RefreshStarted(clienteid);
  const vclock::Clock& clock = *services_.clock;
  const auto started = clock.Steady();
  auto end = vbase::Once([this, idx, clienteid, started, &clock] {
    records_.With(idx, [](VantaConnectionInfoType& rec) { rec.Detector.Running = false; });
    accounts_.RefreshFinished(clienteid);
    vmetrics::Observe("vantad_refresh_duration_seconds",
                      "Duration of refreshes, fetch and detection.",
                      std::chrono::duration<double>(clock.Steady() - started).count());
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
