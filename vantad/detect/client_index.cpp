// Flat open-addressing hash of client ids.
#include "vantad/detect/client_index.h"

#include <sys/mman.h>

#include <new>

namespace {

// Maps client ids to table positions in an mmap'ed array of slots whose capacity is a power of
// two, so that a mask picks the slot. Insert calls Grow before the array would pass half full,
// which leaves Find a free slot to stop at. Growing unmaps the old array, so a Slot pointer or
// reference must not be kept across an Insert.
size_t Bytes(size_t cap) {
  return cap * sizeof(TClientIndex::Slot);
}

TClientIndex::Slot* MapSlots(size_t cap) {
  void* p = mmap(nullptr, Bytes(cap), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  madvise(p, Bytes(cap), MADV_HUGEPAGE);
  return static_cast<TClientIndex::Slot*>(p);
}

}  // namespace

TClientIndex::~TClientIndex() {
  if (slots_ != nullptr) munmap(slots_, Bytes(cap_));
}

uint64_t TClientIndex::Hash(int64_t id) {
  // splitmix64 finaliser: ids are often sequential, and linear probing needs them spread.
  uint64_t x = static_cast<uint64_t>(id);
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

TClientIndex::Slot* TClientIndex::Find(int64_t id) {
  if (cap_ == 0) return nullptr;
  const size_t mask = cap_ - 1;
  for (size_t i = Hash(id) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.pos1 == 0) return nullptr;
    if (s.id == id) return &s;
  }
}

TClientIndex::Slot& TClientIndex::Insert(int64_t id, uint32_t pos) {
  // With 1024 slots, the 513th client gives 513 * 2 = 1026 and doubles the array first.
  if ((size_ + 1) * 2 > cap_) Grow();
  const size_t mask = cap_ - 1;
  size_t i = Hash(id) & mask;
  while (slots_[i].pos1 != 0) i = (i + 1) & mask;
  slots_[i].id = id;
  slots_[i].pos1 = pos + 1;
  ++size_;
  return slots_[i];
}

void TClientIndex::Grow() {
  const size_t cap = cap_ == 0 ? 1024 : cap_ * 2;
  // Mapped before any member changes: if this throws, the old array stays in use.
  Slot* slots = MapSlots(cap);
  const size_t mask = cap - 1;
  for (size_t k = 0; k < cap_; ++k) {
    const Slot& s = slots_[k];
    if (s.pos1 == 0) continue;
    size_t i = Hash(s.id) & mask;
    while (slots[i].pos1 != 0) i = (i + 1) & mask;
    slots[i] = s;
  }
  if (slots_ != nullptr) munmap(slots_, Bytes(cap_));
  slots_ = slots;
  cap_ = cap;
}
