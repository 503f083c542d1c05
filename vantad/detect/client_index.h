// The table's index: client id to position, with the few facts the lookup checks on every
// call (the fetch time and the flags of the change check) kept beside the key. A lookup of a
// known client thus reads one slot of a flat array and no record at all, which keeps it as
// cheap with a hundred thousand clients as with a hundred. The table refreshes a slot's facts
// whenever it changes the record; the refresh's own marks (one queued or running, and the
// backoff of a failing client) are the slot's alone, kept across those updates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

class TClientIndex {
 public:
  // Bits of Slot::flags.
  static constexpr uint32_t kGidChangedMask = 0x7F;  // one bit per device id of the change check
  static constexpr uint32_t kForceRetest = 1u << 7;
  static constexpr uint32_t kWebserverReached = 1u << 8;
  // A refresh of the client is queued or running: set when a lookup decides to post one (or
  // a refresh marks the record running) and cleared when it ends, so the lookups in between
  // find it in the slot they read anyway and post nothing.
  static constexpr uint32_t kRefreshing = 1u << 9;
  // In a site: a peer refreshes the client, or the site's next try after a failure is later;
  // no refresh for the age or the web server is worth starting before retry_at_ns.
  static constexpr uint32_t kSiteHold = 1u << 10;
  // Refreshes failed in a row, saturating (0: the last one did not fail).
  static constexpr uint32_t kFailedShift = 16;
  static constexpr uint32_t kFailedMask = 0x1Fu << kFailedShift;
  // The refreshes that began writing the record, counted (wrapping): a race's late change
  // (prefer_late_direct) lands only while no newer refresh began. 256 refreshes of one client
  // within one probe's 5 s limit cannot happen, so the wrap never makes an old one current.
  static constexpr uint32_t kWriterShift = 24;
  static constexpr uint32_t kWriterMask = 0xFFu << kWriterShift;
  // What the record's own facts do not give, and every update of them keeps.
  static constexpr uint32_t kRefreshMarks = kRefreshing | kSiteHold | kFailedMask | kWriterMask;

  struct Slot {
    int64_t id = 0;
    uint32_t pos1 = 0;  // position + 1; 0 marks a free slot
    uint32_t flags = 0;
    int64_t age_of_data_ns = 0;  // the record's fetch time, nanoseconds since 1970
    // After a failed refresh, no refresh is started for the age or the web server before this
    // time (the steady clock's nanoseconds).
    int64_t retry_at_ns = 0;

    uint32_t Failed() const { return (flags & kFailedMask) >> kFailedShift; }
    uint32_t Writer() const { return (flags & kWriterMask) >> kWriterShift; }
    // A refresh begins writing the record: its number.
    uint32_t NewWriter() {
      const uint32_t n = (Writer() + 1) & (kWriterMask >> kWriterShift);
      flags = (flags & ~kWriterMask) | (n << kWriterShift);
      return n;
    }
    // Whether a failing client's refresh is still held back at `now_ns`; a `retry_max_ms` of 0
    // holds nothing back.
    bool HeldBack(int64_t now_ns, int64_t retry_max_ms) const {
      return ((retry_max_ms > 0 && Failed() > 0) || (flags & kSiteHold)) && now_ns < retry_at_ns;
    }
    // The site's answer: nothing to start before `until_ns`.
    void HoldForSite(int64_t until_ns) {
      flags |= kSiteHold;
      retry_at_ns = std::max(retry_at_ns, until_ns);
    }
    // The end of a refresh: a failure holds the next one back 1 s, doubling with each failure
    // in a row up to `retry_max_ms`; a success forgets the failures.
    void RefreshEnded(bool failed, int64_t now_ns, int64_t retry_max_ms) {
      flags &= ~(kRefreshing | kSiteHold);
      if (!failed) {
        ForgetFailures();
        return;
      }
      const uint32_t n = std::min<uint32_t>(Failed() + 1, kFailedMask >> kFailedShift);
      flags = (flags & ~kFailedMask) | (n << kFailedShift);
      retry_at_ns = now_ns + RetryDelayMs(n, retry_max_ms) * 1000000;
    }
    void ForgetFailures() {
      flags &= ~(kFailedMask | kSiteHold);
      retry_at_ns = 0;
    }
  };
  // The wait after `failed` refreshes failed in a row (at least 1): 1 s, 2 s, 4 s ... at most
  // `retry_max_ms`.
  static int64_t RetryDelayMs(uint32_t failed, int64_t retry_max_ms) {
    const int64_t delay = int64_t{1000} << std::min<uint32_t>(failed - 1, 40);
    return std::min(delay, retry_max_ms);
  }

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
