// The lookup every question about a client goes through: the record made (and loaded from the
// stores) on first sight, then the age check (a configuration older than refresh_age) and
// the change check (a watched device id changed, a retest asked for, a web server not
// reached), which together ask for at most one refresh. The lookup never waits for a refresh:
// what it found to do is logged and posted once its locks are given back.
//
// One refresh per due record: the lookup that posts a refresh marks the client's index slot,
// and until that refresh ends every other lookup of the client is answered from the record,
// posting and logging nothing, so a popular client crossing its refresh age costs one task,
// not one per request. A client whose last refresh failed is held back (1 s, doubling up to
// refresh_retry_max) for the age and the web server; a retest asked for, or a changed device
// id, always refreshes.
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
#include "vantad/base/detect_settings.h"
#include "vantad/detect/connection_records.h"
#include "vantad/store/connection_store.h"

class TConnectionLookup {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Refresh = std::function<void(int64_t clienteid)>;

  // A due refresh is `refresh` handed to `post` (never run on the caller); `refresh` ends by
  // clearing the slot's mark (TConnectionRecords::WithSlot). The age and the backoff are read
  // on `clock`, their limits from `settings` at each lookup; `store` loads a client's record
  // on first sight.
  TConnectionLookup(TConnectionRecords& records, TConnectionStore& store,
                    const qor::TPublished<TQORLicense>& me, const TDetectSettings& settings,
                    const vclock::Clock& clock, Post post, Refresh refresh);
  ~TConnectionLookup();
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

  // Whether a configuration fetched at `then_ns` is due at `now_ns` (nanoseconds since 1970;
  // the zero time, long before 1970, is always due): older than `age_ms`, strictly.
  static bool AgeDue(int64_t then_ns, int64_t now_ns, int64_t age_ms = kDefaultRefreshAgeMs);

 private:
  // What a lookup found to do once its locks are given back.
  struct Followup {
    std::vector<std::string> lines;
    int64_t refresh_idx = -1;  // the position of the record to refresh, or none
  };
  // A posted refresh; dropped unrun (a pool stopped with tasks queued, a test that discards
  // them), it takes the slot's mark back, or its client would never be refreshed again.
  struct Posted;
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
  // The age check and the change check of a slot (under the records' lock), which marks it
  // when it asks for a refresh; true when the record is to be marked for a retest.
  bool Check(TClientIndex::Slot& slot, Followup& f) const;
  static void DebugText(int64_t clienteid, int64_t idx, std::string& debugtext);
  // Logs the lines and posts the refreshes, with no lock held.
  void Finish(int64_t clienteid, Followup& f);

  TConnectionRecords& records_;
  TConnectionStore& store_;
  const qor::TPublished<TQORLicense>& me_;
  const TDetectSettings& settings_;
  const vclock::Clock& clock_;
  Post post_;
  Refresh refresh_;
  // Alive as long as the lookup: a Posted dropped after it gives back nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::mutex lock_;                                                       // the lookups' lock
  std::unordered_map<int64_t, std::shared_ptr<FirstSight>> first_sight_;  // under lock_
};
