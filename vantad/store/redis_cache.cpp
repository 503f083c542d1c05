// Redis client over hiredis, with a bounded connection pool and retries.
#include "vantad/store/redis_cache.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <thread>

#include "qorlibs/strings.h"

struct TRedisCache::Reply {
  int type = 0;
  std::string str;
};

namespace {

timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

}  // namespace

TRedisCache::TRedisCache(std::string address) : TRedisCache(std::move(address), Options{}) {}

TRedisEndpoint ParseRedisAddress(const std::string& address) {
  const u_strings::THostPort hp = u_strings::SplitHostPort(address);
  const std::string host(hp.host), port(hp.port);
  TRedisEndpoint ep;
  ep.host = host.empty() ? "localhost" : host;
  if (!port.empty()) {
    try {
      ep.port = std::stoi(port);
    } catch (const std::exception&) {
      ep.port = -1;
    }
  }
  return ep;
}

TRedisCache::TRedisCache(std::string address, Options opt) : opt_(opt) {
  TRedisEndpoint ep = ParseRedisAddress(address);
  host_ = std::move(ep.host);
  port_ = ep.port;
}

TRedisCache::~TRedisCache() {
  for (redisContext* c : idle_) redisFree(c);
}

redisContext* TRedisCache::Acquire(std::string& err) {
  std::unique_lock<std::mutex> lk(mu_);
  // Waiting for a free connection is bounded like a read.
  if (!cv_.wait_for(lk, opt_.io_timeout + std::chrono::seconds(1),
                    [this] { return !idle_.empty() || open_ < opt_.pool_size; })) {
    err = "redis: connection pool timeout";
    return nullptr;
  }
  if (!idle_.empty()) {
    redisContext* c = idle_.back();
    idle_.pop_back();
    return c;
  }
  ++open_;
  lk.unlock();
  if (port_ <= 0 || port_ > 65535) {
    err = "dial tcp: address " + host_ + ": invalid port";
  } else {
    redisContext* c =
        redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(opt_.connect_timeout));
    if (c != nullptr && c->err == 0 && redisSetTimeout(c, ToTimeval(opt_.io_timeout)) == REDIS_OK)
      return c;
    err = c != nullptr ? "dial tcp " + host_ + ":" + std::to_string(port_) + ": " + c->errstr
                       : "redis: out of memory";
    if (c != nullptr) redisFree(c);
  }
  lk.lock();
  --open_;
  cv_.notify_one();
  return nullptr;
}

void TRedisCache::Release(redisContext* c, bool healthy) {
  std::lock_guard<std::mutex> g(mu_);
  if (healthy) {
    idle_.push_back(c);
  } else {
    redisFree(c);
    --open_;
  }
  cv_.notify_one();
}

bool TRedisCache::Command(const std::vector<std::string>& args, Reply& out, std::string& err) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      auto backoff = opt_.min_backoff * (1 << (attempt - 1));
      if (backoff > opt_.max_backoff) backoff = opt_.max_backoff;
      std::this_thread::sleep_for(backoff);
    }
    redisContext* c = Acquire(err);
    bool retry = true;  // a failed dial or a broken connection may succeed next time
    if (c != nullptr) {
      auto* r = static_cast<redisReply*>(
          redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
      if (r == nullptr) {
        err = c->errstr[0] ? c->errstr : "redis: connection failed";
        Release(c, false);
      } else {
        out.type = r->type;
        if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
            r->type == REDIS_REPLY_ERROR)
          out.str.assign(r->str, r->len);
        freeReplyObject(r);
        Release(c, true);
        if (out.type != REDIS_REPLY_ERROR) return true;
        err = out.str;  // the server refused the command: no retry helps
        retry = false;
      }
    }
    if (!retry || attempt >= opt_.max_retries) return false;
  }
}

bool TRedisCache::Set(const std::string& key, const std::string& value, std::string& err) {
  Reply r;
  return Command({"SET", key, value}, r, err);
}

bool TRedisCache::Get(const std::string& key, std::string& value, std::string& err) {
  Reply r;
  if (!Command({"GET", key}, r, err)) return false;
  if (r.type == REDIS_REPLY_NIL) {
    err = kNil;
    return false;
  }
  value = std::move(r.str);
  return true;
}
