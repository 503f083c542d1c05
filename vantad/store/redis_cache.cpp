// Redis client over hiredis, with a bounded connection pool and retries, password
// authentication, and the master of a Sentinel group found and followed.
#include "vantad/store/redis_cache.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

timeval ToTimeval(milliseconds ms) {
  if (ms < milliseconds(1)) ms = milliseconds(1);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

TRedisValue ToValue(const redisReply* r) {
  TRedisValue v;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      v.kind = TRedisValue::Kind::kString;
      break;
    case REDIS_REPLY_STATUS:
      v.kind = TRedisValue::Kind::kStatus;
      break;
    case REDIS_REPLY_ERROR:
      v.kind = TRedisValue::Kind::kError;
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = TRedisValue::Kind::kInteger;
      v.integer = r->integer;
      return v;
    case REDIS_REPLY_ARRAY:
      v.kind = TRedisValue::Kind::kArray;
      for (size_t i = 0; i < r->elements; ++i) v.elements.push_back(ToValue(r->element[i]));
      return v;
    default:
      return v;
  }
  v.str.assign(r->str, r->len);
  return v;
}

// A connection to host:port with the time limits given, authenticated when there is a
// password. The error text never holds the password (Redis does not echo it either).
redisContext* Connect(const std::string& host, int port, milliseconds connect_timeout,
                      milliseconds io_timeout, const std::string& password, std::string& err) {
  if (port <= 0 || port > 65535) {
    err = "dial tcp: address " + host + ": invalid port";
    return nullptr;
  }
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(connect_timeout));
  if (c == nullptr) {
    err = "redis: out of memory";
    return nullptr;
  }
  if (c->err != 0 || redisSetTimeout(c, ToTimeval(io_timeout)) != REDIS_OK) {
    err = "dial tcp " + host + ":" + std::to_string(port) + ": " + c->errstr;
    redisFree(c);
    return nullptr;
  }
  if (!password.empty()) {
    TRedisValue v;
    std::string e;
    if (!RedisCommandOn(c, {"AUTH", password}, v, e)) {
      err = "redis " + host + ":" + std::to_string(port) + ": AUTH: " + e;
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

std::string HostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

// How often the Sentinel listener makes sure its Sentinel still answers.
constexpr milliseconds kListenPing{2000};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

// One command on a connection of its own; false with `err` when the connection broke or the
// server refused it.
bool RedisCommandOn(redisContext* c, const std::vector<std::string>& args, TRedisValue& out,
                    std::string& err) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (r == nullptr) {
    err = c->errstr[0] ? c->errstr : "redis: connection failed";
    return false;
  }
  out = ToValue(r);
  freeReplyObject(r);
  if (out.kind != TRedisValue::Kind::kError) return true;
  err = out.str;
  return false;
}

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

TRedisCache::TRedisCache(std::string address, Options opt) : opt_(std::move(opt)) {
  if (!opt_.sentinels.empty()) {
    known_ = false;
    host_.clear();
    port_ = 0;
    listener_ = std::thread([this] { Listen(); });
    return;
  }
  TRedisEndpoint ep = ParseRedisAddress(address);
  host_ = std::move(ep.host);
  port_ = ep.port;
}

TRedisCache::~TRedisCache() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (listener_.joinable()) listener_.join();
  for (const Conn& c : idle_) redisFree(c.c);
}

std::string TRedisCache::CurrentMaster() {
  std::lock_guard<std::mutex> g(mu_);
  return host_.empty() ? std::string() : HostPort(host_, port_);
}

void TRedisCache::SetMaster(const std::string& host, int port) {
  std::vector<redisContext*> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    known_ = true;
    if (host == host_ && port == port_) return;
    const bool first = host_.empty();
    host_ = host;
    port_ = port;
    ++epoch_;
    for (const Conn& c : idle_) old.push_back(c.c);
    open_ -= idle_.size();
    idle_.clear();
    if (first)
      vlog::Logf("Redis: master {} at {}", opt_.master_name, HostPort(host, port));
    else
      vlog::Logf("Redis: master {} moved to {}", opt_.master_name, HostPort(host, port));
  }
  cv_.notify_all();
  for (redisContext* c : old) redisFree(c);
}

void TRedisCache::Forget(uint64_t epoch) {
  if (opt_.sentinels.empty()) return;
  std::vector<Conn> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (epoch != epoch_) return;
    known_ = false;
    // The idle connections of a master that stopped answering would each make a call wait
    // for its time-out again.
    old.swap(idle_);
    open_ -= old.size();
  }
  cv_.notify_all();
  for (const Conn& c : old) redisFree(c.c);
}

