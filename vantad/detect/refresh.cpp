// The refresh of one client: the configuration fetch followed by the detection, at most one
// at a time per client. Each step hands the next one a completion, so a refresh that waits
// on the network holds no thread; the Running flag is cleared when the last holder of the
// run lets go of it, whichever way the steps end.
#include <chrono>
#include <memory>

#include "vantad/detect/connections.h"
#include "vantad/log.h"
#include "vantad/ops/metrics.h"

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

  vmetrics::Count("vantad_refreshes_total", "Refreshes started (fetch and detection).");
  // Shared by the steps; when the last copy goes, the run is over.
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<void> run(nullptr, [this, idx, started](void*) {
    WithRecord(idx, [](VantaConnectionInfoType& rec) { rec.Detector.Running = false; });
    vmetrics::Observe(
        "vantad_refresh_duration_seconds", "Duration of refreshes, fetch and detection.",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  });
  try {
    Get_Connection_Info_From_Server_01(clienteid, [this, clienteid, run] {
      // The detection runs whatever the fetch achieved: the current configuration is tested.
      Detect_Connection(clienteid, [run] {});
    });
  } catch (const std::exception& e) {
    vlog::Logf("Get_Connection_Info_From_Server clienteid: {} erro: {}", clienteid, e.what());
  }
}
