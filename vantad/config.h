// The configuration in use: the HTTP port of the local API, and the client and device for
// which a sealed configuration file was made.
#pragma once

#include <cstdint>
#include <tuple>

#include "qorlibs/json.h"

struct TVantadConfig {
  int64_t ClienteId = 0;
  int64_t DevId = 0;
  int64_t WebServerPort = 0;

  static constexpr auto json_fields() {
    using T = TVantadConfig;
    return std::make_tuple(qjson::F("clienteid", &T::ClienteId), qjson::F("devid", &T::DevId),
                           qjson::F("webserverport", &T::WebServerPort));
  }
};
