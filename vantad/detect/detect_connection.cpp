// The detection of how one client's servers are reached. The detectors arrive with the
// reachability probes; until then the step only reports that it ran.
#include "vantad/detect/connections.h"
#include "vantad/log.h"

void VantaConnectionsType::Detect_Connection(int64_t clienteid, Done done) {
  vlog::Logf("Detect_Connection clienteid: {}", clienteid);
  done();
}
