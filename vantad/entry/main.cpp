// Program entry of the command-line agent: settings and identity, the test word, the command
// line, the open-file limit, the shared initialisation, the role decision, then a main task
// that waits for signals.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qorlibs/license.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "vantad/base/log.h"
#include "vantad/base/signals.h"
#include "vantad/base/sys.h"
#include "vantad/entry/layers.h"
#include "vantad/vanta.h"

namespace {

// Longest wait for the API to close and for the work in flight at an orderly stop.
constexpr std::chrono::seconds kStopLimit{3};
// The first scans are asked for this long after the role decision started.
constexpr std::chrono::seconds kFirstScanDelay{2};

// "--version" anywhere on the line, recognised before anything else runs, as the capture
// self-test word is.
bool VersionAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--version") return true;
  return false;
}

void PrintVersion() {
  // The build date is the one the build was given (SOURCE_DATE_EPOCH), never the clock's: two
  // builds of one tree make the same program.
  const std::string_view date = VANTAD_BUILD_DATE;
  vlog::WriteStdout(std::string("vantad ") + VANTAD_VERSION +
                    (date.empty() ? std::string() : " (built " + std::string(date) + ")") + "\n");
}

bool HelpAsked(const TVantad& agent) {
  for (const auto& w : agent.Words)
    if (IsHelpWord(w)) return true;
  return false;
}

// Settings come first: they move the directory tree and hold the sealing values. False (the
// reason on standard error) when the settings file cannot be used.
bool LoadProgramSettings(TVantad& agent) {
  std::string err;
  if (!LoadSettings(SettingsPath(), agent.Settings, &err, &agent.SettingsNotes,
                    SettingsPathNamed())) {
    vlog::WriteStderr("vantad: " + err + "\n");
    return false;
  }
  paths::SetRoot(agent.Settings.root);
  qor::seal::SetParams(agent.Settings.seal);
  return true;
}

void ReadIdentity(TVantad& agent) {
  agent.License.Publish(LicReadFromFile());
  const auto me = agent.License.Get();
  vlog::Logf("\nClienteid: {}\ndevid: {}\nidshowstr: {}\nnome: {}", me->ClienteId, me->DevId,
             me->IdShowStr, me->ClienteNome);
}

// The capture self-test: nothing else of the start-up has run.
void RunCaptureSelfTest(TVantad& agent) {
  for (const auto& note : agent.SettingsNotes) vlog::WriteStderr(note + "\n");
  agent.DevScan.SetScanSettings(agent.Settings.Scan());
  agent.DevScan.arpscan_run_teste();
}

void StartAgent(TVantad& agent) {
  vlog::Logf("Ajustando limites");
  sys_limits();

  vlog::Logf("Iniciando lib");
  agent.Init(paths::Log() + "/QORT-vantad-console.log");

  vlog::Logf("Iniciando webserver");
  ConnectLayers(agent);
  agent.Init_Server();
}

// One signal the main task took: SIGHUP reopens the log; SIGTERM and SIGINT stop the agent in
// order and end the process.
void TakeSignal(TVantad& agent, vsignals::Taken taken, int signo) {
  if (taken == vsignals::Taken::kReopenLog) {
    std::string why;
    if (vlog::log_reopen(&why))
      vlog::Logf("SIGHUP: log file reopened");
    else
      vlog::Logf("SIGHUP: {}", why);
  } else if (taken == vsignals::Taken::kStop) {
    vlog::Logf("{}: stopping", vsignals::Name(signo));
    agent.Stop(kStopLimit);
    vlog::Logf("{}: stopped", vsignals::Name(signo));
    // The agent's objects live for the process and its threads are never joined: the process
    // ends here, without running destructors under threads still at work.
    std::_Exit(0);
  }
}

// The main task: signals as they come, and the first scans 2 s after the role decision
// started (signals are taken meanwhile too).
[[noreturn]] void RunMainTask(TVantad& agent) {
  const auto first_scan = std::chrono::steady_clock::now() + kFirstScanDelay;
  bool scanned = false;
  for (;;) {
    int signo = 0;
    const vsignals::Taken taken = vsignals::Wait(std::chrono::milliseconds(500), &signo);
    TakeSignal(agent, taken, signo);
    if (!scanned && std::chrono::steady_clock::now() >= first_scan) {
      scanned = true;
      vlog::Logf("Refresh scan");
      agent.DevScan.RequestScan(kScanAll);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the signals reach
  // only the main task's wait below.
  vsignals::Block();
  if (VersionAsked(argc, argv)) {
    PrintVersion();
    return 0;
  }
  vlog::KeepEarlyLines();
  TVantad& agent = Vantad();
  agent.RunninInCommandLineApp = true;
  // A reader of standard output that goes away must not end the agent.
  signal(SIGPIPE, SIG_IGN);
  agent.ProgramPath = argc > 0 ? argv[0] : "vantad";
  agent.Words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The usage needs nothing else, and is printed even where nothing else could start.
  if (HelpAsked(agent)) return agent.CheckCommandLine();
  if (!LoadProgramSettings(agent)) return 1;
  ReadIdentity(agent);
  if (agent.checkArgs()) {
    RunCaptureSelfTest(agent);
    return 0;
  }
  // Before the log is opened (and emptied): a mistyped option must not cost a running agent
  // its log.
  if (const int status = agent.CheckCommandLine(); status >= 0) return status;
  StartAgent(agent);
  RunMainTask(agent);
}