bool TRedisCache::BeginResolve() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, opt_.connect_timeout + opt_.io_timeout,
                    [this] { return !resolving_ || stop_; }))
    return false;
  if (stop_) return false;
  resolving_ = true;
  return true;
}

void TRedisCache::EndResolve() {
  {
    std::lock_guard<std::mutex> g(mu_);
    resolving_ = false;
  }
  cv_.notify_all();
}

bool TRedisCache::Resolve(std::string& err, redisContext** keep) {
  // One round over the Sentinels, as long as one dial and one reply of the client may take.
  const auto deadline = Clock::now() + opt_.connect_timeout + opt_.io_timeout;
  err = "redis: no Sentinel named a master " + opt_.master_name;
  // The Sentinel that answered last is asked first; each gets an equal share of the round, so
  // that one that hangs leaves time for the others.
  const size_t n = opt_.sentinels.size();
  const milliseconds share = std::max(
      milliseconds(100), std::chrono::duration_cast<milliseconds>(
                             (opt_.connect_timeout + opt_.io_timeout) / static_cast<int>(n)));
  const size_t first = preferred_;
  for (size_t k = 0; k < n; ++k) {
    if (Clock::now() >= deadline) break;
    const size_t i = (first + k) % n;
    const std::string& s = opt_.sentinels[i];
    const auto step_end = std::min(deadline, Clock::now() + share);
    auto left = [&] {
      return std::max(milliseconds(1),
                      std::chrono::duration_cast<milliseconds>(step_end - Clock::now()));
    };
    const TRedisEndpoint ep = ParseRedisAddress(s);
    std::string e;
    redisContext* c = Connect(ep.host, ep.port, std::min(left(), opt_.connect_timeout),
                              std::min(left(), opt_.io_timeout), opt_.password, e);
    if (c == nullptr) {
      err = "sentinel " + e;
      continue;
    }
    TRedisValue v;
    const bool asked =
        RedisCommandOn(c, {"SENTINEL", "get-master-addr-by-name", opt_.master_name}, v, e);
    redisFree(c);
    if (!asked || v.kind != TRedisValue::Kind::kArray || v.elements.size() != 2) {
      err = "sentinel " + s + ": " + (asked ? "no master " + opt_.master_name : e);
      continue;
    }
    const std::string host = v.elements[0].str;
    int port = -1;
    try {
      port = std::stoi(v.elements[1].str);
    } catch (const std::exception&) {
    }
    // A Sentinel may still name a master that has just been demoted: it counts only once it
    // says so itself.
    redisContext* m = Connect(host, port, std::min(left(), opt_.connect_timeout),
                              std::min(left(), opt_.io_timeout), opt_.password, e);
    if (m == nullptr) {
      err = e;
      continue;
    }
    TRedisValue role;
    const bool ok = RedisCommandOn(m, {"ROLE"}, role, e);
    if (ok && role.kind == TRedisValue::Kind::kArray && !role.elements.empty() &&
        role.elements[0].str == "master") {
      preferred_ = i;
      SetMaster(host, port);
      // The confirmed connection serves the caller that asked, with the client's own limit.
      if (keep != nullptr && redisSetTimeout(m, ToTimeval(opt_.io_timeout)) == REDIS_OK) {
        *keep = m;
      } else {
        redisFree(m);
      }
      return true;
    }
    redisFree(m);
    err = "redis " + HostPort(host, port) + ": " + (ok ? "not a master" : e);
  }
  return false;
}

redisContext* TRedisCache::Dial(uint64_t& epoch, std::string& err) {
  std::string host;
  int port = 0;
  bool known;
  {
    std::lock_guard<std::mutex> g(mu_);
    known = known_;
    host = host_;
    port = port_;
    epoch = epoch_;
  }
  if (!known) {
    // One caller asks the Sentinels; the others wait for what it found, no longer than one
    // round may take, so that a dial stays within one connect and one reply.
    if (!BeginResolve()) {
      err = "redis: no master of " + opt_.master_name + " found yet";
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      known = known_;
    }
    redisContext* c = nullptr;
    const bool found = known || Resolve(err, &c);
    EndResolve();
    if (!found) return nullptr;
    std::lock_guard<std::mutex> g(mu_);
    host = host_;
    port = port_;
    epoch = epoch_;
    if (c != nullptr) return c;
  }
  return Connect(host, port, opt_.connect_timeout, opt_.io_timeout, opt_.password, err);
}

