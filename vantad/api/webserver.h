// The local HTTP API's server: the API's routes over the agent, served at the configured port.
// The agent starts it through TAgentLayers::serve_api, which the start-up sets to ServeApi.
#pragma once

class TVantad;
namespace vhttp {
class Server;
}

namespace vapi {

// Serves the local API from the calling task: the route table over `agent`, the listener at
// Config.WebServerPort (api_address), with the API's connection limits. A port another
// program holds is said once and tried again every 5 s meanwhile. Returns the server once it
// serves, or nullptr for a port out of range. Router and server live for the process.
vhttp::Server* ServeApi(TVantad& agent);

}  // namespace vapi
