// The detection of how one client's servers are reached, run after each configuration fetch:
// the dispatcher by kind of installation, the local detector (addresses from the device list
// and the configuration, the web-server race, the servers that share the web server's
// machine, the video-server race when still needed, the databases) and the cloud detector
// (the cloud web-server race, fixed addresses, the machine's read-only database).
//
// A detection works on a private test context and writes the record back at fixed points,
// each through the records for the copy only, so a lookup meanwhile sees one of those states.
// The races wait on the engine; the steps after them run in the race's completion, and the
// save is queued with the stores, so no thread waits on the network or on a store here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qorlibs/published.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/detect_settings.h"
#include "vantad/detect/connection_records.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_context.h"
#include "vantad/store/connection_store.h"

struct TDetectRun;

class TDetection {
 public:
  using Done = std::function<void()>;
  using DeviceAddress = std::function<std::string(int64_t devid)>;

  // Each argument outlives the detection; `settings` is read at each use.
  TDetection(TConnectionRecords& records, TConnectionStore& store,
             const qor::TPublished<TQORLicense>& me, const TDetectSettings& settings,
             raceacct::TAccounts& accounts, TDetectServices services)
      : records_(records),
        store_(store),
        me_(me),
        settings_(settings),
        accounts_(accounts),
        services_(services) {}

  // Where discovery saw a device; until set only this installation's own device id has an
  // address, "127.0.0.1".
  void SetDeviceAddress(DeviceAddress f) { devip_ = std::move(f); }

  // The dispatcher: the detector of the record's server type. `done` is called once, whichever
  // way the detection ends, after the retest request is cleared.
  void Detect(int64_t clienteid, Done done);
  void Local(int64_t clienteid, Done done);
  // Both cloud sites, one procedure; `site` names it in the log ("Nuvem1", "Nuvem2").
  void Cloud(int64_t clienteid, const char* site, Done done);
  // The read-only access-database address of this machine into `use`.
  void CloudDatabase(VantaClientCfgInUseType& use);

 private:
  // What the races of this table need of it, their engine and clock included.
  VantaTestes::Env RaceEnv();
  // The local detector's steps, in order.
  void LocalAddresses(TDetectRun& run);
  void LocalAfterWebRace(const std::shared_ptr<TDetectRun>& run, const Done& done);
  void LocalVideoRace(const std::shared_ptr<TDetectRun>& run, const Done& done);
  void LocalDatabases(TDetectRun& run);
  void LocalFinish(const std::shared_ptr<TDetectRun>& run, const Done& done);
  // Queues the record's save with the stores (they write its copy of the moment the write has
  // its turn), then `done`.
  void SaveRecord(int64_t idx, const Done& done);
  // The elapsed milliseconds since `since`, on the services' clock.
  int64_t ElapsedMs(std::chrono::steady_clock::time_point since) const;

  TConnectionRecords& records_;
  TConnectionStore& store_;
  const qor::TPublished<TQORLicense>& me_;
  const TDetectSettings& settings_;
  raceacct::TAccounts& accounts_;
  TDetectServices services_;
  DeviceAddress devip_;
};
