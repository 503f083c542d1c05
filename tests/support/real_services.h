// The services a connection table or a race context is given in the agent (the process's probe
// engine, the system's clocks), for the tests that run them against real servers; each test
// binary keeps one cloud host, as one agent process does.
#pragma once

#include "vantad/base/clock.h"
#include "vantad/detect/race_context.h"
#include "vantad/net/probe_engine.h"

namespace testsupport {

// `cloud_host` defaults to one shared by every caller in the process.
TDetectServices RealServices(TCloudWebHost* cloud_host = nullptr);
// Fills the engine, clock and cloud host of a race context's environment the same way.
void UseRealServices(VantaTestes::Env& env, TCloudWebHost* cloud_host = nullptr);

}  // namespace testsupport
