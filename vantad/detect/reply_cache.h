// Encoded replies of the connection records, kept beside the table so that asking again for
// a record that has not changed costs a reference copy instead of a record copy and an
// encode. An entry is made on the first request after a change and dropped by any change to
// its record (the table calls Invalidate at every write); the bytes held are bounded, the
// least recently asked entry going first.
//
// Not locked itself: the table calls it under its own lock, so a lookup, a hit and the
// invalidations of a write-back are ordered by the one lock the table already takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TReplyCache {
 public:
  using Bytes = std::shared_ptr<const std::string>;

  explicit TReplyCache(size_t limit_bytes = kDefaultLimit) : limit_(limit_bytes) {}

  static constexpr size_t kDefaultLimit = size_t{64} << 20;

  // A smaller limit drops entries at once; 0 keeps nothing.
  void SetLimit(size_t limit_bytes);

  // The bytes of position `pos`, or null; a hit becomes the most recently used.
  Bytes Find(uint32_t pos);
  // Count of changes of `pos`: an encode that started at one generation is stored only if no
  // change came in between.
  uint64_t Generation(uint32_t pos) const { return pos < slots_.size() ? slots_[pos].gen : 0; }
  // Keeps `bytes` for `pos` when `gen` is still its generation and they fit the limit.
  void Store(uint32_t pos, uint64_t gen, Bytes bytes);

  // The record at `pos` changed: its entry goes and its generation moves on.
  void Invalidate(uint32_t pos);
  // Something every reply carries changed (the agent's identity).
  void InvalidateAll();

  size_t BytesHeld() const { return held_; }
  size_t Entries() const { return entries_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Slot {
    Bytes bytes;
    uint64_t gen = 0;
    uint32_t prev = kNone, next = kNone;  // the recency list, most recent at head_
  };

  void Grow(uint32_t pos);
  void Unlink(uint32_t pos);
  void PushFront(uint32_t pos);
  void Drop(uint32_t pos);
  void Trim();

  size_t limit_;
  size_t held_ = 0;
  size_t entries_ = 0;
  std::vector<Slot> slots_;
  uint32_t head_ = kNone, tail_ = kNone;
};
