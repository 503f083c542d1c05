// The lookup: create and load on first sight, then the age check and the change check, which
// ask for at most one refresh (none while one is queued or running, none for a failing client
// held back); the lines and the refresh it found are logged and posted after its locks are
// given back.
#include "vantad/detect/connection_lookup.h"

#include <fmt/format.h>

#include <chrono>
#include <climits>
#include <exception>
#include <iterator>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/detect/detect_metrics.h"

namespace {

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TConnectionLookup::TConnectionLookup(TConnectionRecords& records, TConnectionStore& store,
                                     const qor::TPublished<TQORLicense>& me,
                                     const TDetectSettings& settings, const vclock::Clock& clock,
                                     Post post, Refresh refresh)
    : records_(records),
      store_(store),
      me_(me),
      settings_(settings),
      clock_(clock),
      post_(std::move(post)),
      refresh_(std::move(refresh)) {}

TConnectionLookup::~TConnectionLookup() = default;

struct TConnectionLookup::Posted {
  TConnectionLookup* lookup;
  int64_t clienteid;
  int64_t idx;
  std::weak_ptr<char> alive;
  bool ran = false;

  ~Posted() {
    if (ran || alive.expired()) return;
    // A refresh that did start (called directly meanwhile) owns the mark and clears it itself.
    lookup->records_.WithSlot(idx, [](VantaConnectionInfoType& rec, TClientIndex::Slot* slot) {
      if (slot != nullptr && !rec.Detector.Running) slot->flags &= ~TClientIndex::kRefreshing;
    });
  }
};

bool TConnectionLookup::AgeDue(int64_t then_ns, int64_t now_ns, int64_t age_ms) {
  // Saturates for the zero time: a record never fetched is always due.
  const int64_t age_ns =
      (then_ns < 0 && now_ns > INT64_MAX + then_ns) ? INT64_MAX : now_ns - then_ns;
  return age_ns > age_ms * 1000000;
}

bool TConnectionLookup::Check(TClientIndex::Slot& slot, Followup& f) const {
  // Queued or running: that refresh takes up whatever is due now, and the next lookup after
  // it ends sees what is still due.
  if (slot.flags & TClientIndex::kRefreshing) return false;
  const int64_t id = slot.id;
  const uint32_t changed = slot.flags & TClientIndex::kGidChangedMask;
  const bool forced = (slot.flags & TClientIndex::kForceRetest) != 0;
  if (changed != 0 || forced) {
    for (size_t i = 0; i < std::size(kCheckedIds); ++i)
      if (changed & (1u << i))
        f.lines.push_back(
            fmt::format("clienteid: {} ForceRetest. {} alterado", id, kCheckedIds[i].name));
    f.lines.push_back(fmt::format("clienteid: {} ForceRetest. Retestando", id));
    // Asked for, or a new device to test: never held back, and any failures before it are
    // forgotten.
    slot.ForgetFailures();
  } else {
    const bool web_down = !(slot.flags & TClientIndex::kWebserverReached);
    if (!web_down &&
        !AgeDue(slot.age_of_data_ns, clock_.WallUnixNano(), settings_.refresh_age.count()))
      return false;
    if ((slot.Failed() > 0 || (slot.flags & TClientIndex::kSiteHold)) &&
        slot.HeldBack(
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Steady().time_since_epoch())
                .count(),
            settings_.refresh_retry_max.count()))
      return false;
    if (web_down) f.lines.push_back(fmt::format("clienteid: {} Erro no webserver. Retestando", id));
  }
  slot.flags |= TClientIndex::kRefreshing;
  f.refresh_idx = static_cast<int64_t>(slot.pos1) - 1;
  return changed != 0 && !forced;
}

void TConnectionLookup::DebugText(int64_t clienteid, int64_t idx, std::string& debugtext) {
  debugtext += fmt::format("clienteid: {} conidx: {} tick: {} ms", clienteid, idx, TickMs());
}

int64_t TConnectionLookup::CheckedLocked(int64_t clienteid, int64_t debug, std::string& debugtext,
                                         Followup& f) {
  const int64_t idx = records_.CheckSlot(
      clienteid, [&](TClientIndex::Slot& slot) { return Check(slot, f); }, [] {}, nullptr);
  if (idx >= 0 && debug == 1) DebugText(clienteid, idx, debugtext);
  return idx;
}

