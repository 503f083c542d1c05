// The test context of one detection run and the reachability tests it runs: the probe of a
// web server and of a video server, and the races that try a client's candidate addresses
// (the address discovery saw, the configured one, the VPN addresses, the suite's relays, the
// cloud web-server hosts) in parallel and write the winner into the context's CfgInUse (and,
// with prefer_late_direct, a direct address that passes later into the record itself).
//
// Every probe is a request on the context's probe engine, and every race is a table run by the
// race runner (race_runner.h), whose state the probes' completions drive: a race in progress
// holds no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qorlibs/vanta_connection.h"
#include "vantad/base/clock.h"
#include "vantad/base/detect_settings.h"
#include "vantad/detect/cloud_web_host.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_runner.h"
#include "vantad/net/http_get.h"
#include "vantad/net/probe_engine.h"

// A probe's result code (0 passed, 1 failed) and whether it failed because its request found no
// turn in the probe engine's queue in time (a failed probe all the same, counted apart). It
// converts to the code, so a caller that needs only the code takes an int.
struct TProbeCode {
  TProbeCode(int c = 1, bool queued_out = false) : code(c), no_turn(queued_out) {}  // NOLINT
  operator int() const { return code; }                                             // NOLINT
  int code;
  bool no_turn;
};

// What the races, the refresh and the configuration fetch are given rather than reach for:
// the engine every request and delayed start goes through, the time source of their
// durations and ages, and the cloud web-server race's kept winner. All required; each outlives
// whatever it is given to.
struct TDetectServices {
  probe::IEngine* engine = nullptr;
  const vclock::Clock* clock = nullptr;
  TCloudWebHost* cloud_host = nullptr;
};

// The servers of the web server's machine (same device id: access control, central, events,
// media) take the web server's address in use and way (its via flags).
void ShareWebServersMachine(const VantaClientConnectionInfoType& c, VantaClientCfgInUseType& u);

class VantaTestes : public std::enable_shared_from_this<VantaTestes> {
 public:
  // What the tests need of the agent: its own device id, the settings, and the device list's
  // address of a device id (getDevIp_FromDevId).
  struct Env {
    int64_t my_devid = 0;
    const TDetectSettings* settings = nullptr;
    std::function<std::string(int64_t devid)> devip;
    // Where the races leave their accounts for operators; none: not kept.
    raceacct::TAccounts* accounts = nullptr;
    // The engine every probe and delayed start goes through, and the time source of the
    // races' durations: both required, and alive as long as any race they start.
    probe::IEngine* engine = nullptr;
    const vclock::Clock* clock = nullptr;
    // The cloud web-server race's kept winner (required for that race only).
    TCloudWebHost* cloud_host = nullptr;
    // Where a change made after a race's answer goes (prefer_late_direct): into the client's
    // record at once, saved; false, and nothing changed, once a newer refresh began writing
    // the record. None: the context alone.
    std::function<bool(const std::function<void(VantaClientCfgInUseType&)>& change)> late{};
  };
  using CodeDone = std::function<void(TProbeCode code)>;
  using NoteDone = std::function<void(int code, raceacct::TProbeNote note)>;
  using TextDone = std::function<void(std::string address)>;

  static std::shared_ptr<VantaTestes> Make(Env env) {
    return std::shared_ptr<VantaTestes>(new VantaTestes(std::move(env)));
  }

  VantaClientConnectionInfoType Cliente;
  VantaClientCfgInUseType CfgInUse;

  // Probes; `done` gets 0 (the expected server answered) or 1.
  void webserver_Test_Connection(const std::string& host, int64_t devid, CodeDone done);
  void pelto_Test_Connection(const std::string& host, int64_t devid, CodeDone done);

  // Detections; `done` gets the chosen address or empty text, once CfgInUse holds the outcome.
  void webserver_Detect_Connection(TextDone done);
  void pelto_Detect_Connection(TextDone done);

  // Whether this installation is one of the suite's cloud machines: the video race then tries
  // the client's VPN addresses only.
  bool IsQORCloudMachine() const;

  // A change after a race's answer (the late-direct rule): made in the record through Env::late
  // and, when that took it, in this context too, so that the detection's later write-backs
  // carry it. False when the record was not changed.
  bool Late(const std::function<void(VantaClientCfgInUseType&)>& change);

 private:
  explicit VantaTestes(Env env) : env_(std::move(env)) {}
  // The probes with how they ended, for the races' accounts.
  void webserver_Probe(const std::string& host, int64_t devid, NoteDone done);
  void pelto_Probe(const std::string& host, int64_t devid, NoteDone done);
  // What every race of this context runs on, and the addresses of a local race's candidates.
  race::TRunEnv RunEnv() const {
    return {env_.engine, env_.clock, env_.accounts, Cliente.Id,
            env_.settings != nullptr && env_.settings->prefer_late_direct};
  }
  race::TSources LocalSources(int64_t gid, const std::string& configured,
                              const std::vector<std::string>& relays) const;
  void webserver_Detect_Connection_Server_Local(TextDone done);
  void webserver_Detect_Connection_Server_Nuvem1(TextDone done);
  void pelto_Detect_Connection_Server_Local(TextDone done);
  void pelto_Detect_Connection_Server_Local_QOR_CloudMachine(TextDone done);

  Env env_;
};
