// The operator listener (the `operator_address` setting): health, readiness, metrics, the
// status page and the clients, on a port of its own. The agent starts it through
// TAgentLayers::start_operator, which the start-up sets to StartOperator.
#pragma once

class TVantad;

namespace vops {

// Starts the operator listener over `agent` in the background and returns; an address it
// cannot listen at is logged and the listener is not started. The agent must outlive it.
void StartOperator(TVantad& agent);

}  // namespace vops
