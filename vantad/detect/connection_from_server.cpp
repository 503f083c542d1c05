// The configuration fetch of one client from the cloud service. The cloud client arrives
// with the probe engine; until then the step only reports that it ran.
#include "vantad/detect/connections.h"
#include "vantad/log.h"

void VantaConnectionsType::Get_Connection_Info_From_Server_01(int64_t clienteid, Done done) {
  vlog::Logf("Get_Connection_Info_From_Server_01 clienteid: {}", clienteid);
  done();
}
