// Connection table operations and the lookup that every question about a client goes
// through: create and load on first sight, then the age check and the change check, each of
// which may start a refresh. The lookup never waits for a refresh.
#include "vantad/detect/connections.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <iterator>
#include <memory>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"

namespace {

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The configuration as fetched and the one in use are the same for a settled client: keep
// one copy of it (and of the name both carry), so a table of many clients holds each once.
void ShareEqualConfigurations(VantaConnectionInfoType& rec) {
  if (!rec.CfgInUse.Cliente.SharesWith(rec.Cliente) && *rec.CfgInUse.Cliente == *rec.Cliente)
    rec.CfgInUse.Cliente.ShareWith(rec.Cliente);
  const qor::TText& nome = rec.Cliente->Nome;
  if (rec.CfgInUse.Nome.data() != nome.data() && rec.CfgInUse.Nome == nome)
    rec.CfgInUse.Nome = nome;
}

// A record is refreshed when its configuration is more than two minutes old.
constexpr double kRefreshAfterMinutes = 2.0;

}  // namespace

VantaConnectionInfoType NewConnectionRecord(int64_t clienteid, const TQORLicense& me) {
  VantaConnectionInfoType rec;
  StampIdentity(rec, me);
  rec.Cliente.Mutable().Id = clienteid;
  rec.CfgInUse.Webserver_contest = kContestNotTested;
  rec.CfgInUse.Acesso_contest = kContestNotTested;
  rec.CfgInUse.Tarsel_contest = kContestNotTested;
  rec.CfgInUse.Pelto_contest = kContestNotTested;
  rec.CfgInUse.Mirvo_contest = kContestNotTested;
  return rec;
}

bool WriteConnectionReply(VantaConnectionInfoType& rec, const TQORLicense& me,
                          std::string debugtext, std::string& out) {
  StampIdentity(rec, me);
  rec.DebugInfo = std::move(debugtext);
  return qjson::Write(out, rec);
}

VantaConnectionsType::VantaConnectionsType(const qor::TPublished<TQORLicense>& me, Post post,
                                           TDetectServices services)
    : store(me),
      me_(me),
      post_(std::move(post)),
      engine_(*services.engine),
      clock_(*services.clock),
      cloud_host_(*services.cloud_host) {
  // The stores' writers read the record when its write has its turn: always the latest copy.
  store.SetRecordSource([this](int64_t clienteid, VantaConnectionInfoType& out) {
    return CopyRecord(Get_Connection_Index(clienteid), out);
  });
}

VantaConnectionsType::~VantaConnectionsType() {
  store.Shutdown();  // its writers read the records, which go first
}

namespace {

// The device ids compared by the change check, in the order of its log lines.
using C = VantaClientConnectionInfoType;
constexpr struct {
  int64_t C::*field;
  const char* name;
} kCheckedIds[] = {
    {&C::Acesso_GID, "Acesso_GID"},
    {&C::Tarsel_GID, "Tarsel_GID"},
    {&C::Mirvo_GID, "Mirvo_GID"},
    {&C::Lusko_GID, "Lusko_GID"},
    {&C::Pelto_GID, "Pelto_GID"},
    {&C::Database_acesso_GID, "Database_acesso_GID"},
    {&C::Database_tarsel_GID, "Database_tarsel_GID"},
};

}  // namespace

void VantaConnectionsType::Summarize(const VantaConnectionInfoType& rec, TClientIndex::Slot& slot) {
  uint32_t flags = 0;
  for (size_t i = 0; i < std::size(kCheckedIds); ++i)
    if ((*rec.Cliente).*kCheckedIds[i].field != (*rec.CfgInUse.Cliente).*kCheckedIds[i].field)
      flags |= 1u << i;
  if (rec.CfgInUse.ForceRetest) flags |= TClientIndex::kForceRetest;
  if (rec.CfgInUse.Webserver_contest == kContestReached) flags |= TClientIndex::kWebserverReached;
  slot.flags = flags;
  slot.age_of_data_ns = rec.AgeOfData.UnixNano();
}

int64_t VantaConnectionsType::Get_Connection_Index(int64_t clienteid) {
  std::lock_guard<std::mutex> g(lock);
  const TClientIndex::Slot* slot = index_.Find(clienteid);
  return slot == nullptr ? -1 : static_cast<int64_t>(slot->pos1) - 1;
}

void VantaConnectionsType::Connection_Append(VantaConnectionInfoType rec) {
  StampIdentity(rec, *me_.Get());
  ShareEqualConfigurations(rec);
  std::lock_guard<std::mutex> g(lock);
  const auto pos = static_cast<uint32_t>(Connections.size());
  // The index keeps the first record of a client, as a scan in list order would find it.
  if (index_.Find(rec.Cliente->Id) == nullptr) Summarize(rec, index_.Insert(rec.Cliente->Id, pos));
  ids_.push_back(rec.Cliente->Id);
  Connections.push_back(std::move(rec));
}

