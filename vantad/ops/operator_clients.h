// The operator's view of the clients: GET "/clients" (a page of the connection table, one line
// per client with how its web server and video server are reached) and GET "/clients/<id>" (the
// account of that client's last races and refresh), plus the facts the status page's header
// and summary line show. Everything is read from memory: no store, no network.
#pragma once

#include <boost/json.hpp>

#include "vantad/http/router.h"

class TVantad;

// Adds GET "/clients" and GET "/clients/<id>". The agent must outlive the router.
void RegisterClientRoutes(vhttp::Router& router, TVantad& agent);

// Clients by how their web server is reached: direct, vpn, relay, cloud, not_reached,
// not_tested; and "total".
boost::json::object ClientSummary(TVantad& agent);

// What an operator checks first: device and display ids, version, uptime, role, readiness and
// its reason, the two stores, the last configuration-fetch error.
boost::json::object AgentFacts(TVantad& agent);

// Why the agent is not ready, or empty text when it is (the operator listener's readiness).
std::string OperatorNotReady(TVantad& agent);
