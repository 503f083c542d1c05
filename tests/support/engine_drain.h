// Races leave late probes and delayed relays behind by design. A test that used the shared
// probe engine calls UsedProbeEngine(); before such a process exits it lets them finish, so
// that exit does not pull the TLS library's tables from under the engine's thread.
#pragma once

namespace testsupport {

void UsedProbeEngine();

}  // namespace testsupport
