// One store's write queue: coalesced client ids taken one or a group at a time, the clients to
// write again, and the retry.
#include "vantad/store/store_writer.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include "vantad/base/log.h"

TStoreWriter::TStoreWriter(std::string name, Write write, std::chrono::milliseconds retry)
    : TStoreWriter(
          std::move(name),
          [write = std::move(write)](const std::vector<int64_t>& ids,
                                     std::vector<Outcome>& outcomes) {
            for (size_t i = 0; i < ids.size(); ++i) outcomes[i] = write(ids[i]);
          },
          retry, 1) {}

TStoreWriter::TStoreWriter(std::string name, WriteGroup write, std::chrono::milliseconds retry,
                           size_t group, std::chrono::microseconds pace)
    : name_(std::move(name)),
      write_(std::move(write)),
      retry_(retry),
      group_(group ? group : 1),
      pace_(pace) {}

TStoreWriter::~TStoreWriter() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TStoreWriter::StartLocked() {
  if (!thread_.joinable() && !stop_) thread_ = std::thread([this] { Run(); });
}

void TStoreWriter::Enqueue(int64_t clienteid) {
  if (queued_.insert(clienteid).second) queue_.push_back(clienteid);
}

void TStoreWriter::Mark(int64_t clienteid) {
  marked_.insert(clienteid);
  marked_waiting_ = true;
  last_failure_ = std::chrono::steady_clock::now();
}

void TStoreWriter::RequeueMarked() {
  // Once queued, a marked client stays queued (or is being written) until its write ends, and
  // a failure marks it again: so after a requeue nothing needs queuing until a new mark. A run
  // of successes after a recovery then costs one pass over the marks, not one per write.
  if (!marked_waiting_) return;
  for (int64_t id : marked_) Enqueue(id);
  marked_waiting_ = false;
}

void TStoreWriter::Save(int64_t clienteid) {
  {
    std::lock_guard<std::mutex> g(mu_);
    Enqueue(clienteid);
    StartLocked();
  }
  work_.notify_one();
}

void TStoreWriter::Note(int64_t clienteid, bool written) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (written) {
      marked_.erase(clienteid);
      RequeueMarked();
    } else {
      Mark(clienteid);
    }
    if (!queue_.empty() || !marked_.empty()) StartLocked();
  }
  work_.notify_one();
}

bool TStoreWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  RequeueMarked();
  if (!queue_.empty()) StartLocked();
  work_.notify_one();
  idle_.wait_for(lk, limit,
                 [this] { return (queue_.empty() && busy_ == 0) || !thread_.joinable(); });
  return queue_.empty() && busy_ == 0 && marked_.empty();
}

size_t TStoreWriter::Queued() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() + busy_;
}

size_t TStoreWriter::Marked() {
  std::lock_guard<std::mutex> g(mu_);
  return marked_.size();
}

void TStoreWriter::Run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      idle_.notify_all();
      if (marked_.empty()) {
        work_.wait(lk);
        continue;
      }
      // Nothing new to write and the store refused the last one: one marked client is tried
      // after the pause; when the store takes it, the others follow. The one tried goes round
      // the marks, so a record the store refuses for a reason of its own holds up no other.
      const auto at = last_failure_ + retry_;
      if (std::chrono::steady_clock::now() < at) {
        work_.wait_until(lk, at);
        continue;
      }
      auto next = marked_.begin();
      std::advance(next, static_cast<std::ptrdiff_t>(retries_++ % marked_.size()));
      Enqueue(*next);
    }
    if (pace_.count() > 0 && queue_.size() < group_) {
      // Saves arriving meanwhile join this write; one that waits here waits at most the pace.
      work_.wait_until(lk, last_start_ + pace_, [&] { return stop_ || queue_.size() >= group_; });
      if (queue_.empty()) continue;
    }
    last_start_ = std::chrono::steady_clock::now();
    std::vector<int64_t> ids;
    ids.reserve(std::min(queue_.size(), group_));
    while (!queue_.empty() && ids.size() < group_) {
      ids.push_back(queue_.front());
      queued_.erase(queue_.front());
      queue_.pop_front();
    }
    busy_ = ids.size();
    lk.unlock();
    std::vector<Outcome> outcomes(ids.size(), Outcome::kFailed);
    try {
      write_(ids, outcomes);
    } catch (const std::exception& e) {
      vlog::Logf("{}: clienteid: {} {}", name_, ids.front(), e.what());
    }
    lk.lock();
    busy_ = 0;
    // The store took writes: what it refused before goes again, but not what it refused in
    // this very write, which waits for the next success or the timed retry.
    bool written = false;
    for (size_t i = 0; i < ids.size(); ++i)
      if (outcomes[i] != Outcome::kFailed) {
        marked_.erase(ids[i]);
        written = written || outcomes[i] == Outcome::kWritten;
      }
    if (written) RequeueMarked();
    for (size_t i = 0; i < ids.size(); ++i)
      if (outcomes[i] == Outcome::kFailed) Mark(ids[i]);
  }
  idle_.notify_all();
}
