// The event queue and its delivery thread. The thread owns both outlets: its own Redis
// client (one connection, every connect and reply bounded by the timeout; a broken connection
// is dialled again for the next event) and the PUB socket, which ZeroMQ lets only one thread use.
// A failing outlet is logged when it starts failing and when it works again, not per event.
#include "vantad/event_bus.h"

#include <exception>
#include <memory>
#include <optional>
#include <zmq.hpp>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/scan/device_events.h"
#include "vantad/store/redis_cache.h"

namespace {

constexpr char kEventsTotal[] = "vantad_device_events_total";
constexpr char kEventsHelp[] = "Device change events raised, by event.";
using devevents::kDroppedHelp;
using devevents::kDroppedTotal;
constexpr char kQueueFull[] = "reason=\"queue_full\"";
constexpr auto kStep = std::chrono::milliseconds(500);  // the thread looks at its stop flag

// PUBLISH over a client of its own (one connection, no retries), so that a stalled Redis holds
// this thread only; it authenticates and follows the Sentinels' master as the store's does.
class TRedisPublisher {
 public:
  explicit TRedisPublisher(const TEventBusSettings& s)
      : channel_(s.redis_channel), redis_(s.redis_address, Options(s)) {}

  void Send(const std::string& json) {
    std::string err;
    if (redis_.Publish(channel_, json, err)) {
      if (failing_) vlog::Logf("device events: Redis PUBLISH works again");
      failing_ = false;
      return;
    }
    if (!failing_) vlog::Logf("device events: Redis PUBLISH failed: {}", vlog::Outside(err));
    failing_ = true;
  }

 private:
  static TRedisCache::Options Options(const TEventBusSettings& s) {
    TRedisCache::Options o;
    o.connect_timeout = s.redis_timeout;
    o.io_timeout = s.redis_timeout;
    o.max_retries = 0;
    o.pool_size = 1;
    o.password = s.redis_password;
    o.sentinels = s.redis_sentinels;
    o.master_name = s.redis_master_name;
    return o;
  }

  std::string channel_;
  TRedisCache redis_;
  bool failing_ = false;
};

zmq::context_t& Context() {
  static zmq::context_t* const ctx = new zmq::context_t(1);  // lives for the process
  return *ctx;
}

}  // namespace

TEventBus::~TEventBus() {
  Stop();
}

void TEventBus::Start(TEventBusSettings s) {
  vmetrics::Count(kDroppedTotal, kDroppedHelp, kQueueFull, 0);
  vmetrics::Count(kDroppedTotal, kDroppedHelp, "reason=\"rate_limited\"", 0);
  for (const char* name : devevents::kEventNames)
    vmetrics::Count(kEventsTotal, kEventsHelp, "event=\"" + std::string(name) + "\"", 0);
  if (s.queue_size == 0) s.queue_size = 1;
  settings_ = std::move(s);
  if (settings_.redis_channel.empty() && settings_.zmq_bind.empty()) return;
  {
    std::lock_guard<std::mutex> g(mu_);
    delivering_ = true;
  }
  thread_ = std::thread([this] { Run(); });
}

// Events still queued are left undelivered, as Run tests stopping_ before taking the next one. A
// second call, or one without a thread, finds nothing to join.
void TEventBus::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TEventBus::Publish(std::string_view event, std::string json) {
  vmetrics::Count(kEventsTotal, kEventsHelp, "event=\"" + std::string(event) + "\"");
  bool dropped = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    recent_.push_back(json);
    if (recent_.size() > kRecent) recent_.pop_front();
    if (delivering_ && !stopping_) {
      if (queue_.size() < settings_.queue_size)
        queue_.push_back(std::move(json));
      else
        dropped = true;
    }
  }
  if (dropped) {
    ++dropped_;
    vmetrics::Count(kDroppedTotal, kDroppedHelp, kQueueFull);
  } else {
    cv_.notify_one();
  }
}

// Events are joined as they stand, so each must already be valid JSON: publishing {"a":1} and then
// {"b":2} gives [{"b":2},{"a":1}].
std::string TEventBus::RecentJson() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string out = "[";
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (out.size() > 1) out += ',';
    out += *it;
  }
  out += "]";
  return out;
}

void TEventBus::Run() {
  std::optional<TRedisPublisher> redis;
  if (!settings_.redis_channel.empty()) redis.emplace(settings_);
  std::unique_ptr<zmq::socket_t> pub;
  if (!settings_.zmq_bind.empty()) {
    try {
      pub = std::make_unique<zmq::socket_t>(Context(), zmq::socket_type::pub);
      pub->set(zmq::sockopt::linger, 0);
      pub->bind(settings_.zmq_bind);
    } catch (const zmq::error_t& e) {
      vlog::Logf("device events: events_zmq_bind {}: {}", settings_.zmq_bind, e.what());
      pub.reset();
    }
  }

  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait_for(lk, kStep, [this] { return stopping_ || !queue_.empty(); });
      continue;
    }
    const std::string json = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    if (pub) {
      // A PUB socket never waits: a subscriber that cannot keep up loses messages in ZeroMQ.
      try {
        pub->send(zmq::buffer(std::string_view("device")),
                  zmq::send_flags::sndmore | zmq::send_flags::dontwait);
        pub->send(zmq::buffer(json), zmq::send_flags::dontwait);
      } catch (const zmq::error_t& e) {
        vlog::Logf("device events: ZeroMQ send: {}", e.what());
      }
    }
    if (redis) redis->Send(json);
    lk.lock();
  }
}
