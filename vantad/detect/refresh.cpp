// The refresh of one client: the configuration fetch followed by the detection, at most one
// at a time per client. Each step hands the next one a completion, so a refresh that waits
// on the network holds no thread; the Running flag is cleared when the last holder of the
// run lets go of it, whichever way the steps end.
#include <chrono>
#include <memory>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/detect/connections.h"

void VantaConnectionsType::Get_Connection_Info_From_Server(int64_t clienteid) {
  vlog::Logf("Get_Connection_Info_From_Server clienteid: {}", clienteid);
  const int64_t idx = Get_Connection_Index(clienteid);
  bool running = true;
  WithRecord(idx, [&](VantaConnectionInfoType& rec) {
    running = rec.Detector.Running;
    rec.Detector.Running = true;
  });
  if (idx < 0) return;
  if (running) {
    vlog::Logf("O detector do cliente {} ja esta rodando", clienteid);
    return;
  }
  vlog::Logf("Get_Connection_Info_From_Server Detectando cliente {}", clienteid);
  const size_t bound = settings_.max_concurrent_refreshes;
  {
    std::lock_guard<std::mutex> g(refresh_mu_);
    if (bound != 0 && refreshes_running_ >= bound) {
      // A storm of new clients would otherwise put every probe of every refresh into the
      // engine's queues at once; waiting here, in order, costs a queue entry.
      refreshes_waiting_.emplace_back(clienteid, idx);
      return;
    }
    ++refreshes_running_;
  }
  RunRefresh(clienteid, idx);
}

void VantaConnectionsType::RefreshEnded() {
  std::pair<int64_t, int64_t> next;
  {
    std::lock_guard<std::mutex> g(refresh_mu_);
    if (refreshes_waiting_.empty()) {
      --refreshes_running_;
      return;
    }
    next = refreshes_waiting_.front();
    refreshes_waiting_.pop_front();
  }
  // The place passes straight to the next in line; its start runs on the pool, not on whichever
  // thread ended the last step here.
  post_([this, next] { RunRefresh(next.first, next.second); });
}

void VantaConnectionsType::RunRefresh(int64_t clienteid, int64_t idx) {
  vmetrics::Count("vantad_refreshes_total", "Refreshes started (fetch and detection).");
  accounts_.RefreshStarted(clienteid);
  // Shared by the steps; when the last copy goes, the run is over.
  const auto started = clock_.Steady();
  std::shared_ptr<void> run(nullptr, [this, idx, clienteid, started](void*) {
    WithRecord(idx, [](VantaConnectionInfoType& rec) { rec.Detector.Running = false; });
    accounts_.RefreshFinished(clienteid);
    vmetrics::Observe("vantad_refresh_duration_seconds",
                      "Duration of refreshes, fetch and detection.",
                      std::chrono::duration<double>(clock_.Steady() - started).count());
    RefreshEnded();
  });
  try {
    Get_Connection_Info_From_Server_01(clienteid, [this, clienteid, run] {
      // The detection runs whatever the fetch achieved: the current configuration is tested.
      Detect_Connection(clienteid, [run] {});
    });
  } catch (const std::exception& e) {
    vlog::Logf("Get_Connection_Info_From_Server clienteid: {} erro: {}", clienteid,
               vlog::Outside(e.what()));
  }
}
