// The layers above the agent object, wired into it by the two ways the agent starts (the
// program's main and the library's VantadLib_Init_Server): the agent cannot include the API
// nor the operator's side, which read it, so it is handed their start as hooks.
#pragma once

class TVantad;

// Sets `agent`'s hooks to the local API's server and the operator listener. Before
// Init_Server.
void ConnectLayers(TVantad& agent);
