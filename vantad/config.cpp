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
#include "vantad/settings.h"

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

// What the command line takes beside the options, and where the settings come from: the words
// an operator looks for in the usage.
static std::string UsageEpilogue() {
  return "Words recognised anywhere on the line:\n"
         "  --version\n    \tprint the version and exit\n"
         "  -h, -help, --help\n    \tprint this usage and exit\n"
         "  -teste-pcap\n"
         "    \trun the capture self-test (the ARP scan of the first usable interface, with the\n"
         "    \tscan settings of the settings file) and exit\n"
         "The first word that is not an option (for example eth1) names the one interface of the\n"
         "ONVIF passes. Started as vantad-teste (a link is enough), the agent runs in its\n"
         "diagnostic mode: source file and line in every log line, one processor, diagnostic\n"
         "pages at the pprof_address setting under /debug/pprof/.\n"
         "Settings: the INI file named by $VANTAD_SETTINGS, else /etc/vantad/vantad.ini (now: " +
         SettingsPath() +
         "); every key is described in /etc/vantad/vantad.ini.example, the rest in vantad(8).\n";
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
    f->SetEpilogue(UsageEpilogue());
    return f;
  }();
  return *flags;
}

bool IsHelpWord(const std::string& w) {
  return w == "-h" || w == "-help" || w == "--help";
}
