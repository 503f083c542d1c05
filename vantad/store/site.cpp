// The site's leases, results, reloads and presence in Redis: the scripts, the worker thread that
// runs them, the subscriber, and the short-lived presence keys the operator's views list.
#include "vantad/store/site.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/store/redis_cache.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Presence keys live this long and are written three times in it.
constexpr std::chrono::milliseconds kPresenceTtl{15000};
constexpr std::chrono::milliseconds kPresencePeriod{5000};
// After a call Redis did not answer, claims go straight to a refresh alone this long before
// the next one tries Redis again.
constexpr std::chrono::milliseconds kApartPause{1000};
// The subscriber pings this often and takes a connection silent three times as long for dead.
constexpr std::chrono::milliseconds kSubscriberPing{2000};

// The record's own key, the plain JSON other programs read.
std::string RecordKey(int64_t id) {
  return "conn:cliente:" + std::to_string(id);
}

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

timeval Tv(std::chrono::milliseconds ms) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

std::string NewToken() {
  std::random_device rd;
  char host[64] = {0};
  gethostname(host, sizeof host - 1);
  return fmt::format("{}-{}-{:08x}{:08x}", host, getpid(), rd(), rd());
}

void Count(const char* result) {
  vmetrics::Count("vantad_site_leases_total",
                  "Site lease claims and results, by outcome (won, busy, fresh, held, apart, "
                  "lost).",
                  fmt::format("result=\"{}\"", result));
}

// The claim: the shared record's facts and the lease in one step. KEYS: lease, meta, record;
// ARGV: token, now, refresh age, lease ms, the local copy's age.
constexpr const char* kClaimScript = R"lua(
local now = tonumber(ARGV[2])
local m = redis.call('HMGET', KEYS[2], 'age', 'web', 'retry')
local stored = tonumber(m[1])
local rec = false
if stored and stored >= tonumber(ARGV[5]) then rec = redis.call('GET', KEYS[3]) end
local pttl = redis.call('PTTL', KEYS[1])
if pttl == -1 then pttl = tonumber(ARGV[4]) end
if pttl > 0 then return {'busy', pttl, rec} end
local retry = tonumber(m[3])
if retry and now < retry then return {'held', retry - now, rec} end
if stored and m[2] == '1' then
  local left = tonumber(ARGV[3]) - (now - stored)
  if left >= 0 then return {'fresh', left, rec} end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[4])
return {'won', 0, false}
)lua";

// A record's write. KEYS: lease, meta, record; ARGV: token, mode (lease, force or plain), age,
// json, web reached (1/0), final (1/0), failed (1/0), now, retry max, channel, id. The holder
// and a forced retest are taken at an equal age (their own earlier writes), anyone else only
// newer; the end of a refresh also sets or clears the site's next try, gives the lease back and
// publishes.
constexpr const char* kWriteScript = R"lua(
local age = tonumber(ARGV[3])
local holder = redis.call('GET', KEYS[1]) == ARGV[1]
local stored = tonumber(redis.call('HGET', KEYS[2], 'age'))
local final = ARGV[6] == '1'
local strong = holder or ARGV[2] == 'force'
local result = 'ok'
if stored and (age < stored or (age == stored and not strong)) then
  result = 'stale'
else
  redis.call('SET', KEYS[3], ARGV[4])
  redis.call('HSET', KEYS[2], 'age', ARGV[3], 'web', ARGV[5])
  if final then
    if ARGV[7] == '1' then
      local n = (tonumber(redis.call('HGET', KEYS[2], 'failed')) or 0) + 1
      if n > 40 then n = 40 end
      local delay = 1000 * 2 ^ (n - 1)
      local max = tonumber(ARGV[9])
      if delay > max then delay = max end
      redis.call('HSET', KEYS[2], 'failed', n, 'retry', string.format('%.0f', tonumber(ARGV[8]) + delay))
    else
      redis.call('HDEL', KEYS[2], 'failed', 'retry')
    end
  end
  if final or (not strong and (not stored or age > stored)) then
    redis.call('PUBLISH', ARGV[10], ARGV[11])
  end
end
if holder and final then redis.call('DEL', KEYS[1]) end
if ARGV[2] == 'lease' and not holder then
  if result == 'ok' then result = 'lost' else result = 'lost_stale' end
end
return result
)lua";