bool TRedisCache::Acquire(Conn& out, std::string& err) {
  std::unique_lock<std::mutex> lk(mu_);
  // Waiting for a free connection is bounded like a read.
  if (!cv_.wait_for(lk, opt_.io_timeout + std::chrono::seconds(1),
                    [this] { return !idle_.empty() || open_ < opt_.pool_size; })) {
    err = "redis: connection pool timeout";
    return false;
  }
  if (!idle_.empty()) {
    out = idle_.back();
    idle_.pop_back();
    return true;
  }
  ++open_;
  lk.unlock();
  out.c = Dial(out.epoch, err);
  if (out.c != nullptr) return true;
  lk.lock();
  --open_;
  cv_.notify_one();
  return false;
}

void TRedisCache::Release(const Conn& c, bool healthy) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A connection to a master no longer in use goes, whatever it did.
    if (healthy && c.epoch == epoch_) {
      idle_.push_back(c);
      cv_.notify_one();
      return;
    }
    --open_;
  }
  cv_.notify_one();
  redisFree(c.c);
}

redisContext* TRedisCache::OpenConnection(std::string& err) {
  uint64_t epoch = 0;
  return Dial(epoch, err);
}

bool TRedisCache::Command(const std::vector<std::string>& args, TRedisValue& out, std::string& err,
                          bool write) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  const bool ack = write && opt_.ack_replicas > 0;
  const std::string wait_n = std::to_string(opt_.ack_replicas);
  const std::string wait_ms = std::to_string(opt_.ack_timeout.count());
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      auto backoff = opt_.min_backoff * (1 << (attempt - 1));
      if (backoff > opt_.max_backoff) backoff = opt_.max_backoff;
      std::this_thread::sleep_for(backoff);
    }
    Conn c{};
    bool retry = true;  // a failed dial or a broken connection may succeed next time
    if (Acquire(c, err)) {
      // The write and its WAIT go out together: one round trip, and WAIT counts exactly the
      // replicas that hold this write.
      redisAppendCommandArgv(c.c, static_cast<int>(argv.size()), argv.data(), lens.data());
      if (ack) {
        const char* wargv[] = {"WAIT", wait_n.c_str(), wait_ms.c_str()};
        const size_t wlens[] = {4, wait_n.size(), wait_ms.size()};
        redisAppendCommandArgv(c.c, 3, wargv, wlens);
        // WAIT may take its whole bound before it answers: the read waits that much longer.
        redisSetTimeout(c.c, ToTimeval(opt_.io_timeout + opt_.ack_timeout));
      }
      void* raw = nullptr;
      void* wraw = nullptr;
      const bool got = redisGetReply(c.c, &raw) == REDIS_OK && raw != nullptr &&
                       (!ack || (redisGetReply(c.c, &wraw) == REDIS_OK && wraw != nullptr));
      if (!got) {
        err = c.c->errstr[0] ? c.c->errstr : "redis: connection failed";
        if (raw) freeReplyObject(raw);
        Release(c, false);
        Forget(c.epoch);
      } else {
        if (ack) redisSetTimeout(c.c, ToTimeval(opt_.io_timeout));
        auto* r = static_cast<redisReply*>(raw);
        out = ToValue(r);
        freeReplyObject(r);
        long long acked = 0;
        if (wraw != nullptr) {
          auto* w = static_cast<redisReply*>(wraw);
          acked = w->type == REDIS_REPLY_INTEGER ? w->integer : 0;
          freeReplyObject(w);
        }
        if (out.kind != TRedisValue::Kind::kError) {
          Release(c, true);
          if (!ack || acked >= opt_.ack_replicas) return true;
          err = "redis: write not acknowledged by " + wait_n + " replica(s) within " + wait_ms +
                " ms";
          return false;
        }
        err = out.str;
        // A master demoted meanwhile refuses writes: find the one in use and try again there.
        // Any other refusal is the server's answer, which no retry changes.
        if (!opt_.sentinels.empty() && (StartsWith(err, "READONLY") || StartsWith(err, "LOADING") ||
                                        StartsWith(err, "MASTERDOWN"))) {
          Release(c, false);
          Forget(c.epoch);
        } else {
          Release(c, true);
          retry = false;
        }
      }
    }
    if (!retry || attempt >= opt_.max_retries) return false;
  }
}

bool TRedisCache::Set(const std::string& key, const std::string& value, std::string& err) {
  TRedisValue r;
  return Command({"SET", key, value}, r, err, true);
}

