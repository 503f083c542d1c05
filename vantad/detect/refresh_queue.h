// The turn of refreshes: at most max_concurrent_refreshes run at once, the others wait in
// order of arrival (already marked running by their caller), and each ending refresh hands its
// place straight to the first in line. A storm of new clients would otherwise put every probe
// of every refresh into the engine's queues at once; waiting here costs a queue entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "vantad/base/detect_settings.h"

class TRefreshQueue {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Start = std::function<void(int64_t clienteid, int64_t idx)>;

  // The bound is read from `settings` at each arrival (0: none). A refresh given its place
  // by an ending one is started through `post`, never on the thread that ended the last.
  TRefreshQueue(const TDetectSettings& settings, Post post, Start start)
      : settings_(settings), post_(std::move(post)), start_(std::move(start)) {}

  // A refresh of the client at `idx` asks for its turn: started now, on the caller's
  // thread, or kept waiting.
  void Arrive(int64_t clienteid, int64_t idx);
  // A started refresh ended.
  void Ended();

 private:
  const TDetectSettings& settings_;
  Post post_;
  Start start_;
  std::mutex mu_;
  size_t running_ = 0;
  std::deque<std::pair<int64_t, int64_t>> waiting_;  // client id and position
};
