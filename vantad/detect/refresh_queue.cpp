// The turn of refreshes: the running count and the queue of those waiting.
#include "vantad/detect/refresh_queue.h"

void TRefreshQueue::Arrive(int64_t clienteid, int64_t idx) {
  const size_t bound = settings_.max_concurrent_refreshes;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (bound != 0 && running_ >= bound) {
      waiting_.emplace_back(clienteid, idx);
      return;
    }
    ++running_;
  }
  start_(clienteid, idx);
}

void TRefreshQueue::Ended() {
  std::pair<int64_t, int64_t> next;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = waiting_.front();
    waiting_.pop_front();
  }
  // The place passes straight to the next in line; its start runs on the pool, not on
  // whichever thread ended the last step.
  post_([this, next] { start_(next.first, next.second); });
}