void VantaConnectionsType::Get_Connection_Info_01(const TClientIndex::Slot& slot, Followup& f) {
  const int64_t then = slot.age_of_data_ns;
  const int64_t now = clock_.WallUnixNano();
  // Saturates for the zero time: a record never fetched is always due.
  const int64_t age_ns = (then < 0 && now > INT64_MAX + then) ? INT64_MAX : now - then;
  if (static_cast<double>(age_ns) / 60e9 > kRefreshAfterMinutes) ++f.refreshes;
}

void VantaConnectionsType::Get_Connection_Info_CheckError(TClientIndex::Slot& slot, Followup& f) {
  const int64_t id = slot.id;
  if (slot.flags & TClientIndex::kGidChangedMask) {
    for (size_t i = 0; i < std::size(kCheckedIds); ++i)
      if (slot.flags & (1u << i))
        f.lines.push_back(
            fmt::format("clienteid: {} ForceRetest. {} alterado", id, kCheckedIds[i].name));
    if (!(slot.flags & TClientIndex::kForceRetest)) {
      Connections[slot.pos1 - 1].CfgInUse.ForceRetest = true;
      replies_.Invalidate(slot.pos1 - 1);
      slot.flags |= TClientIndex::kForceRetest;
    }
  }
  if (slot.flags & TClientIndex::kForceRetest) {
    f.lines.push_back(fmt::format("clienteid: {} ForceRetest. Retestando", id));
    ++f.refreshes;
  } else if (!(slot.flags & TClientIndex::kWebserverReached)) {
    f.lines.push_back(fmt::format("clienteid: {} Erro no webserver. Retestando", id));
    ++f.refreshes;
  }
}

int64_t VantaConnectionsType::CheckSlotLocked(int64_t clienteid, Followup& f) {
  TClientIndex::Slot* slot = index_.Find(clienteid);
  if (slot == nullptr) return -1;
  Get_Connection_Info_01(*slot, f);
  Get_Connection_Info_CheckError(*slot, f);
  return static_cast<int64_t>(slot->pos1) - 1;
}

void VantaConnectionsType::LookupDebugText(int64_t clienteid, int64_t idx, std::string& debugtext) {
  debugtext += fmt::format("clienteid: {} conidx: {} tick: {} ms", clienteid, idx, TickMs());
}

int64_t VantaConnectionsType::LookupLocked(int64_t clienteid, int64_t debug, std::string& debugtext,
                                           Followup& f) {
  int64_t idx = -1;
  {
    std::lock_guard<std::mutex> g(lock);
    idx = CheckSlotLocked(clienteid, f);
  }
  if (debug == 1) LookupDebugText(clienteid, idx, debugtext);
  return idx;
}

void VantaConnectionsType::Finish(int64_t clienteid, Followup& f) {
  for (const auto& line : f.lines) vlog::Line(line);
  for (int i = 0; i < f.refreshes; ++i)
    post_([this, clienteid] { Get_Connection_Info_From_Server(clienteid); });
}

int64_t VantaConnectionsType::Get_Connection_Info(int64_t clienteid, int64_t debug,
                                                  std::string& debugtext) {
  vmetrics::Count("vantad_lookups_total", "Connection lookups.");
  Followup f;
  int64_t idx = -1;
  std::shared_ptr<FirstSight> load;
  bool mine = false;
  {
    std::lock_guard<std::mutex> g(lockDetectors);
    if (Get_Connection_Index(clienteid) >= 0) {
      idx = LookupLocked(clienteid, debug, debugtext, f);
    } else {
      if (debug == 1)
        debugtext += fmt::format("nao existe em memcache: {} tick: {} ms", clienteid, TickMs());
      auto& slot = first_sight_[clienteid];
      mine = slot == nullptr;
      if (mine) slot = std::make_shared<FirstSight>();
      load = slot;
    }
  }
  if (load) {
    if (mine) {
      // The store read runs outside the lookup lock: a store that hangs holds only the lookups
      // of this one client, never those of clients already in the table.
      VantaConnectionInfoType rec = NewConnectionRecord(clienteid, *me_.Get());
      try {
        store.db_read(rec);
      } catch (const std::exception& e) {
        // As a store that cannot be read: the defaults stand, and the waiters are let go.
        vlog::Logf("clienteid: {} Erro: {}", clienteid, vlog::Outside(e.what()));
        rec = NewConnectionRecord(clienteid, *me_.Get());
      }
      rec.Detector.Running = false;
      rec.Detector.GetInfoFromWebServerRunning = false;
      {
        std::lock_guard<std::mutex> g(lockDetectors);
        Connection_Append(std::move(rec));
        first_sight_.erase(clienteid);
        idx = LookupLocked(clienteid, debug, debugtext, f);
      }
      {
        std::lock_guard<std::mutex> g(load->mu);
        load->done = true;
      }
      load->cv.notify_all();
    } else {
      // Another lookup of the same client is reading its record: this one waits for it (the
      // store's own time limits bound that read) rather than answer without the stored copy.
      {
        std::unique_lock<std::mutex> g(load->mu);
        while (!load->done) load->cv.wait_for(g, std::chrono::seconds(1));
      }
      std::lock_guard<std::mutex> g(lockDetectors);
      idx = LookupLocked(clienteid, debug, debugtext, f);
    }
  }
  Finish(clienteid, f);
  return idx;
}