// The renewal of every lease this agent holds. KEYS: the leases; ARGV: token, lease ms.
constexpr const char* kRenewScript = R"lua(
local n = 0
for _, k in ipairs(KEYS) do
  if redis.call('GET', k) == ARGV[1] then redis.call('PEXPIRE', k, ARGV[2]); n = n + 1 end
end
return n
)lua";

// Presence: this agent's key and its place in the site's list, the list pruned, the peers' keys
// read. KEYS: list, own key; ARGV: token, info, now, ttl, key prefix.
constexpr const char* kPresenceScript = R"lua(
redis.call('SET', KEYS[2], ARGV[2], 'PX', ARGV[4])
redis.call('ZADD', KEYS[1], ARGV[3], ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', tonumber(ARGV[3]) - tonumber(ARGV[4]))
redis.call('PEXPIRE', KEYS[1], tonumber(ARGV[4]) * 4)
local out = {}
for _, t in ipairs(redis.call('ZRANGE', KEYS[1], 0, -1)) do
  local v = redis.call('GET', ARGV[5] .. t)
  if v then table.insert(out, v) end
end
return out
)lua";

std::string Sanitized(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\n') c = ' ';
  return s;
}

}  // namespace

namespace {

// A connection to `address`, authenticated, every wait bounded by `limit`; null and `err` when
// that fails.
redisContext* Connect(const std::string& address, const std::string& password,
                      std::chrono::milliseconds limit, std::string& err) {
  if (address.empty()) {
    err = "redis: no master known yet";
    return nullptr;
  }
  const TRedisEndpoint ep = ParseRedisAddress(address);
  if (ep.port <= 0 || ep.port > 65535) {
    err = "dial tcp: address " + ep.host + ": invalid port";
    return nullptr;
  }
  redisContext* c = redisConnectWithTimeout(ep.host.c_str(), ep.port, Tv(limit));
  if (c == nullptr) {
    err = "redis: out of memory";
    return nullptr;
  }
  if (c->err != 0 || redisSetTimeout(c, Tv(limit)) != REDIS_OK) {
    err = fmt::format("dial tcp {}:{}: {}", ep.host, ep.port, c->errstr);
    redisFree(c);
    return nullptr;
  }
  if (!password.empty()) {
    auto* r =
        static_cast<redisReply*>(redisCommand(c, "AUTH %b", password.data(), password.size()));
    const bool ok = r != nullptr && r->type == REDIS_REPLY_STATUS;
    err = r == nullptr                   ? std::string(c->errstr)
          : r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len)
                                         : std::string();
    if (r != nullptr) freeReplyObject(r);
    if (!ok) {
      redisFree(c);
      return nullptr;
    }
  }
  return c;
}

}  // namespace

// One connection of the site's, used by one thread at a time: dialled when needed, dropped
// after any failure, every wait bounded by the lease's third (and at most a second).
class TSite::Link {
 public:
  Link(Address address, std::string password, std::chrono::milliseconds limit)
      : address_(std::move(address)), password_(std::move(password)), limit_(limit) {}
  ~Link() { Drop(); }

  // One command; false with the error when Redis did not answer or refused it.
  bool Run(const std::vector<std::string>& args, TRedisValue& out, std::string& err) {
    // The master moved (a Sentinel's failover): the next call goes to the new one.
    if (c_ != nullptr && address_() != dialled_) Drop();
    if (c_ == nullptr && !Dial(err)) return false;
    if (RedisCommandOn(c_, args, out, err)) return true;
    if (c_->err != 0) Drop();  // the link broke; an error reply leaves it usable
    return false;
  }

 private:
  bool Dial(std::string& err) {
    dialled_ = address_();
    c_ = Connect(dialled_, password_, limit_, err);
    return c_ != nullptr;
  }
  void Drop() {
    if (c_ != nullptr) redisFree(c_);
    c_ = nullptr;
  }

  Address address_;
  std::string password_;
  std::chrono::milliseconds limit_;
  std::string dialled_;
  redisContext* c_ = nullptr;
};

