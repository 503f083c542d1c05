// The local API's route table and its handlers.
#pragma once

#include "vantad/http/router.h"

class TVantad;

// Registers the six routes, in their fixed order, on `router`.
void RegisterRoutes(vhttp::Router& router, TVantad& agent);

// Handlers, one per route (the two read-only database paths share one).
void wsDevicesFound(TVantad& agent, const vhttp::Request& req, vhttp::Response& res);
void wsRefreshScan(TVantad& agent, const vhttp::Request& req, vhttp::Response& res);
bool wsDevicesConInfo(TVantad& agent, const vhttp::Request& req, vhttp::Response& res,
                      vhttp::Done done);
void wsDevicesConInfos(TVantad& agent, const vhttp::Request& req, vhttp::Response& res);
void wsNuvem1DbRo(TVantad& agent, const vhttp::Request& req, vhttp::Response& res);
