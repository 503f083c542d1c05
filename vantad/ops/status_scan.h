// The scans' part of the operator's status view: which interfaces the scans use and which they
// leave out with the reason, and the discovery listener's state, so that an operator sees why a
// machine finds no devices without reading the log.
#pragma once

#include <boost/json.hpp>

class TVantad;

// {"rule": "name rule" or "settings", "scanned": [{"name", "address"}], "left_out": [{"name",
// "address", "reason"}], "onvif_interface", "discovery": {"state": "bound", "not bound" or
// "not started", "error"}}; the interfaces as the next scan would take them.
boost::json::object ScanFacts(TVantad& agent);
