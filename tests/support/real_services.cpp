// The agent's own services for tests that use real servers.
#include "tests/support/real_services.h"

namespace testsupport {

TDetectServices RealServices(TCloudWebHost* cloud_host) {
  static TCloudWebHost shared;
  return {&probe::Engine::Get(), &vclock::Real(), cloud_host != nullptr ? cloud_host : &shared};
}

void UseRealServices(VantaTestes::Env& env, TCloudWebHost* cloud_host) {
  const TDetectServices s = RealServices(cloud_host);
  env.engine = s.engine;
  env.clock = s.clock;
  env.cloud_host = s.cloud_host;
}

}  // namespace testsupport