bool TRedisCache::Get(const std::string& key, std::string& value, std::string& err) {
  TRedisValue r;
  if (!Command({"GET", key}, r, err)) return false;
  if (r.kind == TRedisValue::Kind::kNil) {
    err = kNil;
    return false;
  }
  value = std::move(r.str);
  return true;
}

bool TRedisCache::Eval(const std::string& script, const std::vector<std::string>& keys,
                       const std::vector<std::string>& args, TRedisValue& reply, std::string& err) {
  std::string sha;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [text, digest] : scripts_)
      if (text == script) sha = digest;
  }
  auto words = [&](const std::string& cmd, const std::string& body) {
    std::vector<std::string> w = {cmd, body, std::to_string(keys.size())};
    w.insert(w.end(), keys.begin(), keys.end());
    w.insert(w.end(), args.begin(), args.end());
    return w;
  };
  if (!sha.empty()) {
    if (Command(words("EVALSHA", sha), reply, err, true)) return true;
    if (!StartsWith(err, "NOSCRIPT")) return false;
  }
  // The server does not know it (first call, or a master that never saw it): EVAL caches it
  // there, and its digest, asked once, serves the next calls.
  if (!Command(words("EVAL", script), reply, err, true)) return false;
  if (sha.empty()) {
    TRedisValue d;
    std::string e;
    if (Command({"SCRIPT", "LOAD", script}, d, e) && d.kind == TRedisValue::Kind::kString) {
      std::lock_guard<std::mutex> g(mu_);
      scripts_.emplace_back(script, d.str);
    }
  }
  return true;
}

bool TRedisCache::Publish(const std::string& channel, const std::string& message,
                          std::string& err) {
  TRedisValue r;
  return Command({"PUBLISH", channel, message}, r, err);
}

void TRedisCache::Listen() {
  // The listener dials with shorter limits than the pool, so that it never holds the
  // client's end long; the Sentinels are on the site's own network.
  const milliseconds dial = std::min(opt_.connect_timeout, milliseconds(1000));
  milliseconds pause(100);
  size_t next = 0;
  while (!stop_) {
    const std::string& s = opt_.sentinels[next++ % opt_.sentinels.size()];
    const TRedisEndpoint ep = ParseRedisAddress(s);
    std::string err;
    redisContext* c = Connect(ep.host, ep.port, dial, opt_.io_timeout, opt_.password, err);
    TRedisValue v;
    if (c != nullptr && RedisCommandOn(c, {"SUBSCRIBE", "+switch-master"}, v, err)) {
      pause = milliseconds(100);
      // A switch made while nobody listened is found by asking.
      if (BeginResolve()) {
        std::string e;
        Resolve(e, nullptr);
        EndResolve();
      }
      // A Sentinel that hangs sends nothing, as a quiet one does: a PING now and then tells
      // them apart, and one that leaves it unanswered is left for the next.
      auto heard = Clock::now(), pinged = heard;
      while (!stop_) {
        void* raw = nullptr;
        if (redisReaderGetReply(c->reader, &raw) != REDIS_OK) break;
        if (raw == nullptr) {
          const auto now = Clock::now();
          if (now - heard > kListenPing + opt_.io_timeout) break;
          if (now - pinged > kListenPing) {
            pinged = now;
            int done = 0;
            redisAppendCommand(c, "PING");
            while (!done)
              if (redisBufferWrite(c, &done) != REDIS_OK) break;
            if (!done) break;
          }
          pollfd p{c->fd, POLLIN, 0};
          const int n = poll(&p, 1, 250);
          if (n < 0) break;
          if (n == 0) continue;
          if (redisBufferRead(c) != REDIS_OK) break;
          continue;
        }
        heard = Clock::now();
        auto* r = static_cast<redisReply*>(raw);
        const TRedisValue m = ToValue(r);
        freeReplyObject(r);
        // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
        if (m.kind != TRedisValue::Kind::kArray || m.elements.size() != 3 ||
            m.elements[0].str != "message")
          continue;
        std::vector<std::string> f;
        size_t at = 0;
        const std::string& text = m.elements[2].str;
        while (at < text.size()) {
          const size_t end = std::min(text.find(' ', at), text.size());
          if (end > at) f.push_back(text.substr(at, end - at));
          at = end + 1;
        }
        if (f.size() != 5 || f[0] != opt_.master_name) continue;
        int port = -1;
        try {
          port = std::stoi(f[4]);
        } catch (const std::exception&) {
          continue;
        }
        SetMaster(f[3], port);
      }
    }
    if (c != nullptr) redisFree(c);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, pause, [this] { return stop_.load(); });
    pause = std::min(pause * 2, milliseconds(2000));
  }
}
