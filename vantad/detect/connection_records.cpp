// The records of the connection table, their index and their kept replies: appends, copies,
// the one way a record is changed, and the kept replies with the identity they carry.
#include "vantad/detect/connection_records.h"

#include <memory>

#include "qorlibs/json.h"
#include "vantad/store/connection_store.h"

namespace {

// The configuration as fetched and the one in use are the same for a settled client: keep
// one copy of it (and of the name both carry), so a table of many clients holds each once.
void ShareEqualConfigurations(VantaConnectionInfoType& rec) {
  if (!rec.CfgInUse.Cliente.SharesWith(rec.Cliente) && *rec.CfgInUse.Cliente == *rec.Cliente)
    rec.CfgInUse.Cliente.ShareWith(rec.Cliente);
  const qor::TText& nome = rec.Cliente->Nome;
  if (rec.CfgInUse.Nome.data() != nome.data() && rec.CfgInUse.Nome == nome)
    rec.CfgInUse.Nome = nome;
}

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

void TConnectionRecords::Summarize(const VantaConnectionInfoType& rec, TClientIndex::Slot& slot) {
  uint32_t flags = 0;
  for (size_t i = 0; i < std::size(kCheckedIds); ++i)
    if ((*rec.Cliente).*kCheckedIds[i].field != (*rec.CfgInUse.Cliente).*kCheckedIds[i].field)
      flags |= 1u << i;
  if (rec.CfgInUse.ForceRetest) flags |= TClientIndex::kForceRetest;
  if (rec.CfgInUse.Webserver_contest == kContestReached) flags |= TClientIndex::kWebserverReached;
  slot.flags = flags | (slot.flags & TClientIndex::kRefreshMarks);
  slot.age_of_data_ns = rec.AgeOfData.UnixNano();
}

int64_t TConnectionRecords::Index(int64_t clienteid) {
  std::lock_guard<std::mutex> g(lock_);
  const TClientIndex::Slot* slot = index_.Find(clienteid);
  return slot == nullptr ? -1 : static_cast<int64_t>(slot->pos1) - 1;
}

void TConnectionRecords::Append(VantaConnectionInfoType rec) {
  StampIdentity(rec, *me_.Get());
  ShareEqualConfigurations(rec);
  std::lock_guard<std::mutex> g(lock_);
  const auto pos = static_cast<uint32_t>(records_.size());
  // The index keeps the first record of a client, as a scan in list order would find it.
  if (index_.Find(rec.Cliente->Id) == nullptr) Summarize(rec, index_.Insert(rec.Cliente->Id, pos));
  ids_.push_back(rec.Cliente->Id);
  records_.push_back(std::move(rec));
}

bool TConnectionRecords::IdAt(int64_t idx, int64_t& clienteid) {
  std::lock_guard<std::mutex> g(lock_);
  if (idx < 0 || static_cast<size_t>(idx) >= ids_.size()) return false;
  clienteid = ids_[static_cast<size_t>(idx)];
  return true;
}

bool TConnectionRecords::Copy(int64_t idx, VantaConnectionInfoType& out) {
  std::lock_guard<std::mutex> g(lock_);
  if (!ValidLocked(idx)) return false;
  out = records_[static_cast<size_t>(idx)];
  return true;
}

std::vector<VantaConnectionInfoType> TConnectionRecords::CopyAll() {
  std::lock_guard<std::mutex> g(lock_);
  return {records_.begin(), records_.end()};
}

void TConnectionRecords::Visit(const std::function<void(const VantaConnectionInfoType&)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& rec : records_) fn(rec);
}

void TConnectionRecords::VisitWithSlot(
    const std::function<void(const VantaConnectionInfoType&, const TClientIndex::Slot*)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  for (size_t pos = 0; pos < records_.size(); ++pos) {
    const TClientIndex::Slot* slot = index_.Find(ids_[pos]);
    fn(records_[pos], slot != nullptr && slot->pos1 == pos + 1 ? slot : nullptr);
  }
}

size_t TConnectionRecords::Size() {
  std::lock_guard<std::mutex> g(lock_);
  return records_.size();
}

bool TConnectionRecords::With(int64_t idx,
                              const std::function<void(VantaConnectionInfoType&)>& fn) {
  return WithSlot(idx, [&fn](VantaConnectionInfoType& rec, TClientIndex::Slot*) { fn(rec); });
}

bool TConnectionRecords::WithSlot(
    int64_t idx, const std::function<void(VantaConnectionInfoType&, TClientIndex::Slot*)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  if (!ValidLocked(idx)) return false;
  VantaConnectionInfoType& rec = records_[static_cast<size_t>(idx)];
  TClientIndex::Slot* slot = index_.Find(ids_[static_cast<size_t>(idx)]);
  if (slot != nullptr && static_cast<int64_t>(slot->pos1) - 1 != idx) slot = nullptr;
  fn(rec, slot);
  ShareEqualConfigurations(rec);
  // Callers that only read pay one encode on the next request; nothing can write unseen.
  replies_.Invalidate(static_cast<uint32_t>(idx));
  if (slot != nullptr) Summarize(rec, *slot);
  return true;
}

bool TConnectionRecords::CachedIdentityCurrent(const TQORLicense& me) const {
  return replies_identity_.clienteid == me.ClienteId && replies_identity_.devid == me.DevId &&
         replies_identity_.gid == me.IdShowStr;
}

void TConnectionRecords::RememberIdentity(const TQORLicense& me) {
  replies_identity_.clienteid = me.ClienteId;
  replies_identity_.devid = me.DevId;
  replies_identity_.gid = me.IdShowStr;
}

void TConnectionRecords::SetReplyCacheBytes(size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  replies_.SetLimit(n);
}

TReplyCache::Bytes TConnectionRecords::KeptReplyLocked(uint32_t pos) {
  // The identity is set at start and by the library's LicInit, never under this lock: it is
  // compared on every request rather than announced.
  const auto me = me_.Get();
  if (!CachedIdentityCurrent(*me)) {
    replies_.InvalidateAll();
    RememberIdentity(*me);
  }
  return replies_.Find(pos);
}

TReplyCache::Bytes TConnectionRecords::CachedReply(int64_t idx) {
  VantaConnectionInfoType copy;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!ValidLocked(idx)) return nullptr;
    const auto pos = static_cast<uint32_t>(idx);
    if (TReplyCache::Bytes hit = KeptReplyLocked(pos)) return hit;
    gen = replies_.Generation(pos);
    copy = records_[pos];
  }
  auto bytes = std::make_shared<std::string>();
  bytes->reserve(4096);
  if (!WriteConnectionReply(copy, *me_.Get(), std::string(), *bytes)) return nullptr;
  bytes->shrink_to_fit();  // kept for long: the bound counts what it holds
  std::lock_guard<std::mutex> g(lock_);
  // Encoded under another identity than the one now remembered: served, not kept.
  if (copy.Server_clienteid == replies_identity_.clienteid &&
      copy.Server_id == replies_identity_.devid && copy.Server_gid == replies_identity_.gid)
    replies_.Store(static_cast<uint32_t>(idx), gen, bytes);
  return bytes;
}
