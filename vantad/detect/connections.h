// The connection table: the one object the agent asks about clients, made of pieces that each
// keep their own state: the records with their index and kept replies (connection_records),
// the lookup with its age and change checks (connection_lookup), the turn of refreshes
// (refresh_queue), the configuration fetch (config_fetch) and the detection (detection). The
// table owns them and the stores, and its operations are the entry points the rest of the agent
// and the tests call; the refresh chain that joins the fetch and the detection lives here too
// (refresh.cpp).
//
// Locks, each private to its piece: the lookups' lock makes the table work of lookups run one at
// a time; the records' lock guards every access to the records, their index and kept replies;
// the refresh queue's lock its count and queue. Order: the lookups' lock before the records'
// lock, never the other way round; the queue's lock is taken with no other. No lock is held
// while a line is logged or a store is called: the first-sight store read of a client runs
// outside them, one at a time per client, so a slow store never holds the lookups of clients
// already in the table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/clock.h"
#include "vantad/base/detect_settings.h"
#include "vantad/detect/cloud_config.h"
#include "vantad/detect/cloud_web_host.h"
#include "vantad/detect/config_fetch.h"
#include "vantad/detect/connection_lookup.h"
#include "vantad/detect/connection_records.h"
#include "vantad/detect/detection.h"
#include "vantad/detect/race_account.h"
#include "vantad/detect/race_context.h"
#include "vantad/detect/refresh_queue.h"
#include "vantad/detect/reply_cache.h"
#include "vantad/net/probe_engine.h"
#include "vantad/store/connection_store.h"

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

  // The stores of the records. Public because the agent opens, flushes and reports them, and
  // the library's host programs keep free keys in them, through the table that owns them: the
  // store has its own locks and never takes the table's, so reaching it from outside cannot
  // break the table's lock order.
  TConnectionStore store;

  // Set once at start, before the first lookup. The metrics of its relay and cloud hosts are
  // declared then.
  void SetDetectSettings(TDetectSettings s);
  // Where discovery saw a device (the device list's getDevIp_FromDevId). Set once at start;
  // until then only this installation's own device id has an address, "127.0.0.1".
  using DeviceAddress = std::function<std::string(int64_t devid)>;
  void SetDeviceAddress(DeviceAddress f) { detection_.SetDeviceAddress(std::move(f)); }
  const TDetectSettings& DetectSettings() const { return settings_; }
  // Operators' accounts of each client's last races and refresh (never stored, never served
  // on the API).
  raceacct::TAccounts& Accounts() { return accounts_; }

  // Position of the client's record, or -1.
  int64_t Get_Connection_Index(int64_t clienteid) { return records_.Index(clienteid); }
  // Stamps the identity and appends a copy. The caller has looked for the client beforehand
  // (the lookup does so under its own lock).
  void Connection_Append(VantaConnectionInfoType rec) { records_.Append(std::move(rec)); }

  // The lookup: the position of the client's record, creating (and loading) it on first
  // sight, with the age and change checks that start a refresh when one is due (none while
  // one is queued or running, none for a failing client still held back). With debug 1
  // the diagnostic lines are appended to `debugtext`.
  int64_t Get_Connection_Info(int64_t clienteid, int64_t debug, std::string& debugtext) {
    return lookup_.Lookup(clienteid, debug, debugtext);
  }
  // The same lookup, but only for a client that already has a record (no store read, so it
  // waits at most for another lookup's table work). False when it did nothing. With `reply`
  // (and debug other than 1) the record's kept reply, if there is one, is read in the same
  // step, as CachedReply would give it.
  bool TryGet_Connection_Info(int64_t clienteid, int64_t debug, std::string& debugtext,
                              int64_t& idx, TReplyCache::Bytes* reply = nullptr) {
    return lookup_.TryLookup(clienteid, debug, debugtext, idx, reply);
  }

  // The refresh of one client: at most one runs per client (the Running flag); the
  // configuration fetch, then the detection, then Running is cleared on every way out (with
  // the lookups' mark, and the client's failures counted or forgotten). Beyond
  // max_concurrent_refreshes running at once, a refresh waits its turn with Running already set.
  void Get_Connection_Info_From_Server(int64_t clienteid);
  // In a site (store.site_init before), starts the site's threads: a client a peer refreshed
  // is reloaded from the shared record when this table holds it.
  void StartSite();
  // A record of the site's shared copy into the table, when it is not older than the local
  // one (and differs from it), keeping the local detector flags and SQLite row; true when
  // taken.
  bool TakeShared(int64_t clienteid, const std::string& json);

  // Its two steps. Each calls `done` once when it has finished, from any thread.
  void Get_Connection_Info_From_Server_01(int64_t clienteid, Done done) {
    fetch_.Fetch(clienteid, std::move(done));
  }
  void Detect_Connection(int64_t clienteid, Done done) {
    detection_.Detect(clienteid, std::move(done));
  }
  // The detectors by kind of installation: servers on the client's premises, or on the
  // suite's cloud machines (two sites, one procedure).
  void Detect_Connection_Local(int64_t clienteid, Done done) {
    detection_.Local(clienteid, std::move(done));
  }
  void Detect_Connection_Nuvem1(int64_t clienteid, Done done) {
    detection_.Cloud(clienteid, "Nuvem1", std::move(done));
  }
  void Detect_Connection_Nuvem2(int64_t clienteid, Done done) {
    detection_.Cloud(clienteid, "Nuvem2", std::move(done));
  }
  // The read-only access-database address of this machine into `use`: one procedure for both
  // cloud sites, so the clients of nuvem2 go through it too.
  void Detect_Connection_Nuvem1_Database(VantaClientCfgInUseType& use) {
    detection_.CloudDatabase(use);
  }

  // The fetch and merge of one client, and the walk over the cloud endpoints (one after
  // another), each finishing through its callback.
  void Get_Connection_Info_From_Server_02(int64_t clienteid, Done done) {
    fetch_.FetchAndMerge(clienteid, std::move(done));
  }
  void Get_Connection_Info_From_Server_03(int64_t clienteid, std::function<void(TCloudReply)> done,
                                          size_t from = 0) {
    fetch_.WalkEndpoints(clienteid, std::move(done), from);
  }
  void Get_Connection_Info_From_CloudServer(const std::string& base, int64_t clienteid,
                                            std::function<void(TCloudReply)> done) {
    fetch_.AskEndpoint(base, clienteid, std::move(done));
  }

  // Copies of the records.
  bool CopyRecord(int64_t idx, VantaConnectionInfoType& out) { return records_.Copy(idx, out); }
  std::vector<VantaConnectionInfoType> CopyAll() { return records_.CopyAll(); }
  // Runs `fn` on every record in table order, under the records' lock: for views that need a
  // few fields of many records without copying them all. `fn` must be quick and take no lock.
  void Visit(const std::function<void(const VantaConnectionInfoType&)>& fn) { records_.Visit(fn); }
  // The same with the record's index slot: whether a refresh is queued or running, and how
  // long a failing client is held back (null for a duplicate the index does not point at).
  void VisitWithSlot(
      const std::function<void(const VantaConnectionInfoType&, const TClientIndex::Slot*)>& fn) {
    records_.VisitWithSlot(fn);
  }
  // The clock the lookups' age and backoff are read on.
  const vclock::Clock& Clock() const { return *services_.clock; }
  size_t Size() { return records_.Size(); }

  // The reply of the record at `idx` with an empty debug text, as the connection-info route
  // sends it: kept encoded until the record or the agent's identity changes. Null when there
  // is no such record or it cannot be encoded.
  TReplyCache::Bytes CachedReply(int64_t idx) { return records_.CachedReply(idx); }
  // Bound of the bytes kept by CachedReply (reply_cache_bytes).
  void SetReplyCacheBytes(size_t n) { records_.SetReplyCacheBytes(n); }
  // Runs `fn` on the record under the records' lock. Every change to a record in the table
  // goes through here, so that the index's facts about it stay true.
  bool WithRecord(int64_t idx, const std::function<void(VantaConnectionInfoType&)>& fn) {
    return records_.With(idx, fn);
  }

 private:
  // A refresh that has its turn: the fetch, then the detection; its end clears Running and
  // gives the turn to the next waiting one.
  void RunRefresh(int64_t clienteid, int64_t idx);
  // In a site: the claim of a due refresh, and what its answer starts (the refresh, or the
  // shared record taken and the client held back until a peer's result).
  void ClaimForSite(TSite& site, int64_t clienteid, int64_t idx);
  void ClaimAnswered(int64_t clienteid, int64_t idx, TSite::ClaimResult r);
  // Reads the shared record and takes it (on the site's thread, then the pool).
  void ReloadFromSite(int64_t clienteid);

  const qor::TPublished<TQORLicense>& me_;
  Post post_;
  TDetectServices services_;
  TDetectSettings settings_;
  raceacct::TAccounts accounts_;
  TConnectionRecords records_;
  TConfigFetch fetch_;
  TDetection detection_;
  TRefreshQueue refreshes_;
  TConnectionLookup lookup_;
};