void TConnectionLookup::Finish(int64_t clienteid, Followup& f) {
  for (const auto& line : f.lines) vlog::Line(line);
  if (f.refresh_idx < 0) return;
  auto p = std::make_shared<Posted>(this, clienteid, f.refresh_idx, alive_);
  post_([p] {
    p->ran = true;
    p->lookup->refresh_(p->clienteid);
  });
}

int64_t TConnectionLookup::Begin(int64_t clienteid, int64_t debug, std::string& debugtext,
                                 Followup& f, std::shared_ptr<FirstSight>& load, bool& mine) {
  std::lock_guard<std::mutex> g(lock_);
  const int64_t idx = CheckedLocked(clienteid, debug, debugtext, f);
  if (idx >= 0) return idx;
  if (debug == 1)
    debugtext += fmt::format("nao existe em memcache: {} tick: {} ms", clienteid, TickMs());
  auto& slot = first_sight_[clienteid];
  mine = slot == nullptr;
  if (mine) slot = std::make_shared<FirstSight>();
  load = slot;
  return -1;
}

int64_t TConnectionLookup::LoadFirstSight(int64_t clienteid, int64_t debug, std::string& debugtext,
                                          Followup& f, FirstSight& load) {
  // The store read runs outside the lookup lock: a store that hangs holds only the lookups
  // of this one client, never those of clients already in the table.
  VantaConnectionInfoType rec = NewConnectionRecord(clienteid, *me_.Get());
  try {
    store_.db_read(rec);
  } catch (const std::exception& e) {
    // As a store that cannot be read: the defaults stand, and the waiters are let go.
    vlog::Logf("clienteid: {} Erro: {}", clienteid, vlog::Outside(e.what()));
    rec = NewConnectionRecord(clienteid, *me_.Get());
  }
  rec.Detector.Running = false;
  rec.Detector.GetInfoFromWebServerRunning = false;
  int64_t idx = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    records_.Append(std::move(rec));
    first_sight_.erase(clienteid);
    idx = CheckedLocked(clienteid, debug, debugtext, f);
  }
  {
    std::lock_guard<std::mutex> g(load.mu);
    load.done = true;
  }
  load.cv.notify_all();
  return idx;
}

int64_t TConnectionLookup::AwaitFirstSight(int64_t clienteid, int64_t debug, std::string& debugtext,
                                           Followup& f, FirstSight& load) {
  // Another lookup of the same client is reading its record: this one waits for it (the
  // store's own time limits bound that read) rather than answer without the stored copy.
  {
    std::unique_lock<std::mutex> g(load.mu);
    while (!load.done) load.cv.wait_for(g, std::chrono::seconds(1));
  }
  std::lock_guard<std::mutex> g(lock_);
  return CheckedLocked(clienteid, debug, debugtext, f);
}

int64_t TConnectionLookup::Lookup(int64_t clienteid, int64_t debug, std::string& debugtext) {
  vmetrics::Count(dmetrics::kLookups, dmetrics::kLookupsHelp);
  Followup f;
  std::shared_ptr<FirstSight> load;
  bool mine = false;
  int64_t idx = Begin(clienteid, debug, debugtext, f, load, mine);
  if (load)
    idx = mine ? LoadFirstSight(clienteid, debug, debugtext, f, *load)
               : AwaitFirstSight(clienteid, debug, debugtext, f, *load);
  Finish(clienteid, f);
  return idx;
}

bool TConnectionLookup::TryLookup(int64_t clienteid, int64_t debug, std::string& debugtext,
                                  int64_t& idx, TReplyCache::Bytes* reply) {
  Followup f;
  {
    // Held only for the table work, so waiting for it is short. The index, the checks and a
    // kept reply are read under one hold of the records' lock (this is every settled client's
    // request); the kept reply's recency update touches slots all over a large table, so it
    // is done after the lookups' own lock is given back.
    std::unique_lock<std::mutex> d(lock_);
    idx = records_.CheckSlot(
        clienteid, [&](TClientIndex::Slot& slot) { return Check(slot, f); }, [&d] { d.unlock(); },
        (reply != nullptr && debug != 1) ? reply : nullptr);
    if (idx < 0) return false;
  }
  if (debug == 1) DebugText(clienteid, idx, debugtext);
  vmetrics::Count(dmetrics::kLookups, dmetrics::kLookupsHelp);
  Finish(clienteid, f);
  return true;
}
