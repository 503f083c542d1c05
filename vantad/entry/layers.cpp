// The hooks of the layers above the agent object: the local API (vantad/api/) and the
// operator's listener (vantad/ops/).
#include "vantad/entry/layers.h"

#include "vantad/api/webserver.h"
#include "vantad/ops/operator.h"
#include "vantad/vanta.h"

void ConnectLayers(TVantad& agent) {
  TAgentLayers layers;
  layers.serve_api = vapi::ServeApi;
  layers.start_operator = vops::StartOperator;
  agent.SetLayers(std::move(layers));
}
