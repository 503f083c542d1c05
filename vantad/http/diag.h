// Diagnostic pages of the "vantad-teste" program: threads, memory, open files and uptime of
// the running process, served under "/debug/pprof/".
#pragma once

#include <string>

// Starts serving the pages at `address` ("host:port") in a background task. When the server
// cannot start (the port is taken, say) the error is logged and nothing else happens.
void StartDiagnosticServer(const std::string& address);
