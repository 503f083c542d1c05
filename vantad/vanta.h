// The agent object: everything the running agent knows about itself. Exactly one exists per
// process (Vantad()); the HTTP handlers and the C entry points reach the agent only through it.
// Every member function is defined beside it in vantad/ (vanta.cpp, vanta_api.cpp,
// identity.cpp). The local API and the operator's listener sit above the agent and read it:
// it starts them through the hooks of TAgentLayers, which the start-up sets (vantad/entry/).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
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

class TVantad;

// What the agent starts of the layers above it, which it cannot name. Set by the start-up
// before Init_Server; a hook left empty starts nothing.
struct TAgentLayers {
  // Serves the local API from the calling task: builds its routes, listens at the configured
  // port (trying again while another program holds it) and returns the server once it serves,
  // or nullptr when it never will (a port out of range).
  std::function<vhttp::Server*(TVantad&)> serve_api;
  // Starts the operator listener (health, readiness, metrics, status page) in the background
  // and returns.
  std::function<void(TVantad&)> start_operator;
};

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

  // Not part of the suite's record: the delivery of the device change events (server role
  // only), whose recent events the operator's listener shows.
  TEventBus EventBus;

  // Operators' view (not part of the suite's record): the role once decided, whether the
  // SQLite store opened when the server role started, and whether the API's port is held by
  // another program (written by the API's start, read by readiness).
  enum { kRoleUndecided = 0, kRoleClient = 1, kRoleServer = 2 };
  int Role() const { return role_.load(); }
  bool StoreOnAtStart() const { return store_on_at_start_.load(); }
  std::atomic<bool> ApiBindFailed{false};

  // Not part of the suite's record: what the process was started with.
  TSettings Settings = TSettings::Defaults();
  // Lines about the settings file (unknown keys, a file the library could not use), logged
  // once the log is open.
  std::vector<std::string> SettingsNotes;
  // Defaults in use that an installation must not run with unnoticed (the published sealing
  // key, the built-in identity): logged once at start, shown on the status page. Set before
  // the operator's listener starts, read-only afterwards.
  const std::vector<std::string>& StartWarnings() const { return start_warnings_; }
  std::string ProgramPath;         // first word of the command line
  std::vector<std::string> Words;  // the words after it

  // The layers above the agent that it starts: set once, before Init_Server.
  void SetLayers(TAgentLayers layers) { layers_ = std::move(layers); }

  // True when a word of the command line, the program name included, is the test word.
  bool checkArgs() const;
  // The command line of the program, checked before anything is created or opened (so that
  // a mistyped option never empties a running agent's log): -h, -help and --help print the
  // usage; without an accepted configuration file the options are parsed. Returns the exit
  // status to end with (0 usage, 2 an error, both printed to standard error), or -1 to go on.
  int CheckCommandLine();
  // The initialisation shared with the library form. Ends the process with status 1 when the
  // log file cannot be created.
  void Init(const std::string& logpath);
  // Starts the role decision in a background task and returns.
  void Init_Server();
  // Fills MyId and Host from License and the host system (again after the library's LicInit).
  void Update_MyId();
  // One client's record as JSON text, fetched from the agent serving on this machine (the
  // library's DevicesConInfo); empty text on any failure.
  std::string GetClientConnectionInfo_String(int64_t clienteid);
  // The program's orderly stop (SIGTERM, SIGINT): the API accepts no further connection and
  // the work in flight (saves of refreshed records above all) finishes, each step bounded by
  // `limit`. Returns when the process may end.
  void Stop(std::chrono::milliseconds limit);

 private:
  // Not part of the suite's record: the device change events (server role only), derived
  // from what the scanner sees and handed to their delivery.
  devevents::TDeviceEvents DeviceEvents{
      License,
      [this](const devevents::TDeviceEvent& e) { EventBus.Publish(e.Event, qjson::Marshal(e)); },
      [this](std::string_view mac) { return DevScan.MacVendorInfo(mac); }};
  TAgentLayers layers_;
  std::atomic<int> role_{kRoleUndecided};
  // Whether the role decision saw a serving agent before this one took the server role (only
  // the role-decision task uses it).
  bool was_client_ = false;
  std::atomic<bool> store_on_at_start_{false};
  std::vector<std::string> start_warnings_;
  // The API server once it listens, for an orderly stop.
  std::atomic<vhttp::Server*> ApiServer{nullptr};
  std::string FirstWord;  // the first word that is not an option (LoadConfig)

  // The role decision, in the task Init_Server started: the client role while an instance of
  // this installation answers, then the server role for good.
  void DetectAndRun();
  void RunClientRole();
  void StartServerRole();
  // The server role's stores, opened in order; each may switch itself off.
  void OpenStores();
  // The server role's device change events: their delivery started, the scanner told.
  void StartDeviceEvents();
  // The MAC vendor table and the ARP/ONVIF scheduler.
  void platform_DetectAndRun();
  // The operator listener, started as the role decision begins (in both roles).
  void Operator_Init();
  // The local API: started in a task of its own (WebServer_Init), served there.
  void WebServer_Init();
  void handleRequests();
  // True only when an instance of the same installation answers on the configured port.
  bool Webserver_IsRunning();

  // The settings of the outgoing requests and of the connection table, from Settings.
  void ConfigureDetection();
  void LoadConfig();
  void LoadConfig_Defaults();
  // Once at start, after the log is open: an identity file the process cannot read, and the
  // defaults in use that an installation must replace (into start_warnings_).
  void ReportStartDefaults();
  // True in the diagnostic mode (the program started as "vantad-teste").
  bool DiagnosticMode() const;
};

TVantad& Vantad();

// The process's user name (its number when it has none), for the notes about files it cannot
// read.
std::string ProcessUserName();
// Why `path` cannot be opened for reading; empty when it can or does not exist.
std::string UnreadableReason(const std::string& path);
