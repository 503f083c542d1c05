// One store's write queue: coalesced client ids, the clients to write again, and the retry.
#include "vantad/store/store_writer.h"

#include <pthread.h>

#include <exception>

#include "vantad/log.h"

TStoreWriter::TStoreWriter(std::string name, Write write, std::chrono::milliseconds retry)
    : name_(std::move(name)), write_(std::move(write)), retry_(retry) {}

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

void TStoreWriter::RequeueMarked() {
  for (int64_t id : marked_) Enqueue(id);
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
      marked_.insert(clienteid);
      last_failure_ = std::chrono::steady_clock::now();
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
  idle_.wait_for(lk, limit, [this] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
  return queue_.empty() && !busy_ && marked_.empty();
}

size_t TStoreWriter::Queued() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size() + (busy_ ? 1 : 0);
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
      // after the pause; when the store takes it, the others follow.
      const auto at = last_failure_ + retry_;
      if (std::chrono::steady_clock::now() < at) {
        work_.wait_until(lk, at);
        continue;
      }
      Enqueue(*marked_.begin());
    }
    const int64_t id = queue_.front();
    queue_.pop_front();
    queued_.erase(id);
    busy_ = true;
    lk.unlock();
    Outcome outcome = Outcome::kFailed;
    try {
      outcome = write_(id);
    } catch (const std::exception& e) {
      vlog::Logf("{}: clienteid: {} {}", name_, id, e.what());
    }
    lk.lock();
    busy_ = false;
    switch (outcome) {
      case Outcome::kWritten:
        marked_.erase(id);
        RequeueMarked();
        break;
      case Outcome::kFailed:
        marked_.insert(id);
        last_failure_ = std::chrono::steady_clock::now();
        break;
      case Outcome::kNothing:
        marked_.erase(id);
        break;
    }
  }
  idle_.notify_all();
}