namespace {

std::chrono::milliseconds CallLimit(std::chrono::milliseconds lease) {
  return std::clamp(lease / 4, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
}

}  // namespace

TSite::TSite(TSiteSettings s, Address address)
    : settings_(std::move(s)),
      address_(address ? std::move(address) : Address([a = settings_.redis_address] { return a; })),
      token_(NewToken()),
      worker_link_(
          std::make_unique<Link>(address_, settings_.password, CallLimit(settings_.lease))),
      writer_link_(
          std::make_unique<Link>(address_, settings_.password, CallLimit(settings_.lease))) {}

TSite::~TSite() {
  Stop();
}

std::string TSite::Key(const std::string& site, const std::string& kind, int64_t id) {
  return fmt::format("vantad:site:{}:{}:{}", site, kind, id);
}

void TSite::Start(std::function<void(int64_t)> refreshed) {
  refreshed_ = std::move(refreshed);
  worker_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "site-worker");
    Run();
  });
  subscriber_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "site-subscribe");
    Subscribe();
  });
}

void TSite::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  sub_stop_ = true;
  if (worker_.joinable()) worker_.join();
  if (subscriber_.joinable()) subscriber_.join();
}

void TSite::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TSite::Run() {
  const auto tick = std::min<std::chrono::milliseconds>(settings_.lease / 3, kPresencePeriod);
  auto next_tick = Clock::now();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait_until(lk, next_tick, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (task) task();
    if (Clock::now() >= next_tick) {
      Tick();
      next_tick = Clock::now() + tick;
    }
  }
}

void TSite::NoteResult(bool ok, const std::string& err) {
  std::lock_guard<std::mutex> g(mu_);
  if (ok) {
    if (apart_) vlog::Logf("site {}: Redis answers again", settings_.site_id);
    apart_ = false;
    reason_.clear();
    return;
  }
  if (!apart_)
    vlog::Logf("site {}: Redis does not answer ({}); refreshing alone", settings_.site_id,
               vlog::Outside(err));
  apart_ = true;
  reason_ = err;
  apart_until_ = Clock::now() + kApartPause;
}

bool TSite::Apart() const {
  std::lock_guard<std::mutex> g(mu_);
  return apart_ && Clock::now() < apart_until_;
}

