// Program entry of the command-line agent: settings and identity, the test word, the
// open-file limit, the shared initialisation, the role decision, then an idle main task.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "qorlibs/license.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "vantad/log.h"
#include "vantad/sys.h"
#include "vantad/vanta.h"

int main(int argc, char** argv) {
  // Recognised before anything else runs, as the capture self-test word is.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      vlog::WriteStdout(std::string("vantad ") + VANTAD_VERSION + " (built " + __DATE__ + " " +
                        __TIME__ + ")\n");
      return 0;
    }
  }
  TVantad& agent = Vantad();
  agent.RunninInCommandLineApp = true;
  // A reader of standard output that goes away must not end the agent.
  signal(SIGPIPE, SIG_IGN);
  agent.ProgramPath = argc > 0 ? argv[0] : "vantad";
  agent.Words.assign(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Settings come first: they move the directory tree, hold the sealing values and shape the
  // self-test's scan. Reading them touches no directory, log or configuration file.
  std::string err;
  if (!LoadProgramSettings(agent.Settings, &err)) {
    vlog::WriteStderr("vantad: " + err + "\n");
    return 1;
  }
  paths::SetRoot(agent.Settings.root);
  qor::seal::SetParams(agent.Settings.seal);

  agent.License = LicReadFromFile();
  vlog::Logf("\nClienteid: {}\ndevid: {}\nidshowstr: {}\nnome: {}", agent.License.ClienteId,
             agent.License.DevId, agent.License.IdShowStr, agent.License.ClienteNome);

  // The capture self-test: nothing else of the start-up has run.
  if (agent.checkArgs()) {
    agent.DevScan.SetScanSettings(agent.Settings.Scan());
    agent.DevScan.arpscan_run_teste();
    return 0;
  }

  vlog::Logf("Ajustando limites");
  sys_limits();

  vlog::Logf("Iniciando lib");
  agent.Init(paths::Log() + "/QORT-vantad-console.log");

  vlog::Logf("Iniciando webserver");
  agent.Init_Server();

  std::this_thread::sleep_for(std::chrono::seconds(2));
  vlog::Logf("Refresh scan");
  agent.DevScan.ScanDevicesNow = true;
  agent.DevScan.ScanOnvifNow = true;
  agent.DevScan.Scan_arp_Now = true;

  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
