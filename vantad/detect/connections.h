// The connection table: one record per client ever asked about, in order of creation, held by
// value. Records are never removed or reordered, so a position stays valid for the life of the
// process; every consumer outside works on a copy taken under `lock`. An index from client id
// to position makes a lookup cost the same with a hundred thousand clients as with ten.
//
// Two locks: `lockDetectors` makes the table work of lookups run one at a time; `lock` guards
// every access to the records. Order: lockDetectors before lock, never the other way round. No
// lock is held while a line is logged or a store is called: the first-sight store read of a
// client runs outside both, one at a time per client, so a slow store never holds the lookups of
// clients already in the table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/clock.h"
#include "vantad/base/detect_settings.h"
#include "vantad/detect/client_index.h"
#include "vantad/detect/cloud_config.h"
#include "vantad/detect/cloud_web_host.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_context.h"
#include "vantad/detect/reply_cache.h"
#include "vantad/net/probe_engine.h"
#include "vantad/store/connection_store.h"

// A new record for client `clienteid`: zero values, the identity stamp, the client id and the
// five result codes at "not tested".
VantaConnectionInfoType NewConnectionRecord(int64_t clienteid, const TQORLicense& me);

// The connection-info reply of a record: stamped with `me`, `debuginfo` set to `debugtext`,
// compact JSON appended to `out`. False (and `out` as it was) when it cannot be encoded. The
// cached replies and the ones made per request both come from here, so they cannot differ.
bool WriteConnectionReply(VantaConnectionInfoType& rec, const TQORLicense& me,
                          std::string debugtext, std::string& out);

class VantaConnectionsType {
 public:
  using Done = std::function<void()>;
  using Post = std::function<void(std::function<void()>)>;

  // `me` is the installation identity, owned by the agent object and alive for the process;
  // each use reads one snapshot of it, so a change (the library's LicInit) is never seen
  // half made. Refresh tasks are handed to `post` (a pool of the agent; never run on the
  // caller). Every request of the fetch and the races goes through the services' engine,
  // every time they and the lookup read comes from its clock; the cloud race's winner is kept
  // in its host, which tables of one process share.
  VantaConnectionsType(const qor::TPublished<TQORLicense>& me, Post post, TDetectServices services);
  ~VantaConnectionsType();
  VantaConnectionsType(const VantaConnectionsType&) = delete;
  VantaConnectionsType& operator=(const VantaConnectionsType&) = delete;

  std::mutex lock;
  std::mutex lockDetectors;
  TConnectionStore store;

  // Set once at start, before the first lookup.
  void SetDetectSettings(TDetectSettings s) { settings_ = std::move(s); }
  // Where discovery saw a device (the device list's getDevIp_FromDevId). Set once at start;
  // until then only this installation's own device id has an address, "127.0.0.1".
  using DeviceAddress = std::function<std::string(int64_t devid)>;
  void SetDeviceAddress(DeviceAddress f) { devip_ = std::move(f); }
  const TDetectSettings& DetectSettings() const { return settings_; }
  // Operators' accounts of each client's last races and refresh (never stored, never served
  // on the API).
  raceacct::TAccounts& Accounts() { return accounts_; }

  // Position of the client's record, or -1.
  int64_t Get_Connection_Index(int64_t clienteid);
  // Stamps the identity and appends a copy. The caller has looked for the client beforehand,
  // under lockDetectors.
  void Connection_Append(VantaConnectionInfoType rec);

  // The lookup: the position of the client's record, creating (and loading) it on first
  // sight, with the age and change checks that start a refresh when one is due. With debug 1
  // the diagnostic lines are appended to `debugtext`.
  int64_t Get_Connection_Info(int64_t clienteid, int64_t debug, std::string& debugtext);
  // The same lookup, but only for a client that already has a record (no store read, so it
  // waits at most for another lookup's table work). False when it did nothing. With `reply`
  // (and debug other than 1) the record's kept reply, if there is one, is read in the same
  // step, as CachedReply would give it.
  bool TryGet_Connection_Info(int64_t clienteid, int64_t debug, std::string& debugtext,
                              int64_t& idx, TReplyCache::Bytes* reply = nullptr);

  // The refresh of one client: at most one runs per client (the Running flag); the
  // configuration fetch, then the detection, then Running is cleared on every way out. Beyond
  // max_concurrent_refreshes running at once, a refresh waits its turn with Running already set.
  void Get_Connection_Info_From_Server(int64_t clienteid);
  // Its two steps. Each calls `done` once when it has finished, from any thread.
  void Get_Connection_Info_From_Server_01(int64_t clienteid, Done done);
  void Detect_Connection(int64_t clienteid, Done done);
  // The detectors by kind of installation: servers on the client's premises, or on the
  // suite's cloud machines (two sites, one procedure).
  void Detect_Connection_Local(int64_t clienteid, Done done);
  void Detect_Connection_Nuvem1(int64_t clienteid, Done done);
  void Detect_Connection_Nuvem2(int64_t clienteid, Done done);
  // The read-only access-database address of this machine into `use`: one procedure for both
  // cloud sites, so the clients of nuvem2 go through it too.
  void Detect_Connection_Nuvem1_Database(VantaClientCfgInUseType& use);

