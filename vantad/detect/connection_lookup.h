// The lookup every question about a client goes through: the record made (and loaded from the
// stores) on first sight, then the age check (a configuration more than two minutes old) and
// the change check (a watched device id changed, a retest asked for, a web server not
// reached), each of which asks for a refresh. The lookup never waits for a refresh: what it
// found to do is logged and posted once its locks are given back.
//
// Its own lock makes the table work of lookups run one at a time, and is taken before the
// records' lock, never after. The first-sight store read of a client runs outside both, one
// at a time per client, so a slow store never holds the lookups of clients already in the
// table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/base/clock.h"
#include "vantad/detect/connection_records.h"
#include "vantad/store/connection_store.h"

class TConnectionLookup {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Refresh = std::function<void(int64_t clienteid)>;

  // A due refresh is `refresh` handed to `post` (never run on the caller). The age is read
  // on `clock`; `store` loads a client's record on first sight.
  TConnectionLookup(TConnectionRecords& records, TConnectionStore& store,
                    const qor::TPublished<TQORLicense>& me, const vclock::Clock& clock, Post post,
                    Refresh refresh);
  TConnectionLookup(const TConnectionLookup&) = delete;
  TConnectionLookup& operator=(const TConnectionLookup&) = delete;

  // The position of the client's record, created and loaded on first sight. With debug 1
  // the diagnostic lines are appended to `debugtext`.
  int64_t Lookup(int64_t clienteid, int64_t debug, std::string& debugtext);
  // The same, only for a client that already has a record (no store read). False when it
  // did nothing; with `reply` (and debug other than 1) the record's kept reply is read in the
  // same step.
  bool TryLookup(int64_t clienteid, int64_t debug, std::string& debugtext, int64_t& idx,
                 TReplyCache::Bytes* reply);

  // A record is refreshed when its configuration is more than two minutes old.
  static constexpr double kRefreshAfterMinutes = 2.0;
  // Whether a configuration fetched at `then_ns` is due at `now_ns` (nanoseconds since 1970;
  // the zero time, long before 1970, is always due).
  static bool AgeDue(int64_t then_ns, int64_t now_ns);

 private:
  // What a lookup found to do once its locks are given back.
  struct Followup {
    std::vector<std::string> lines;
    int refreshes = 0;
  };
  // A first-sight store read in progress; later lookups of the same client wait for it.
  struct FirstSight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  // Under the lookups' lock: the checks of a known client, or the first sight of a new one
  // (`load` set, `mine` when this lookup is the one to read the stores).
  int64_t Begin(int64_t clienteid, int64_t debug, std::string& debugtext, Followup& f,
                std::shared_ptr<FirstSight>& load, bool& mine);
  // The store read of a new client, outside the lookups' lock, and the append.
  int64_t LoadFirstSight(int64_t clienteid, int64_t debug, std::string& debugtext, Followup& f,
                         FirstSight& load);
  // A later lookup of a client whose first-sight read is in progress.
  int64_t AwaitFirstSight(int64_t clienteid, int64_t debug, std::string& debugtext, Followup& f,
                          FirstSight& load);
  // The checks under the lookups' lock, with the debug text.
  int64_t CheckedLocked(int64_t clienteid, int64_t debug, std::string& debugtext, Followup& f);
  // The age check and the change check of a slot (under the records' lock); true when the
  // record is to be marked for a retest.
  bool Check(const TClientIndex::Slot& slot, Followup& f) const;
  void AgeCheck(const TClientIndex::Slot& slot, Followup& f) const;
  static bool ChangeCheck(const TClientIndex::Slot& slot, Followup& f);
  static void DebugText(int64_t clienteid, int64_t idx, std::string& debugtext);
  // Logs the lines and posts the refreshes, with no lock held.
  void Finish(int64_t clienteid, Followup& f);

  TConnectionRecords& records_;
  TConnectionStore& store_;
  const qor::TPublished<TQORLicense>& me_;
  const vclock::Clock& clock_;
  Post post_;
  Refresh refresh_;
  std::mutex lock_;                                                       // the lookups' lock
  std::unordered_map<int64_t, std::shared_ptr<FirstSight>> first_sight_;  // under lock_
};
