// The table's index: client id to position, with the few facts the lookup checks on every
// call (the fetch time and the flags of the change check) kept beside the key. A lookup of a
// known client thus reads one slot of a flat array and no record at all, which keeps it as
// cheap with a hundred thousand clients as with a hundred. The table refreshes a slot's facts
// whenever it changes the record.
#pragma once

#include <cstddef>
#include <cstdint>

class TClientIndex {
 public:
  // Bits of Slot::flags.
  static constexpr uint32_t kGidChangedMask = 0x7F;  // one bit per device id of the change check
  static constexpr uint32_t kForceRetest = 1u << 7;
  static constexpr uint32_t kWebserverReached = 1u << 8;

  struct Slot {
    int64_t id = 0;
    uint32_t pos1 = 0;  // position + 1; 0 marks a free slot
    uint32_t flags = 0;
    int64_t age_of_data_ns = 0;  // the record's fetch time, nanoseconds since 1970
  };

  TClientIndex() = default;
  ~TClientIndex();
  TClientIndex(const TClientIndex&) = delete;
  TClientIndex& operator=(const TClientIndex&) = delete;

  Slot* Find(int64_t id);
  // Adds a client; the caller has checked it is not there.
  Slot& Insert(int64_t id, uint32_t pos);
  size_t Size() const { return size_; }

 private:
  static uint64_t Hash(int64_t id);
  void Grow();

  // Open addressing with linear probing, at most half full. The array is mapped on its own
  // (zeroed, so every slot starts free) and offered huge pages: random lookups over a large
  // table then cost one cache miss and rarely a TLB miss.
  Slot* slots_ = nullptr;
  size_t cap_ = 0;
  size_t size_ = 0;
};
