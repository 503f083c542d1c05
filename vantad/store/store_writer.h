// The writes of one store (SQLite or Redis), each on a thread of its own, so that a store that
// hangs holds only its own writes: a stopped Redis never delays a record's SQLite row. A save
// queues the client id, not a copy of its record: the record is read from the connection table
// when its turn comes, so repeated saves of one client while it waits are one write, of the
// latest copy. A write the store refused leaves the client marked; marked clients are written
// again, from their current copy, as soon as the store takes a write again (the next save that
// succeeds, or a retry of one of them every few seconds while any is marked). Both sets hold
// client ids, each at most once: they never grow beyond the table. A store that gains from
// writing many records at once (SQLite: one transaction, one sync) takes every client waiting,
// up to a bound, in one write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

class TStoreWriter {
 public:
  enum class Outcome {
    kWritten,  // the store took it
    kFailed,   // the store refused it or did not answer: marked for a rewrite
    kNothing,  // nothing to write (no such client, or the store is switched off)
  };
  // Writes the current copy of one client's record; called on the writer's thread only.
  using Write = std::function<Outcome(int64_t clienteid)>;
  // Writes the current copies of several clients' records at once, one outcome for each id
  // (`outcomes` comes sized to `ids`); called on the writer's thread only.
  using WriteGroup =
      std::function<void(const std::vector<int64_t>& ids, std::vector<Outcome>& outcomes)>;

  // `name` names the thread; `retry` is the pause between retries while a client is marked.
  TStoreWriter(std::string name, Write write, std::chrono::milliseconds retry);
  // Each write takes every client waiting, at most `group` of them, and starts at least `pace`
  // after the one before unless a whole group is waiting: a store that locks its file while it
  // writes (SQLite) then leaves it free between writes, whatever the rate of saves.
  TStoreWriter(std::string name, WriteGroup write, std::chrono::milliseconds retry, size_t group,
               std::chrono::microseconds pace = {});
  // Ends the thread after the write in progress, if any; what is still queued is dropped.
  ~TStoreWriter();
  TStoreWriter(const TStoreWriter&) = delete;
  TStoreWriter& operator=(const TStoreWriter&) = delete;

  // Queues a write of the client's record (one entry per client however often it is asked).
  void Save(int64_t clienteid);
  // The result of a write of this store made elsewhere (a read's write-back): a failure marks
  // the client, a success lets the marked ones be written again.
  void Note(int64_t clienteid, bool written);
  // Queues every marked client once more and waits until nothing is queued or being written,
  // at most `limit`. True when everything that was asked has been written.
  bool Flush(std::chrono::milliseconds limit);

  size_t Queued();
  size_t Marked();

 private:
  void StartLocked();
  void Run();
  void Enqueue(int64_t clienteid);  // under mu_
  void RequeueMarked();             // under mu_
  void Mark(int64_t clienteid);     // under mu_

  const std::string name_;
  const WriteGroup write_;
  const std::chrono::milliseconds retry_;
  const size_t group_;
  const std::chrono::microseconds pace_;
  std::chrono::steady_clock::time_point last_start_{};  // of the last write, under mu_
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<int64_t> queue_;
  std::unordered_set<int64_t> queued_;  // what queue_ holds, for the coalescing
  std::unordered_set<int64_t> marked_;  // refused by the store, waiting for a rewrite
  bool marked_waiting_ = false;         // a mark not queued again since it was made
  uint64_t retries_ = 0;                // which mark the next timed retry takes
  size_t busy_ = 0;                     // clients of the write in progress
  bool stop_ = false;
  std::chrono::steady_clock::time_point last_failure_{};
  std::thread thread_;  // started by the first write asked for
};
