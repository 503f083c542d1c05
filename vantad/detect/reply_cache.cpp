// The bounded store of encoded connection replies and its recency list.
#include "vantad/detect/reply_cache.h"

void TReplyCache::SetLimit(size_t limit_bytes) {
  limit_ = limit_bytes;
  Trim();
}

void TReplyCache::Grow(uint32_t pos) {
  if (pos >= slots_.size()) slots_.resize(static_cast<size_t>(pos) + 1);
}

// Call it only for a linked slot, which is one holding bytes. An unlinked slot has kNone on both
// sides, so this would set head_ and tail_ to kNone and lose the whole list.
void TReplyCache::Unlink(uint32_t pos) {
  Slot& s = slots_[pos];
  if (s.prev != kNone)
    slots_[s.prev].next = s.next;
  else
    head_ = s.next;
  if (s.next != kNone)
    slots_[s.next].prev = s.prev;
  else
    tail_ = s.prev;
  s.prev = s.next = kNone;
}

void TReplyCache::PushFront(uint32_t pos) {
  Slot& s = slots_[pos];
  s.prev = kNone;
  s.next = head_;
  if (head_ != kNone) slots_[head_].prev = pos;
  head_ = pos;
  if (tail_ == kNone) tail_ = pos;
}

void TReplyCache::Drop(uint32_t pos) {
  Slot& s = slots_[pos];
  if (!s.bytes) return;
  Unlink(pos);
  held_ -= s.bytes->size();
  --entries_;
  s.bytes.reset();  // a reply being written keeps its own reference
}

void TReplyCache::Trim() {
  while (held_ > limit_ && tail_ != kNone) Drop(tail_);
}

TReplyCache::Bytes TReplyCache::Find(uint32_t pos) {
  if (pos >= slots_.size() || !slots_[pos].bytes) return nullptr;
  if (head_ != pos) {
    Unlink(pos);
    PushFront(pos);
  }
  return slots_[pos].bytes;
}

void TReplyCache::Store(uint32_t pos, uint64_t gen, Bytes bytes) {
  // A position never seen has generation 0, so its first encode passes with gen 0; one begun at
  // generation 3 is refused once Invalidate has made it 4.
  if (!bytes || bytes->size() > limit_ || Generation(pos) != gen) return;
  Grow(pos);
  Drop(pos);
  slots_[pos].bytes = std::move(bytes);
  held_ += slots_[pos].bytes->size();
  ++entries_;
  PushFront(pos);
  Trim();
}

void TReplyCache::Invalidate(uint32_t pos) {
  // Grows even when nothing was cached, so that the change is counted: a first encode begun at
  // generation 0 then finds 1 and is not stored.
  Grow(pos);
  Drop(pos);
  ++slots_[pos].gen;
}

void TReplyCache::InvalidateAll() {
  for (uint32_t pos = 0; pos < slots_.size(); ++pos) Invalidate(pos);
}
