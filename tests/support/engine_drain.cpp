#include "tests/support/engine_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "vantad/net/probe_engine.h"

namespace testsupport {
namespace {

std::atomic<bool> g_used{false};

class DrainEngine : public ::testing::Environment {
 public:
  void TearDown() override {
    using namespace std::chrono_literals;
    if (!g_used) return;
    std::this_thread::sleep_for(1200ms);  // past the longest relay delay
    for (int i = 0; i < 1000 && probe::Engine::Get().InFlight() > 0; ++i)
      std::this_thread::sleep_for(10ms);
  }
};

// Registered when the program starts: this file is linked in by any test that calls below.
const auto* const kDrain = ::testing::AddGlobalTestEnvironment(new DrainEngine);

}  // namespace

void UsedProbeEngine() {
  g_used = true;
}

}  // namespace testsupport
