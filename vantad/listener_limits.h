// The bounds of the agent's two listeners (the API and the operator's), made from the settings
// in one place: they share their time limits and trusted addresses and differ only in their
// name and their connection caps.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "vantad/http/http_server.h"
#include "vantad/settings.h"

inline vhttp::Limits ListenerLimits(const TSettings& s, std::string name, size_t max_connections,
                                    size_t max_per_address) {
  vhttp::Limits limits;
  limits.max_connections = max_connections;
  limits.header_timeout = std::chrono::milliseconds(s.api_header_timeout_ms);
  limits.idle_timeout = std::chrono::milliseconds(s.api_idle_timeout_ms);
  limits.request_timeout = std::chrono::milliseconds(s.api_request_timeout_ms);
  limits.max_per_address = max_per_address;
  limits.trusted = vhttp::Addresses(s.api_trusted_addresses);
  limits.name = std::move(name);
  return limits;
}
