// The configuration fetch of one client from the cloud configuration service: a guard per
// client (its GetInfoFromWebServerRunning flag), the walk over the endpoints one after another
// until one answers for the client, and the merge of the accepted reply into the record,
// followed by a queued save. Every request goes through the engine it is given, and a fetch
// that waits on the network holds no thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "qorlibs/published.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/clock.h"
#include "vantad/base/detect_settings.h"
#include "vantad/detect/cloud_config.h"
#include "vantad/detect/connection_records.h"
#include "vantad/detect/race_account.h"
#include "vantad/net/probe_engine.h"
#include "vantad/store/connection_store.h"

class TConfigFetch {
 public:
  using Done = std::function<void()>;
  using ReplyDone = std::function<void(TCloudReply)>;

  // Each argument outlives the fetch; `settings` is read at each use.
  TConfigFetch(TConnectionRecords& records, TConnectionStore& store,
               const qor::TPublished<TQORLicense>& me, const TDetectSettings& settings,
               raceacct::TAccounts& accounts, probe::IEngine& engine, const vclock::Clock& clock)
      : records_(records),
        store_(store),
        me_(me),
        settings_(settings),
        accounts_(accounts),
        engine_(engine),
        clock_(clock) {}

  // The guarded fetch of one client: nothing when one is in progress. `done` once, at the end.
  void Fetch(int64_t clienteid, Done done);
  // The fetch and merge, unguarded.
  void FetchAndMerge(int64_t clienteid, Done done);
  // The endpoints from `from` on, one after another: the first reply for the client, or the
  // empty reply when none gave one.
  void WalkEndpoints(int64_t clienteid, ReplyDone done, size_t from = 0);
  // One endpoint's reply (the empty reply when the request failed), its account kept.
  void AskEndpoint(const std::string& base, int64_t clienteid, ReplyDone done);

 private:
  TConnectionRecords& records_;
  TConnectionStore& store_;
  const qor::TPublished<TQORLicense>& me_;
  const TDetectSettings& settings_;
  raceacct::TAccounts& accounts_;
  probe::IEngine& engine_;
  const vclock::Clock& clock_;
};
