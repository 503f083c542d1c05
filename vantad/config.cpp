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

void TVantad::LoadConfig() {
  const std::string path = paths::ConnectionInfo() + C_Encrypt_String("vantadport.json");
  vlog::Logf("Config file: {}", path);
  const std::string text = C_DeCrypt_String(files::ReadAllText(path));
  TVantadConfig cfg;
  if (!qjson::ReadStrict(text, cfg) || cfg.ClienteId != License.ClienteId ||
      cfg.DevId != License.DevId) {
    LoadConfig_Defaults();
    return;
  }
  Config = cfg;
}

void TVantad::LoadConfig_Defaults() {
  // Defined once per process: a second definition of an option is refused by the parser.
  static TFlagSet* const flags = [this] {
    const size_t slash = ProgramPath.rfind('/');
    auto* f =
        new TFlagSet(slash == std::string::npos ? ProgramPath : ProgramPath.substr(slash + 1));
    f->Int("port", 9101, "webserver port");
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
  if (RunninInCommandLineApp) {
    switch (flags->Parse(Words)) {
      case TFlagSet::Result::kOk:
        break;
      case TFlagSet::Result::kHelp:
        std::exit(0);
      case TFlagSet::Result::kError:
        std::exit(2);
    }
  }
  Config.WebServerPort = flags->GetInt("port");
  // The first word that is not an option names the one interface of the ONVIF passes.
  FirstWord = RunninInCommandLineApp && !flags->Rest().empty() ? flags->Rest().front() : "";
  if (flags->GetInt("debug") == 1) ConfineToOneCpu();
}
