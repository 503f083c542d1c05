// The operator's status page on the operator listener: one self-contained HTML page ("/") that
// polls a JSON view of the agent ("/status.json") and the device change events ("/events", a
// route of the listener itself), and can ask for a device scan ("/scan").
// Everything it shows comes from the in-memory copies the API routes read; it never touches
// the stores or the network, so an operator's open browser tab costs the agent next to nothing.
#pragma once

#include <string_view>

#include "vantad/http/router.h"

class TVantad;

// Adds GET "/", GET "/status.json", POST "/scan" and an empty GET "/favicon.ico" to the
// operator listener's router. The agent must outlive the router.
void RegisterStatusRoutes(vhttp::Router& router, TVantad& agent);

// The page served at "/", as the build put it together from status_page.html, .css, .js and
// _events.js beside this file (cmake/embed_status_page.cmake).
std::string_view StatusPageHtml();
