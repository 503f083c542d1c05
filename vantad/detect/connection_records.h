// The records of the connection table: one per client ever asked about, in order of creation,
// held by value, with the index from client id to position (and the facts the lookup checks
// kept in its slot), the id each position was added under, and the encoded replies kept for
// the records with the identity they carry. Records are never removed or reordered, so a
// position stays valid for the life of the process; every consumer outside works on a copy.
//
// One lock guards all of it, held only for the table work itself: never while a line is
// logged, a store is called or a reply is encoded. The lookups' own lock, when held, is taken
// before this one, never the other way round.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "qorlibs/published.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"
#include "vantad/detect/client_index.h"
#include "vantad/detect/reply_cache.h"

// A new record for client `clienteid`: zero values, the identity stamp, the client id and the
// five result codes at "not tested".
VantaConnectionInfoType NewConnectionRecord(int64_t clienteid, const TQORLicense& me);

// The connection-info reply of a record: stamped with `me`, `debuginfo` set to `debugtext`,
// compact JSON appended to `out`. False (and `out` as it was) when it cannot be encoded. The
// cached replies and the ones made per request both come from here, so they cannot differ.
bool WriteConnectionReply(VantaConnectionInfoType& rec, const TQORLicense& me,
                          std::string debugtext, std::string& out);

// The device ids the lookup's change check compares (the configuration fetched against the
// one in use), in the order of its log lines; bit i of a slot's flags is the i-th of them.
struct TCheckedId {
  int64_t VantaClientConnectionInfoType::*field;
  const char* name;
};
inline constexpr TCheckedId kCheckedIds[] = {
    {&VantaClientConnectionInfoType::Acesso_GID, "Acesso_GID"},
    {&VantaClientConnectionInfoType::Tarsel_GID, "Tarsel_GID"},
    {&VantaClientConnectionInfoType::Mirvo_GID, "Mirvo_GID"},
    {&VantaClientConnectionInfoType::Lusko_GID, "Lusko_GID"},
    {&VantaClientConnectionInfoType::Pelto_GID, "Pelto_GID"},
    {&VantaClientConnectionInfoType::Database_acesso_GID, "Database_acesso_GID"},
    {&VantaClientConnectionInfoType::Database_tarsel_GID, "Database_tarsel_GID"},
};
static_assert(std::size(kCheckedIds) <= 7, "one bit of TClientIndex::kGidChangedMask each");

class TConnectionRecords {
 public:
  // `me` is the installation identity stamped into new records and carried by kept replies.
  explicit TConnectionRecords(const qor::TPublished<TQORLicense>& me) : me_(me) {}
  TConnectionRecords(const TConnectionRecords&) = delete;
  TConnectionRecords& operator=(const TConnectionRecords&) = delete;

  // Position of the client's record, or -1.
  int64_t Index(int64_t clienteid);
  // Stamps the identity and appends the record; the index keeps a client's first record.
  void Append(VantaConnectionInfoType rec);
  // The client id position `idx` was added under; false when there is no such position.
  bool IdAt(int64_t idx, int64_t& clienteid);

  bool Copy(int64_t idx, VantaConnectionInfoType& out);
  std::vector<VantaConnectionInfoType> CopyAll();
  void Visit(const std::function<void(const VantaConnectionInfoType&)>& fn);
  // The same with each record's index slot (its refresh marks and backoff), null for a later
  // duplicate of a client that the index does not point at.
  void VisitWithSlot(
      const std::function<void(const VantaConnectionInfoType&, const TClientIndex::Slot*)>& fn);
  size_t Size();
  // Runs `fn` on the record under the lock; the record's kept reply goes and its index facts
  // are brought up to date, so every change to a record must come through here.
  bool With(int64_t idx, const std::function<void(VantaConnectionInfoType&)>& fn);
  // The same, with the record's index slot for the refresh's own marks in it (null for a
  // record the index does not point at: a later duplicate of a client).
  bool WithSlot(int64_t idx,
                const std::function<void(VantaConnectionInfoType&, TClientIndex::Slot*)>& fn);

  // The record's reply with an empty debug text: kept until the record or the identity
  // changes. Null when there is no such record or it cannot be encoded.
  TReplyCache::Bytes CachedReply(int64_t idx);
  void SetReplyCacheBytes(size_t n);

  // The lookup's step under the lock: the client's index slot goes to `check` (which may set
  // the refresh's marks in it), which returns whether the record is to be marked for a retest (that
  // is done here, and its kept reply goes); then `checked` runs, still under the lock, and with
  // `reply` the record's kept reply is read in the same hold. The record's position, or -1 (and
  // nothing run) when the client has none. A template, so the path of every settled client's
  // request makes no call it need not.
  template <class Check, class Checked>
  int64_t CheckSlot(int64_t clienteid, Check&& check, Checked&& checked,
                    TReplyCache::Bytes* reply) {
    std::lock_guard<std::mutex> g(lock_);
    TClientIndex::Slot* slot = index_.Find(clienteid);
    if (slot == nullptr) return -1;
    const uint32_t pos = slot->pos1 - 1;
    if (check(*slot)) {
      records_[pos].CfgInUse.ForceRetest = true;
      replies_.Invalidate(pos);
      slot->flags |= TClientIndex::kForceRetest;
    }
    checked();
    if (reply != nullptr) *reply = KeptReplyLocked(pos);
    return static_cast<int64_t>(pos);
  }

 private:
  // The index facts of a record (the change check's flags and the fetch time).
  static void Summarize(const VantaConnectionInfoType& rec, TClientIndex::Slot& slot);
  // The kept reply at `pos`, after dropping every kept reply if the identity changed.
  TReplyCache::Bytes KeptReplyLocked(uint32_t pos);
  // Whether the identity the kept replies carry is still `me`.
  bool CachedIdentityCurrent(const TQORLicense& me) const;
  void RememberIdentity(const TQORLicense& me);
  bool ValidLocked(int64_t idx) const {
    return idx >= 0 && static_cast<size_t>(idx) < records_.size();
  }

  const qor::TPublished<TQORLicense>& me_;
  std::mutex lock_;
  std::deque<VantaConnectionInfoType> records_;  // push_back keeps positions valid
  TClientIndex index_;                           // Cliente.Id -> position, with facts
  std::vector<int64_t> ids_;                     // position -> the id it was added under
  TReplyCache replies_;
  struct {
    int64_t clienteid = 0, devid = 0;
    std::string gid;
  } replies_identity_;  // the identity every kept reply carries
};
