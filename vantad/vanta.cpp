// The agent object, its shared initialisation, the role decision and the orderly stop: the
// first instance on a machine becomes the server for good; one that finds an instance of the
// same installation answering on the configured port stays a client of it until that
// instance goes away. The API's side of the agent is in vanta_api.cpp.
#include "vantad/vanta.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "qorlibs/paths.h"
#include "vantad/base/log.h"
#include "vantad/base/notify.h"
#include "vantad/base/sys.h"
#include "vantad/cmdline.h"
#include "vantad/http/diag.h"
#include "vantad/http/http_server.h"
#include "vantad/net/probe_engine.h"

TVantad& Vantad() {
  // Never destroyed: background tasks may still use it while the process exits.
  static TVantad* const agent = new TVantad;
  return *agent;
}

bool TVantad::checkArgs() const {
  if (ProgramPath == "-teste-pcap") return true;
  for (const auto& w : Words)
    if (w == "-teste-pcap") return true;
  return false;
}

bool TVantad::DiagnosticMode() const {
  const size_t slash = ProgramPath.rfind('/');
  return (slash == std::string::npos ? ProgramPath : ProgramPath.substr(slash + 1)) ==
         "vantad-teste";
}

void TVantad::Init(const std::string& logpath) {
  paths::CreatePaths();

  const bool diagnostic = DiagnosticMode();
  // Confined before the log writer starts, so that no task of the process runs beside another.
  if (diagnostic) ConfineToOneCpu();
  vlog::Options lo;
  lo.path = logpath.empty() ? paths::Log() + "/vantad.log" : logpath;
  lo.check_period = std::chrono::seconds(Settings.log_check_seconds);
  std::string err;
  if (!vlog::log_init(lo, &err)) {
    // Still on standard error: the notes on the settings go with the reason, not lost.
    for (const auto& note : SettingsNotes) vlog::WriteStderr(note + "\n");
    vlog::Logf("{}", err);
    std::exit(1);
  }
  // Logged under a format of their own ("settings: ..."), which gives them their priority.
  for (const auto& note : SettingsNotes) {
    const std::string_view text(note);
    if (text.starts_with("settings: "))
      vlog::Logf("settings: {}", text.substr(10));
    else
      vlog::Logf("{}", text);
  }
  if (diagnostic) {
    StartDiagnosticServer(Settings.pprof_address);
    vlog::SetDiagnosticPrefix(true);
  }
  ConfigureDetection();

  LoadConfig();
  ReportStartDefaults();
  DevScan.SetServingPort(static_cast<int>(Config.WebServerPort));
  TScanSettings scan = Settings.Scan();
  scan.onvif_interface = FirstWord;
  DevScan.SetScanSettings(std::move(scan));
  Update_MyId();
}

void TVantad::ConfigureDetection() {
  // Outgoing requests: the probes of LAN and VPN servers accept any certificate and check the
  // reply; the named cloud hosts are verified (the engine applies the policy per request).
  probe::Settings ps;
  ps.tls_verify_cloud = Settings.tls_verify_cloud;
  ps.tls_ca_file = Settings.tls_ca_file;
  ps.max_host_connections = static_cast<size_t>(Settings.probe_host_connections);
  ps.queue_timeout = std::chrono::milliseconds(Settings.probe_queue_timeout_ms);
  probe::Engine::Get().Configure(ps);
  VantaConnections.SetDetectSettings(Settings.Detect());
  VantaConnections.SetReplyCacheBytes(static_cast<size_t>(Settings.reply_cache_bytes));
  VantaConnections.SetDeviceAddress(
      [this](int64_t devid) { return DevScan.getDevIp_FromDevId(devid); });
}

void TVantad::Init_Server() {
  std::thread([this] { DetectAndRun(); }).detach();
}

void TVantad::DetectAndRun() {
  Operator_Init();
  // Keep-alives for a service manager's watchdog go through the probe engine's thread, the
  // core every refresh and probe runs on: when it is stuck, they stop.
  StartWatchdog([](std::function<void()> fn) { probe::Engine::Get().Post(std::move(fn)); });
  RunClientRole();
  StartServerRole();
}

void TVantad::Operator_Init() {
  if (layers_.start_operator) layers_.start_operator(*this);
}

