// The agent's task runner for work that may block: store calls, the lookups that must wait for
// them, and the steps of a refresh. A small fixed set of threads takes posted closures in
// order; a task that waits on the network does not belong here (it waits on the I/O core and
// posts its next step when its answer arrives), so thousands of refreshes in flight cost
// queue entries, not threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class TTaskPool {
 public:
  explicit TTaskPool(unsigned threads);
  // The threads run for the life of the process; a pool is never destroyed in service.
  ~TTaskPool();
  TTaskPool(const TTaskPool&) = delete;
  TTaskPool& operator=(const TTaskPool&) = delete;

  void Post(std::function<void()> fn);
  size_t Pending();
  // Waits until no task is queued or running, at most `limit`; true when the pool went idle.
  // For an orderly exit: the work in flight (a save, say) gets to finish.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  unsigned running_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide pool for blocking work of the HTTP API: lookups that must wait for the
// table's lookup lock or a first-sight store read.
TTaskPool& BlockingPool();
// The pool of the background refreshes: their steps. Their saves are queued with the stores,
// each of which writes on a thread of its own (store/store_writer), so neither a slow disk nor
// a Redis that hangs holds a refresh or an API lookup.
TTaskPool& RefreshPool();
