// The configuration in use: the sealed configuration file, read only when it was made for this
// client and device, and the process's options. The agent object decides between them
// (vanta.cpp); nothing here knows it.
#include "vantad/config.h"

#include <string>

#include "qorlibs/files.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/cmdline.h"

std::string ConfigFilePath() {
  return paths::ConnectionInfo() + C_Encrypt_String("vantadport.json");
}

// The sealed configuration file's content when it was made for this identity. Only reads.
bool ReadAcceptedConfig(const TQORLicense& license, TVantadConfig& out) {
  const std::string text = C_DeCrypt_String(files::ReadAllText(ConfigFilePath()));
  TVantadConfig cfg;
  if (!qjson::ReadStrict(text, cfg) || cfg.ClienteId != license.ClienteId ||
      cfg.DevId != license.DevId)
    return false;
  out = cfg;
  return true;
}

// The process's options, defined once: a second definition of an option is refused by the
// parser.
TFlagSet& AgentFlags(const std::string& program_path) {
  static TFlagSet* const flags = [&program_path] {
    const size_t slash = program_path.rfind('/');
    auto* f =
        new TFlagSet(slash == std::string::npos ? program_path : program_path.substr(slash + 1));
    f->Int("port", 9101, "webserver port", 1, 65535);
    f->Int("debug", 0, "-debug 1 = modo debug");
    // Options of the rotating log file facility: accepted, and without effect on the agent.
    f->String("log_file", "", "log file name (accepted and ignored)");
    f->Int("log_max_size", 0, "log file maximum size in MiB (accepted and ignored)");
    f->Int("log_max_backups", 0, "number of old log files kept (accepted and ignored)");
    f->Bool("log_no_stderr", false,
            "do not copy log lines to standard error (accepted and ignored)");
    f->Int("log_check_period", 0, "log file check period in seconds (accepted and ignored)");
    f->Int("log_flush_period", 0, "log file flush period in seconds (accepted and ignored)");
    return f;
  }();
  return *flags;
}

bool IsHelpWord(const std::string& w) {
  return w == "-h" || w == "-help" || w == "--help";
}
