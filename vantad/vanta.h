// The agent object: everything the running agent knows about itself. Exactly one exists per
// process (Vantad()); the HTTP handlers and the C entry points reach the agent only through it.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/tasks.h"
#include "vantad/config.h"
#include "vantad/detect/connections.h"
#include "vantad/device_reply.h"
#include "vantad/event_bus.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/devscan.h"
#include "vantad/settings.h"

namespace vhttp {
class Server;
}

class TVantad {
 public:
  // The identity and the two descriptions made from it, changed while the agent serves (the
  // library's LicInit): every reader takes a snapshot, every change publishes a new one.
  qor::TPublished<TQORLicense> License;
  qor::TPublished<TQORDeviceScanMyId> MyId;
  QORDevScan DevScan{License, MyId};
  // The cloud web-server race's winner, kept for the process.
  TCloudWebHost CloudWebHost;
  // The table's refreshes run on the refresh pool and the process's probe engine, on the
  // system's clocks.
  VantaConnectionsType VantaConnections{
      License,
      [](std::function<void()> fn) { RefreshPool().Post(std::move(fn)); },
      {&probe::Engine::Get(), &vclock::Real(), &CloudWebHost}};
  qor::TPublished<TQORDeviceScanHost> Host;
  // The device routes' encoded reply (not part of the suite's record).
  TDeviceReplies DeviceReplies{DevScan, License, Host};
  TVantadConfig Config;
  bool RunninInCommandLineApp = false;

  // Not part of the suite's record: the device change events (server role only), derived
  // from what the scanner sees and handed to their delivery.
  TEventBus EventBus;
  devevents::TDeviceEvents DeviceEvents{
      License,
      [this](const devevents::TDeviceEvent& e) { EventBus.Publish(e.Event, qjson::Marshal(e)); },
      [this](std::string_view mac) { return DevScan.MacVendorInfo(mac); }};

  // Operators' view (not part of the suite's record): the role once decided, and whether the
  // SQLite store opened when the server role started.
  enum { kRoleUndecided = 0, kRoleClient = 1, kRoleServer = 2 };
  std::atomic<int> Role{kRoleUndecided};
  std::atomic<bool> StoreOnAtStart{false};
  std::atomic<bool> ApiBindFailed{false};
  // Starts the operator listener (health, readiness, metrics) in the background.
  void Operator_Init();
  // The API server once it listens, for an orderly stop.
  std::atomic<vhttp::Server*> ApiServer{nullptr};
  // The program's orderly stop (SIGTERM, SIGINT): the API accepts no further connection and
  // the work in flight (saves of refreshed records above all) finishes, each step bounded by
  // `limit`. Returns when the process may end.
  void Stop(std::chrono::milliseconds limit);

  // Not part of the suite's record: what the process was started with.
  TSettings Settings = TSettings::Defaults();
  // Lines about the settings file (unknown keys, a file the library could not use), logged
  // once the log is open.
  std::vector<std::string> SettingsNotes;
  // Defaults in use that an installation must not run with unnoticed (the published sealing
  // key, the built-in identity): logged once at start, shown on the status page. Set before
  // the operator's listener starts, read-only afterwards.
  std::vector<std::string> StartWarnings;
  std::string ProgramPath;         // first word of the command line
  std::vector<std::string> Words;  // the words after it
  std::string FirstWord;           // the first of them that is not an option (LoadConfig)

  // True when a word of the command line, the program name included, is the test word.
  bool checkArgs() const;
  // The initialisation shared with the library form. Ends the process with status 1 when the
  // log file cannot be created.
  void Init(const std::string& logpath);
  // Starts the role decision in a background task and returns.
  void Init_Server();
  void DetectAndRun();
  void platform_DetectAndRun();

  // The command line of the program, checked before anything is created or opened (so that
  // a mistyped option never empties a running agent's log): -h, -help and --help print the
  // usage; without an accepted configuration file the options are parsed. Returns the exit
  // status to end with (0 usage, 2 an error, both printed to standard error), or -1 to go on.
  int CheckCommandLine();
  void LoadConfig();
  void LoadConfig_Defaults();
  void Update_MyId();
  // Once at start, after the log is open: an identity file the process cannot read, and the
  // defaults in use that an installation must replace (into StartWarnings).
  void ReportStartDefaults();

  // The server role's device change events: their delivery started, the scanner told.
  void StartDeviceEvents();

  void WebServer_Init();
  void handleRequests();
  bool Webserver_IsRunning();
  std::string GetClientConnectionInfo_String(int64_t clienteid);

  // True in the diagnostic mode (the program started as "vantad-teste").
  bool DiagnosticMode() const;
};

TVantad& Vantad();

// The process's user name (its number when it has none), for the notes about files it cannot
// read.
std::string ProcessUserName();
// Why `path` cannot be opened for reading; empty when it can or does not exist.
std::string UnreadableReason(const std::string& path);