bool VantaConnectionsType::TryGet_Connection_Info(int64_t clienteid, int64_t debug,
                                                  std::string& debugtext, int64_t& idx,
                                                  TReplyCache::Bytes* reply) {
  Followup f;
  {
    // Held only for the table work, so waiting for it is short. The index, the checks and a
    // kept reply are read under one hold of `lock` (this is every settled client's request);
    // the kept reply's recency update touches slots all over a large table, so it is done
    // after the lookups' own lock is given back.
    std::unique_lock<std::mutex> d(lockDetectors);
    std::lock_guard<std::mutex> g(lock);
    idx = CheckSlotLocked(clienteid, f);
    if (idx < 0) return false;
    d.unlock();
    if (reply != nullptr && debug != 1) *reply = KeptReplyLocked(static_cast<uint32_t>(idx));
  }
  if (debug == 1) LookupDebugText(clienteid, idx, debugtext);
  vmetrics::Count("vantad_lookups_total", "Connection lookups.");
  Finish(clienteid, f);
  return true;
}

bool VantaConnectionsType::CopyRecord(int64_t idx, VantaConnectionInfoType& out) {
  std::lock_guard<std::mutex> g(lock);
  if (idx < 0 || static_cast<size_t>(idx) >= Connections.size()) return false;
  out = Connections[static_cast<size_t>(idx)];
  return true;
}

std::vector<VantaConnectionInfoType> VantaConnectionsType::CopyAll() {
  std::lock_guard<std::mutex> g(lock);
  return {Connections.begin(), Connections.end()};
}

void VantaConnectionsType::Visit(const std::function<void(const VantaConnectionInfoType&)>& fn) {
  std::lock_guard<std::mutex> g(lock);
  for (const auto& rec : Connections) fn(rec);
}

size_t VantaConnectionsType::Size() {
  std::lock_guard<std::mutex> g(lock);
  return Connections.size();
}

bool VantaConnectionsType::WithRecord(int64_t idx,
                                      const std::function<void(VantaConnectionInfoType&)>& fn) {
  std::lock_guard<std::mutex> g(lock);
  if (idx < 0 || static_cast<size_t>(idx) >= Connections.size()) return false;
  VantaConnectionInfoType& rec = Connections[static_cast<size_t>(idx)];
  fn(rec);
  ShareEqualConfigurations(rec);
  // Callers that only read pay one encode on the next request; nothing can write unseen.
  replies_.Invalidate(static_cast<uint32_t>(idx));
  TClientIndex::Slot* slot = index_.Find(ids_[static_cast<size_t>(idx)]);
  if (slot != nullptr && static_cast<int64_t>(slot->pos1) - 1 == idx) Summarize(rec, *slot);
  return true;
}

bool VantaConnectionsType::CachedIdentityCurrent(const TQORLicense& me) const {
  return replies_identity_.clienteid == me.ClienteId && replies_identity_.devid == me.DevId &&
         replies_identity_.gid == me.IdShowStr;
}

void VantaConnectionsType::RememberIdentity(const TQORLicense& me) {
  replies_identity_.clienteid = me.ClienteId;
  replies_identity_.devid = me.DevId;
  replies_identity_.gid = me.IdShowStr;
}

void VantaConnectionsType::SetReplyCacheBytes(size_t n) {
  std::lock_guard<std::mutex> g(lock);
  replies_.SetLimit(n);
}

TReplyCache::Bytes VantaConnectionsType::KeptReplyLocked(uint32_t pos) {
  // The identity is set at start and by the library's LicInit, never under this lock: it is
  // compared on every request rather than announced.
  const auto me = me_.Get();
  if (!CachedIdentityCurrent(*me)) {
    replies_.InvalidateAll();
    RememberIdentity(*me);
  }
  return replies_.Find(pos);
}

TReplyCache::Bytes VantaConnectionsType::CachedReply(int64_t idx) {
  VantaConnectionInfoType copy;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> g(lock);
    if (idx < 0 || static_cast<size_t>(idx) >= Connections.size()) return nullptr;
    const auto pos = static_cast<uint32_t>(idx);
    if (TReplyCache::Bytes hit = KeptReplyLocked(pos)) return hit;
    gen = replies_.Generation(pos);
    copy = Connections[pos];
  }
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(4096);
  if (!WriteConnectionReply(copy, *me_.Get(), std::string(), *bytes)) return nullptr;
  bytes->shrink_to_fit();  // kept for long: the bound counts what it holds
  std::lock_guard<std::mutex> g(lock);
  // Encoded under another identity than the one now remembered: served, not kept.
  if (copy.Server_clienteid == replies_identity_.clienteid &&
      copy.Server_id == replies_identity_.devid && copy.Server_gid == replies_identity_.gid)
    replies_.Store(static_cast<uint32_t>(idx), gen, bytes);
  return bytes;
}