void TSite::Tick() {
  // Apart from Redis, the worker leaves it alone until the next try, so that claims are
  // answered at once; the leases lapse on their own meanwhile.
  if (Apart()) return;
  // The leases of the refreshes still running, renewed in one call.
  std::vector<std::string> args = {"EVAL", kRenewScript, "0", token_,
                                   std::to_string(settings_.lease.count())};
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [id, forced] : running_)
      if (!forced) args.push_back(Key(settings_.site_id, "lease", id));
    args[2] = std::to_string(args.size() - 5);
  }
  // The key names go before the arguments.
  std::rotate(args.begin() + 3, args.begin() + 5, args.end());
  TRedisValue v;
  std::string err;
  if (args.size() > 5) NoteResult(worker_link_->Run(args, v, err), err);

  if (Clock::now() < next_presence_) return;
  next_presence_ = Clock::now() + kPresencePeriod;
  const int64_t now = WallMs();
  const std::string prefix = fmt::format("vantad:site:{}:agent:", settings_.site_id);
  const std::string info = fmt::format("{}\t{}\t{}\t{}\t{}", token_, Sanitized(settings_.agent),
                                       refreshes_.load(), leases_lost_.load(), now);
  const bool ok = worker_link_->Run(
      {"EVAL", kPresenceScript, "2", fmt::format("vantad:site:{}:agents", settings_.site_id),
       prefix + token_, token_, info, std::to_string(now), std::to_string(kPresenceTtl.count()),
       prefix},
      v, err);
  NoteResult(ok, err);
  if (!ok) return;
  std::vector<TSitePeer> peers;
  for (const TRedisValue& e : v.elements) {
    std::vector<std::string> f;
    size_t from = 0;
    for (;;) {
      const size_t tab = e.str.find('\t', from);
      f.push_back(e.str.substr(from, tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (f.size() < 5) continue;
    TSitePeer p;
    p.token = f[0];
    p.agent = f[1];
    try {
      p.refreshes = std::stoull(f[2]);
      p.leases_lost = std::stoull(f[3]);
      p.seen_ms = std::stoll(f[4]);
    } catch (const std::exception&) {
      continue;
    }
    peers.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> g(mu_);
  peers_ = std::move(peers);
}

void TSite::ClaimRefresh(int64_t id, int64_t now_ms, int64_t local_age_ms,
                         std::function<void(ClaimResult)> done) {
  Post([this, id, now_ms, local_age_ms, done = std::move(done)] {
    ClaimResult r;
    if (Apart()) {
      Count("apart");
      done(r);
      return;
    }
    TRedisValue v;
    std::string err;
    const bool ok =
        worker_link_->Run({"EVAL", kClaimScript, "3", Key(settings_.site_id, "lease", id),
                           Key(settings_.site_id, "meta", id), RecordKey(id), token_,
                           std::to_string(now_ms), std::to_string(settings_.refresh_age_ms),
                           std::to_string(settings_.lease.count()), std::to_string(local_age_ms)},
                          v, err);
    NoteResult(ok, err);
    if (!ok || v.elements.size() < 2) {
      Count("apart");
      done(r);
      return;
    }
    const std::string& kind = v.elements[0].str;
    r.hold_ms = v.elements[1].integer;
    if (v.elements.size() > 2 && v.elements[2].kind == TRedisValue::Kind::kString)
      r.record = v.elements[2].str;
    if (kind == "won") {
      r.kind = Claim::kWon;
      std::lock_guard<std::mutex> g(mu_);
      running_[id] = false;
    } else if (kind == "busy") {
      r.kind = Claim::kBusy;
    } else if (kind == "held") {
      r.kind = Claim::kHeld;
    } else {
      r.kind = Claim::kFresh;
    }
    Count(kind.c_str());
    done(std::move(r));
  });
}

void TSite::Forced(int64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  running_[id] = true;
}

namespace {

const char* Mode(const std::map<int64_t, bool>& running, int64_t id) {
  const auto it = running.find(id);
  return it == running.end() ? "plain" : it->second ? "force" : "lease";
}

}  // namespace

TSite::Wrote TSite::Write(int64_t id, const std::string& json, int64_t age_ms, bool web_reached) {
  std::string mode;
  {
    std::lock_guard<std::mutex> g(mu_);
    mode = Mode(running_, id);
  }
  if (Apart()) return Wrote::kFailed;  // written again by the store's writer once Redis is back
  TRedisValue v;
  std::string err;
  std::lock_guard<std::mutex> g(writer_mu_);
  const bool ok = writer_link_->Run(
      {"EVAL", kWriteScript, "3", Key(settings_.site_id, "lease", id),
       Key(settings_.site_id, "meta", id), RecordKey(id), token_, mode, std::to_string(age_ms),
       json, web_reached ? "1" : "0", "0", "0", "0", "0",
       fmt::format("vantad:site:{}:refreshed", settings_.site_id), std::to_string(id)},
      v, err);
  if (!ok) return Wrote::kFailed;
  if (v.str == "ok" || v.str == "lost")
    return Acked(*writer_link_, err) ? Wrote::kWritten : Wrote::kFailed;
  // The site holds a newer record than this agent's: the table takes it, as on a peer's
  // message (after a time apart from Redis, say).
  if (refreshed_) refreshed_(id);
  return Wrote::kStale;
}

void TSite::Finish(int64_t id, bool failed, int64_t now_ms, RecordNow record,
                   std::function<void(Wrote)> done) {
  Post([this, id, failed, now_ms, record = std::move(record), done = std::move(done)] {
    std::string mode;
    {
      std::lock_guard<std::mutex> g(mu_);
      mode = Mode(running_, id);
      running_.erase(id);
    }
    if (Apart()) {
      done(Wrote::kFailed);
      return;
    }
    std::string json;
    int64_t age_ms = 0;
    bool web = false;
    if (!record(json, age_ms, web)) {
      done(Wrote::kStale);
      return;
    }
    TRedisValue v;
    std::string err;
    const bool ok = worker_link_->Run(
        {"EVAL", kWriteScript, "3", Key(settings_.site_id, "lease", id),
         Key(settings_.site_id, "meta", id), RecordKey(id), token_, mode, std::to_string(age_ms),
         json, web ? "1" : "0", "1", failed ? "1" : "0", std::to_string(now_ms),
         std::to_string(settings_.retry_max_ms),
         fmt::format("vantad:site:{}:refreshed", settings_.site_id), std::to_string(id)},
        v, err);
    NoteResult(ok, err);
    if (!ok) {
      done(Wrote::kFailed);
      return;
    }
    if (mode != "plain") ++refreshes_;
    // Not held by a replica: the store's own writer writes the record again (its save is
    // marked then), as any write Redis did not acknowledge.
    if ((v.str == "ok" || v.str == "lost") && !Acked(*worker_link_, err)) {
      done(Wrote::kFailed);
      return;
    }
    if (v.str == "lost" || v.str == "lost_stale") {
      ++leases_lost_;
      Count("lost");
    }
    done(v.str == "ok" || v.str == "lost" ? Wrote::kWritten : Wrote::kStale);
  });
}

bool TSite::Acked(Link& link, std::string& err) {
  if (settings_.ack_replicas <= 0) return true;
  TRedisValue v;
  if (!link.Run({"WAIT", std::to_string(settings_.ack_replicas), "1000"}, v, err)) return false;
  return v.integer >= settings_.ack_replicas;
}

void TSite::Read(int64_t id, std::function<void(bool, std::string)> done) {
  Post([this, id, done = std::move(done)] {
    if (Apart()) {
      done(false, {});
      return;
    }
    TRedisValue v;
    std::string err;
    const bool ok = worker_link_->Run({"GET", RecordKey(id)}, v, err);
    NoteResult(ok, err);
    if (!ok || v.kind != TRedisValue::Kind::kString) {
      done(false, {});
      return;
    }
    done(true, std::move(v.str));
  });
}

void TSite::CountReload() {
  ++reloads_;
  vmetrics::Count("vantad_site_reloads_total",
                  "Records taken from the site's shared copy (a peer's refresh).");
}

TSiteState TSite::State() const {
  TSiteState st;
  st.on = !settings_.site_id.empty();
  st.site_id = settings_.site_id;
  st.token = token_;
  st.agent = settings_.agent;
  st.redis = address_();
  st.refreshes = refreshes_;
  st.leases_lost = leases_lost_;
  st.reloads = reloads_;
  std::lock_guard<std::mutex> g(mu_);
  st.apart = apart_;
  st.reason = reason_;
  st.peers = peers_;
  return st;
}

void TSite::Subscribe() {
  const std::string channel = fmt::format("vantad:site:{}:refreshed", settings_.site_id);
  const auto limit = CallLimit(settings_.lease);
  while (!sub_stop_) {
    const std::string at = address_();
    std::string err;
    redisContext* c = Connect(at, settings_.password, limit, err);
    bool subscribed = false;
    if (c != nullptr) {
      auto* r =
          static_cast<redisReply*>(redisCommand(c, "SUBSCRIBE %b", channel.data(), channel.size()));
      subscribed = r != nullptr && r->type == REDIS_REPLY_ARRAY;
      if (r != nullptr) freeReplyObject(r);
    }
    auto last_read = Clock::now();
    auto next_ping = Clock::now() + kSubscriberPing;
    while (subscribed && !sub_stop_) {
      void* reply = nullptr;
      if (redisGetReplyFromReader(c, &reply) != REDIS_OK) break;
      if (reply != nullptr) {
        auto* r = static_cast<redisReply*>(reply);
        if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
            r->element[0]->type == REDIS_REPLY_STRING &&
            std::string_view(r->element[0]->str, r->element[0]->len) == "message" &&
            r->element[2]->type == REDIS_REPLY_STRING) {
          try {
            const int64_t id = std::stoll(std::string(r->element[2]->str, r->element[2]->len));
            if (refreshed_) refreshed_(id);
          } catch (const std::exception&) {
          }
        }
        freeReplyObject(r);
        continue;
      }
      if (Clock::now() >= next_ping) {
        // A link that went away without a word shows as silence: pings keep answers coming.
        redisAppendCommand(c, "PING");
        int done = 0;
        while (!done)
          if (redisBufferWrite(c, &done) != REDIS_OK) break;
        next_ping = Clock::now() + kSubscriberPing;
      }
      if (Clock::now() - last_read > 3 * kSubscriberPing || address_() != at) break;
      pollfd p{c->fd, POLLIN, 0};
      const int n = poll(&p, 1, 250);
      if (n > 0) {
        if (redisBufferRead(c) != REDIS_OK) break;
        last_read = Clock::now();
      }
    }
    if (c != nullptr) redisFree(c);
    // Messages published while the subscriber was away are not lost work: each due copy reads
    // the shared record before it refreshes.
    for (int i = 0; i < 4 && !sub_stop_; ++i) std::this_thread::sleep_for(250ms);
  }
}