  // The fetch and merge of one client, and the walk over the cloud endpoints (one after
  // another), each finishing through its callback.
  void Get_Connection_Info_From_Server_02(int64_t clienteid, Done done);
  void Get_Connection_Info_From_Server_03(int64_t clienteid, std::function<void(TCloudReply)> done,
                                          size_t from = 0);
  void Get_Connection_Info_From_CloudServer(const std::string& base, int64_t clienteid,
                                            std::function<void(TCloudReply)> done);

  // Copies under `lock`.
  bool CopyRecord(int64_t idx, VantaConnectionInfoType& out);
  std::vector<VantaConnectionInfoType> CopyAll();
  // Runs `fn` on every record in table order, under `lock`: for views that need a few fields
  // of many records without copying them all. `fn` must be quick and take no lock.
  void Visit(const std::function<void(const VantaConnectionInfoType&)>& fn);
  size_t Size();

  // The reply of the record at `idx` with an empty debug text, as the connection-info route
  // sends it: kept encoded until the record or the agent's identity changes. Null when there
  // is no such record or it cannot be encoded.
  TReplyCache::Bytes CachedReply(int64_t idx);
  // Bound of the bytes kept by CachedReply (reply_cache_bytes).
  void SetReplyCacheBytes(size_t n);
  // Runs `fn` on the record under `lock`. Every change to a record in the table goes through
  // here, so that the index's facts about it stay true.
  bool WithRecord(int64_t idx, const std::function<void(VantaConnectionInfoType&)>& fn);

 private:
  // What a lookup found to do once its locks are released.
  struct Followup {
    std::vector<std::string> lines;
    int refreshes = 0;
  };
  int64_t LookupLocked(int64_t clienteid, int64_t debug, std::string& debugtext, Followup& f);
  // The index slot and the age and change checks (under `lock`): the record's position, or -1
  // when the client has none.
  int64_t CheckSlotLocked(int64_t clienteid, Followup& f);
  static void LookupDebugText(int64_t clienteid, int64_t idx, std::string& debugtext);
  // The age check and the change check, on the index slot (under `lock`).
  void Get_Connection_Info_01(const TClientIndex::Slot& slot, Followup& f);
  void Get_Connection_Info_CheckError(TClientIndex::Slot& slot, Followup& f);
  void Finish(int64_t clienteid, Followup& f);
  static void Summarize(const VantaConnectionInfoType& rec, TClientIndex::Slot& slot);
  void Detect_Connection_Cloud(int64_t clienteid, const char* site, Done done);
  // A refresh that has its turn: the fetch, then the detection; the next waiting one follows.
  void RunRefresh(int64_t clienteid, int64_t idx);
  void RefreshEnded();
  // Queues the record's save with the stores (they write its copy of the moment the write has
  // its turn), then `done`.
  void SaveRecord(int64_t idx, Done done);

  // A first-sight store read in progress; later lookups of the same client wait for it.
  struct FirstSight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  // The kept reply at `pos`, after dropping every kept reply if the identity changed; under
  // `lock`.
  TReplyCache::Bytes KeptReplyLocked(uint32_t pos);
  // Whether the identity the cached replies carry is still `me`; under `lock`.
  bool CachedIdentityCurrent(const TQORLicense& me) const;
  void RememberIdentity(const TQORLicense& me);

  // What the races of this table need of it, their engine and clock included.
  VantaTestes::Env RaceEnv();

  const qor::TPublished<TQORLicense>& me_;
  Post post_;
  probe::IEngine& engine_;
  const vclock::Clock& clock_;
  TCloudWebHost& cloud_host_;
  std::unordered_map<int64_t, std::shared_ptr<FirstSight>> first_sight_;  // under lockDetectors
  // Refreshes past the Running test: how many run, and those waiting their turn (client id and
  // position), in order of arrival.
  std::mutex refresh_mu_;
  size_t refreshes_running_ = 0;
  std::deque<std::pair<int64_t, int64_t>> refreshes_waiting_;
  TDetectSettings settings_;
  DeviceAddress devip_;
  std::deque<VantaConnectionInfoType> Connections;  // push_back keeps positions valid
  TClientIndex index_;                              // Cliente.Id -> position, with facts
  std::vector<int64_t> ids_;                        // position -> the id it was added under
  raceacct::TAccounts accounts_;
  TReplyCache replies_;  // under `lock`, like the records
  struct {
    int64_t clienteid = 0, devid = 0;
    std::string gid;
  } replies_identity_;
};
