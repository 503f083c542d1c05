// The configuration in use: the HTTP port of the local API, and the client and device for
// which a sealed configuration file was made.
#pragma once

#include <cstdint>
#include <string>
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

struct TQORLicense;
class TFlagSet;

// Where the sealed configuration file lives.
std::string ConfigFilePath();
// The sealed configuration file's content into `out` when it was made for `license`'s client
// and device; false (and `out` untouched) otherwise. Only reads.
bool ReadAcceptedConfig(const TQORLicense& license, TVantadConfig& out);
// The process's options, defined once for the process (named after the program's file name
// on the first call): a second definition of an option is refused by the parser.
TFlagSet& AgentFlags(const std::string& program_path);
// "-h", "-help" or "--help": the words that print the usage anywhere on the line.
bool IsHelpWord(const std::string& w);