void TVantad::RunClientRole() {
  was_client_ = false;
  while (Webserver_IsRunning()) {
    was_client_ = true;
    role_ = kRoleClient;
    NotifyReady();  // the role is decided (sent once)
    vlog::Logf("Webserver running");
    DevScan.GetDataFromHttpServer();
    // The next pull about 30 s later, or sooner when a scan is asked for.
    DevScan.WaitDevicesRequest(30, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TVantad::StartServerRole() {
  vlog::Logf("Webserver not running");
  // The probe's failure above ("ERRO: ... Couldn't connect") is how every healthy first
  // start looks: the line after it says what it means.
  if (was_client_)
    vlog::Logf("role: the agent serving {} stopped answering; this one takes the server role",
               Config.WebServerPort);
  else
    vlog::Logf("role: no agent serves {} yet; this one takes the server role",
               Config.WebServerPort);
  vlog::Logf("Iniciando banco de dados");
  OpenStores();
  role_ = kRoleServer;
  vlog::Logf("Iniciando webserver e scanner");
  StartDeviceEvents();
  DevScan.Init();
  platform_DetectAndRun();
  WebServer_Init();
  vlog::Logf("Iniciando webserver e scanner: Ok");
  NotifyReady();
}

void TVantad::OpenStores() {
  VantaConnections.store.DbUse_SqLite3 = true;
  if (!Settings.site_id.empty()) {
    TSiteSettings site;
    site.site_id = Settings.site_id;
    site.redis_address = Settings.redis_address;
    site.password = Settings.redis_password;
    site.ack_replicas = Settings.redis_sentinels.empty() ? 0 : 1;
    site.lease = std::chrono::milliseconds(Settings.site_lease_ms);
    site.refresh_age_ms = Settings.refresh_age_ms;
    site.retry_max_ms = Settings.refresh_retry_max_ms;
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    site.agent = fmt::format("{} ({})", host, License.Get()->IdShowStr);
    // Made before Redis is used: every write of a record to it goes through the site. Its
    // connections go where the store's client goes (with Sentinels, the master).
    TConnectionStore& store = VantaConnections.store;
    VantaConnections.store.site_init(std::move(site), [&store] {
      TRedisCache* redis = store.Redis();
      return redis != nullptr ? redis->CurrentMaster() : std::string();
    });
  }
  TRedisCache::Options redis;
  redis.password = Settings.redis_password;
  redis.sentinels = Settings.redis_sentinels;
  redis.master_name = Settings.redis_master_name;
  // With Sentinels the master may be replaced by a replica at any time, and replication is
  // asynchronous: a record counts as stored in Redis only once a replica holds it too (one
  // that did not is rewritten, as any refused write).
  if (!redis.sentinels.empty()) redis.ack_replicas = 1;
  VantaConnections.store.redis_init(Settings.redis_address, std::move(redis));
  VantaConnections.store.sqlite_init(paths::PublicData() + "/vantad.db");
  store_on_at_start_ = VantaConnections.store.DbUse_SqLite3.load();
  VantaConnections.StartSite();
}

void TVantad::StartDeviceEvents() {
  TEventBusSettings s;
  s.redis_address = Settings.redis_address;
  s.redis_password = Settings.redis_password;
  s.redis_sentinels = Settings.redis_sentinels;
  s.redis_master_name = Settings.redis_master_name;
  s.redis_channel = Settings.events_redis_channel;
  s.zmq_bind = Settings.events_zmq_bind;
  s.queue_size = static_cast<size_t>(Settings.events_queue_size);
  EventBus.Start(std::move(s));
  DevScan.SetEvents(&DeviceEvents);
}

void TVantad::Stop(std::chrono::milliseconds limit) {
  using namespace std::chrono;
  const auto end = steady_clock::now() + limit;
  const auto left = [end] {
    return std::max(milliseconds(0), duration_cast<milliseconds>(end - steady_clock::now()));
  };
  if (vhttp::Server* api = ApiServer.load()) api->StopAccepting(left());
  TConnectionStore& store = VantaConnections.store;
  // Every record changed since its last SQLite save lands there first: the SQLite writer never
  // waits on Redis, while the lookups of the pool below may (a first-sight read).
  store.FlushSqlite(left());
  // A slice is kept for the saves of the steps that were still running.
  const auto reserve = std::min(milliseconds(500), limit / 4);
  const auto pools = [&] { return std::max(milliseconds(0), left() - reserve); };
  const bool idle = BlockingPool().WaitIdle(pools()) && RefreshPool().WaitIdle(pools());
  // Again for what those steps saved; it asks for every refused one once more, so its answer
  // alone tells whether anything is still not in SQLite.
  if (!store.FlushSqlite(left())) {
    const TStoreState st = store.SqliteState();
    vlog::Logf("stop: SQLite writes still waiting after {} ms: {} records", limit.count(),
               st.queued + st.marked);
  }
  // Redis last, with what is left: a Redis that hangs costs its writes, never the SQLite rows.
  // One that never answered since the start has had none of them: SQLite holds them all.
  if (store.RedisReached() && !store.FlushRedis(left())) {
    const TStoreState st = store.RedisState();
    vlog::Logf("stop: Redis writes abandoned after {} ms: {} records", limit.count(),
               st.queued + st.marked);
  }
  if (!idle) vlog::Logf("stop: work still running after {} ms, not waited for", limit.count());
}

// The MAC vendor table, and the ARP/ONVIF scheduler: an ARP scan whenever one is asked for,
// each followed by one ONVIF pass. A request that arrives during a scan is absorbed by it.
void TVantad::platform_DetectAndRun() {
  // Said once, before the first scan: a machine whose wired interfaces the scans leave out
  // would otherwise find nothing without a word why.
  DevScan.LogScanScope();
  DevScan.MacVendors_init();
  DevScan.StartScanScheduler();
}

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
