// Bounded pool of threads for blocking work.
#include "vantad/base/tasks.h"

#include <exception>

#include "vantad/base/log.h"

TTaskPool::TTaskPool(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

TTaskPool::~TTaskPool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void TTaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

size_t TTaskPool::Pending() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

bool TTaskPool::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return idle_.wait_for(lk, limit, [this] { return queue_.empty() && running_ == 0; });
}

void TTaskPool::Run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      fn = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      // A task's failure is its own: the pool goes on with the next.
      vlog::Logf("task: {}", e.what());
    }
    fn = nullptr;  // what the task held is released before it counts as done
    {
      std::lock_guard<std::mutex> g(mu_);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

TTaskPool& BlockingPool() {
  // Never destroyed: tasks may still be running while the process exits.
  static TTaskPool* const pool = new TTaskPool(4);
  return *pool;
}

TTaskPool& RefreshPool() {
  static TTaskPool* const pool = new TTaskPool(4);
  return *pool;
}
