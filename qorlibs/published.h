// A value that is read from many threads while another may replace it: readers take an
// immutable snapshot and keep it as long as they need; a writer publishes a whole new one.
// The agent's identity lives in one: the library's LicInit changes it while request and pool
// threads stamp it into replies, and a reader must never see half of a change.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qor {

template <class T>
class TPublished {
 public:
  using Snapshot = std::shared_ptr<const T>;

  TPublished() : value_(std::make_shared<const T>()) {}
  explicit TPublished(T v) : value_(std::make_shared<const T>(std::move(v))) {}
  TPublished(const TPublished&) = delete;
  TPublished& operator=(const TPublished&) = delete;

  // The current value. The lock is held for a reference count only, never for a copy.
  Snapshot Get() const {
    std::lock_guard<std::mutex> g(mu_);
    return value_;
  }

  void Publish(T v) {
    Snapshot next = std::make_shared<const T>(std::move(v));
    std::lock_guard<std::mutex> g(mu_);
    value_.swap(next);  // the old value is released after the lock, by its last reader
  }

  // Publishes a changed copy of the current value; changes from several threads are applied
  // one after another, none is lost.
  template <class F>
  void Change(F&& change) {
    std::lock_guard<std::mutex> w(write_mu_);
    T next = *Get();
    change(next);
    Publish(std::move(next));
  }

 private:
  mutable std::mutex mu_;
  std::mutex write_mu_;
  Snapshot value_;
};

}  // namespace qor
