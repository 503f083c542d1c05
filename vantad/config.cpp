// The configuration in use: the sealed configuration file when it was made for this client
// and device, else the command line (in the command-line program) and the defaults.
#include <cstdlib>
#include <memory>

#include "qorlibs/files.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "vantad/cmdline.h"
#include "vantad/log.h"
#include "vantad/sys.h"
#include "vantad/vanta.h"

namespace {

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

}  // namespace

int TVantad::CheckCommandLine() {
  TFlagSet& flags = AgentFlags(ProgramPath);
  for (const auto& w : Words) {
    if (IsHelpWord(w)) {
      vlog::WriteStderr(flags.Usage());
      return 0;
    }
  }
  TVantadConfig cfg;
  if (ReadAcceptedConfig(*License.Get(), cfg)) return -1;  // the command line is not parsed at all
  switch (flags.Parse(Words)) {
    case TFlagSet::Result::kOk:
      return -1;
    case TFlagSet::Result::kHelp:
      return 0;
    case TFlagSet::Result::kError:
      return 2;
  }
  return 2;
}

void TVantad::LoadConfig() {
  vlog::Logf("Config file: {}", ConfigFilePath());
  if (const std::string why = UnreadableReason(ConfigFilePath()); !why.empty()) {
    const std::string user = ProcessUserName();
    vlog::Logf(
        "sealed configuration file {} is not readable by user {} ({}); give it group {} "
        "and mode 0640",
        ConfigFilePath(), user, why, user);
  }
  TVantadConfig cfg;
  if (!ReadAcceptedConfig(*License.Get(), cfg)) {
    LoadConfig_Defaults();
    return;
  }
  Config = cfg;
}

void TVantad::LoadConfig_Defaults() {
  TFlagSet& flags = AgentFlags(ProgramPath);
  if (RunninInCommandLineApp) {
    // Normally checked already, before the log was opened (CheckCommandLine); parsing the same
    // words again gives the same values.
    switch (flags.Parse(Words)) {
      case TFlagSet::Result::kOk:
        break;
      case TFlagSet::Result::kHelp:
        std::exit(0);
      case TFlagSet::Result::kError:
        std::exit(2);
    }
  }
  Config.WebServerPort = flags.GetInt("port");
  // The first word that is not an option names the one interface of the ONVIF passes.
  FirstWord = RunninInCommandLineApp && !flags.Rest().empty() ? flags.Rest().front() : "";
  if (flags.GetInt("debug") == 1) ConfineToOneCpu();
}
