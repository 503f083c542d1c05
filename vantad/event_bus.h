// Delivery of the device change events to the suite: a PUBLISH on a channel of the agent's
// Redis and a ZeroMQ PUB socket sending the topic "device" and the JSON payload, each on only
// when its setting names it. Events wait in a bounded queue for the one delivery thread, so a
// subscriber or a Redis that is slow or gone costs the finders nothing: when the queue is full
// the event is dropped and counted. The last events are kept for the operator whatever happens
// to their delivery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct TEventBusSettings {
  std::string redis_address;  // "host:port" of the agent's Redis
  // Its password and Sentinels, as the store's client has them.
  std::string redis_password;
  std::vector<std::string> redis_sentinels;
  std::string redis_master_name;
  std::string redis_channel;  // empty: no PUBLISH
  std::string zmq_bind;       // empty: no PUB socket
  size_t queue_size = 1000;
  // Longest a connect or a reply of Redis may take before the event is given up there.
  std::chrono::milliseconds redis_timeout{2000};
};

class TEventBus {
 public:
  static constexpr size_t kRecent = 200;  // events kept for the operator

  TEventBus() = default;
  ~TEventBus();
  TEventBus(const TEventBus&) = delete;
  TEventBus& operator=(const TEventBus&) = delete;

  // Starts the delivery thread when a delivery is on. Once, before the first Publish.
  void Start(TEventBusSettings s);
  // Ends the delivery thread (tests; the agent never stops it). Waits at most one step of it.
  void Stop();

  // Counts the event, keeps it for the operator and queues it for delivery; never waits.
  // `event` is its name, `json` its whole text.
  void Publish(std::string_view event, std::string json);

  // The kept events as a JSON array, newest first.
  std::string RecentJson() const;
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Run();

  TEventBusSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> recent_;
  std::deque<std::string> queue_;
  bool delivering_ = false;
  bool stopping_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};
