// The clients' routes of the operator listener and the facts of the status page's header. The
// list walks the connection table once under its lock, taking only the few fields a line
// needs, so a page of 500 out of a hundred thousand clients copies 500 small lines, not the
// table.
#include "vantad/ops/operator_clients.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "qorlibs/strings.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vtime.h"
#include "vantad/http/query.h"
#include "vantad/vanta.h"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;

// Set while the program's globals are initialised, so uptime counts from about the start of the
// process; the steady clock keeps it unmoved by changes of the system time.
const auto kStarted = std::chrono::steady_clock::now();
constexpr size_t kDefaultLimit = 500;
constexpr size_t kMaxLimit = 5000;

bool Cloud(const std::string& type) {
  return type == "nuvem1" || type == "nuvem2";
}

// How a server is reached; null while it has not been tested since the last reset.
json::value Via(int64_t contest, bool relay, bool vpn, bool cloud) {
  // An untested server is null before anything else is looked at. The cloud flag then wins over
  // the other two, and the VPN flag over the relay one.
  if (contest == kContestNotTested) return nullptr;
  if (cloud) return "cloud";
  return vpn ? "vpn" : relay ? "relay" : "direct";
}

// What a client's refresh is doing, as the summary counts and the list filters: several may
// hold at once (a client backing off has no configuration yet, or had it refused). Bits of a
// mask, in the order of kStates.
enum : uint32_t {
  kFresh = 1u << 0,          // configuration younger than refresh_age_ms, web server reached
  kRefreshing = 1u << 1,     // a refresh queued or running
  kBackingOff = 1u << 2,     // the last refresh failed: none before its next try
  kConfigRefused = 1u << 3,  // the service answered the last refresh but refused the client
  kNoConfig = 1u << 4,       // no configuration accepted yet
  // How the web server is reached (one of them, or none while not tested).
  kDirect = 1u << 5,
  kVpn = 1u << 6,
  kRelay = 1u << 7,
  kCloud = 1u << 8,
  kNotReached = 1u << 9,
  kNotTested = 1u << 10,
};
constexpr const char* kStates[] = {"fresh",     "refreshing",  "backing_off", "config_refused",
                                   "no_config", "direct",      "vpn",         "relay",
                                   "cloud",     "not_reached", "not_tested"};

// What the states are judged against, read once per request.
struct TNow {
  int64_t wall_ns = 0, steady_ns = 0;
  int64_t refresh_age_ms = 0, retry_max_ms = 0;
  std::unordered_set<int64_t> refused;
};

TNow NowOf(TVantad& agent) {
  TNow n;
  const vclock::Clock& clock = agent.VantaConnections.Clock();
  n.wall_ns = clock.WallUnixNano();
  n.steady_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Steady().time_since_epoch())
          .count();
  const TDetectSettings& s = agent.VantaConnections.DetectSettings();
  n.refresh_age_ms = s.refresh_age.count();
  n.retry_max_ms = s.refresh_retry_max.count();
  // The accounts' lock is never taken under the table's: their part is copied first.
  n.refused = agent.VantaConnections.Accounts().RefusedClients();
  return n;
}

// The client's states; `next_try_ns` (wall clock) is set while it backs off.
uint32_t StatesOf(const VantaConnectionInfoType& r, const TClientIndex::Slot* slot, const TNow& now,
                  int64_t* next_try_ns) {
  const VantaClientCfgInUseType& u = r.CfgInUse;
  uint32_t m = 0;
  if (slot != nullptr && (slot->flags & TClientIndex::kRefreshing)) m |= kRefreshing;
  if (slot != nullptr && slot->HeldBack(now.steady_ns, now.retry_max_ms)) {
    m |= kBackingOff;
    if (next_try_ns != nullptr) *next_try_ns = now.wall_ns + (slot->retry_at_ns - now.steady_ns);
  }
  if (now.refused.count(r.Cliente->Id) != 0) m |= kConfigRefused;
  if (r.AgeOfData.IsZero()) m |= kNoConfig;
  const bool reached = u.Webserver_contest == kContestReached;
  if (!r.AgeOfData.IsZero() && reached && !(m & (kRefreshing | kBackingOff)) &&
      !TConnectionLookup::AgeDue(r.AgeOfData.UnixNano(), now.wall_ns, now.refresh_age_ms))
    m |= kFresh;
  if (u.Webserver_contest == kContestNotTested)
    m |= kNotTested;
  else if (!reached)
    m |= kNotReached;
  else if (Cloud(r.Cliente->Server_type))
    m |= kCloud;
  else if (u.Webserver_via_vpn)
    m |= kVpn;
  else if (u.Webserver_via_proxy)
    m |= kRelay;
  else
    m |= kDirect;
  return m;
}

// The agent's local time, with its offset, as every time the page shows.
std::string LocalTime(int64_t unix_ns) {
  std::string s;
  qor::AppendRFC3339Nano(
      s, qor::TTime::FromUnixNano(unix_ns, qor::LocalOffsetAt(unix_ns / 1000000000)));
  return s;
}

// The few fields of one line of the list.
struct TLine {
  int64_t id = 0;
  std::string nome, type;
  int64_t age_of_data_sec = 0;
  bool fetched = false;
  std::string web, video;
  json::value web_via, video_via;
  uint32_t states = 0;
  int64_t next_try_ns = 0;  // 0: not backing off
};

TLine LineOf(const VantaConnectionInfoType& r) {
  const VantaClientCfgInUseType& u = r.CfgInUse;
  TLine l;
  l.id = r.Cliente->Id;
  // The name in the client's own entry wins over the one in the configuration in use. Matches
  // chooses in the same way, so the filter works on the name the list shows.
  l.nome = r.Cliente->Nome.empty() ? u.Nome : r.Cliente->Nome;
  l.type = r.Cliente->Server_type;
  l.fetched = !r.AgeOfData.IsZero();
  l.age_of_data_sec = r.AgeOfData.unix_sec;
  l.web = u.WebserverUrl.empty() ? u.Webserver_Ip : u.WebserverUrl;
  l.web_via = Via(u.Webserver_contest, u.Webserver_via_proxy, u.Webserver_via_vpn, Cloud(l.type));
  l.video = u.Pelto_ip;
  l.video_via = Via(u.Pelto_contest, u.Pelto_via_proxy, u.Pelto_via_vpn, false);
  return l;
}

bool Matches(const VantaConnectionInfoType& r, const std::string& q_lower) {
  if (q_lower.empty()) return true;
  if (std::to_string(r.Cliente->Id).find(q_lower) != std::string::npos) return true;
  const std::string& nome = r.Cliente->Nome.empty() ? r.CfgInUse.Nome : r.Cliente->Nome;
  return u_strings::ToLower(nome).find(q_lower) != std::string::npos;
}

json::object Server(const std::string& address, const json::value& via) {
  json::object o;
  o["address"] = address;
  o["via"] = via;
  return o;
}

void Json(vhttp::Response& res, http::status status, std::string body) {
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
}

void List(TVantad& agent, const vhttp::Request& req, vhttp::Response& res) {
  const std::string_view target(req.target().data(), req.target().size());
  const size_t offset = vhttp::QueryCount(target, "offset", 0, SIZE_MAX);
  const size_t limit = vhttp::QueryCount(target, "limit", kDefaultLimit, kMaxLimit);
  const std::string q = u_strings::ToLower(vhttp::QueryParam(target, "q").value_or(""));
  // ?state= keeps the clients in that state (one of kStates), as the summary counts them.
  uint32_t want = 0;
  if (const auto state = vhttp::QueryParam(target, "state"); state && !state->empty()) {
    for (size_t i = 0; i < std::size(kStates); ++i)
      if (*state == kStates[i]) want = 1u << i;
    if (want == 0) {
      Json(res, http::status::bad_request, "{\"error\":\"unknown state\"}\n");
      return;
    }
  }
  const TNow now = NowOf(agent);
  std::vector<TLine> lines;
  size_t matched = 0;
  agent.VantaConnections.VisitWithSlot(
      [&](const VantaConnectionInfoType& r, const TClientIndex::Slot* slot) {
        if (!Matches(r, q)) return;
        int64_t next_try_ns = 0;
        const uint32_t states = StatesOf(r, slot, now, &next_try_ns);
        if (want != 0 && !(states & want)) return;
        if (matched >= offset && lines.size() < limit) {
          lines.push_back(LineOf(r));
          lines.back().states = states;
          lines.back().next_try_ns = next_try_ns;
        }
        ++matched;
      });
  // The accounts have a lock of their own: asked once the table's is let go.
  const int64_t now_s = qor::TTime::Now().unix_sec;
  json::array out;
  out.reserve(lines.size());
  for (const TLine& l : lines) {
    json::object o;
    o["clienteid"] = l.id;
    o["nome"] = l.nome;
    o["servertype"] = l.type;
    o["age_s"] = l.fetched ? json::value(now_s - l.age_of_data_sec) : json::value(nullptr);
    o["web"] = Server(l.web, l.web_via);
    o["video"] = Server(l.video, l.video_via);
    const char* refresh = agent.VantaConnections.Accounts().RefreshStateOf(l.id);
    o["refresh"] = refresh == nullptr ? json::value(nullptr) : json::value(refresh);
    json::array states;
    for (size_t i = 0; i < std::size(kStates); ++i)
      if (l.states & (1u << i)) states.emplace_back(kStates[i]);
    o["states"] = std::move(states);
    o["next_try"] =
        l.next_try_ns == 0 ? json::value(nullptr) : json::value(LocalTime(l.next_try_ns));
    out.emplace_back(std::move(o));
  }
  Json(res, http::status::ok, json::serialize(out) + "\n");
  res.set("X-Total-Count", std::to_string(matched));
}

void One(TVantad& agent, const vhttp::Request& req, vhttp::Response& res) {
  const std::string_view target(req.target().data(), req.target().size());
  std::string_view rest = target.substr(std::string_view("/clients/").size());
  // Drops a query, if there is one. What remains must be a number to its last character: "42?x=1"
  // gives 42, while "42/x" or an empty id is answered with 404.
  rest = rest.substr(0, rest.find('?'));
  int64_t id = 0;
  const auto r = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  const bool number = r.ec == std::errc() && r.ptr == rest.data() + rest.size();
  if (!number || agent.VantaConnections.Get_Connection_Index(id) < 0) {
    Json(res, http::status::not_found, "{\"error\":\"unknown client\"}\n");
    return;
  }
  // A client that is in the table but has no account yet still gets 200, with an account that
  // carries its id and is otherwise as constructed.
  raceacct::TAccount a;
  a.clienteid = id;
  if (auto found = agent.VantaConnections.Accounts().Get(id)) a = std::move(*found);
  Json(res, http::status::ok, raceacct::AccountJson(a) + "\n");
}

}  // namespace

void RegisterClientRoutes(vhttp::Router& router, TVantad& agent) {
  router.Add("/clients", http::verb::get,
             [&agent](const vhttp::Request& req, vhttp::Response& res) { List(agent, req, res); });
  // One cuts the id out after this prefix by its length, so the route and the text in One must
  // stay the same: substr throws on a target shorter than the prefix.
  router.AddPrefix(
      "/clients/", http::verb::get,
      [&agent](const vhttp::Request& req, vhttp::Response& res) { One(agent, req, res); });
}

json::object ClientSummary(TVantad& agent) {
  const TNow now = NowOf(agent);
  int64_t counts[std::size(kStates)] = {};
  int64_t total = 0, next_try_ns = 0;
  agent.VantaConnections.VisitWithSlot(
      [&](const VantaConnectionInfoType& r, const TClientIndex::Slot* slot) {
        ++total;
        int64_t next = 0;
        const uint32_t states = StatesOf(r, slot, now, &next);
        for (size_t i = 0; i < std::size(kStates); ++i) counts[i] += (states >> i) & 1u;
        if (next != 0 && (next_try_ns == 0 || next < next_try_ns)) next_try_ns = next;
      });
  json::object o;
  o["total"] = total;
  for (size_t i = 0; i < std::size(kStates); ++i) o[kStates[i]] = counts[i];
  // The soonest next try of the clients backing off.
  o["next_try"] = next_try_ns == 0 ? json::value(nullptr) : json::value(LocalTime(next_try_ns));
  return o;
}

json::object AgentFacts(TVantad& agent) {
  json::object o;
  const auto me = agent.License.Get();
  o["dev_id"] = me->DevId;
  o["id_show"] = me->IdShowStr;
  o["version"] = VANTAD_VERSION;
  o["uptime_s"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kStarted)
          .count();
  const std::string why = OperatorNotReady(agent);
  o["ready"] = why.empty();
  o["ready_reason"] = why;
  const int role = agent.Role();
  // The stores are opened when the server role starts; before that they are simply not used.
  // Once open, what a store shows is the result of its last operation (and, for SQLite, of a
  // check of the file), not what it was at start.
  const auto store = [&o, role](const char* name, const TStoreState& st, const char* down) {
    const std::string key = name;
    const char* state = role != TVantad::kRoleServer ? "not used"
                        : !st.on                     ? "off"
                        : !st.up                     ? down
                                                     : "on";
    o[key] = state;
    // Every state but "on" says why it is so.
    std::string reason;
    if (role == TVantad::kRoleClient)
      reason = "this agent is a client of the one serving on this machine, which keeps the records";
    else if (role != TVantad::kRoleServer)
      reason = "the role is not decided yet; the stores open with the server role";
    else if (!st.on)
      reason = "switched off at start" + (st.reason.empty() ? std::string() : ": " + st.reason) +
               "; tried again at the next start";
    else if (!st.up)
      reason = st.reason.empty() ? std::string("its last operation failed") : st.reason;
    o[key + "_reason"] = reason;
    if (st.last_op_ms == 0) {
      o[key + "_last_op"] = nullptr;
    } else {
      std::string at;
      qor::AppendRFC3339Nano(at,
                             qor::TTime::FromUnixNano(st.last_op_ms * 1000000,
                                                      qor::LocalOffsetAt(st.last_op_ms / 1000)));
      o[key + "_last_op"] = at;
    }
    o[key + "_marked"] = st.marked;
  };
  const TStoreState redis = agent.VantaConnections.store.RedisState();
  store("redis", redis, "not answering");
  // The server the records go to: with Sentinels, the master they named last (null before).
  if (role == TVantad::kRoleServer && redis.on && !redis.address.empty())
    o["redis_master"] = redis.address;
  else
    o["redis_master"] = nullptr;
  store("sqlite", agent.VantaConnections.store.SqliteState(), "not writable");
  o["site"] = nullptr;
  if (TSite* site = agent.VantaConnections.store.Site()) {
    // The site as its worker last saw it: the presence list is read there, never here.
    const TSiteState st = site->State();
    json::object so;
    so["id"] = st.site_id;
    so["agent"] = st.agent;
    so["token"] = st.token;
    so["redis"] = st.redis;
    so["apart"] = st.apart;
    so["apart_reason"] = st.reason;
    so["refreshes"] = st.refreshes;
    so["leases_lost"] = st.leases_lost;
    so["reloads"] = st.reloads;
    json::array peers;
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    for (const auto& p : st.peers) {
      json::object po;
      po["agent"] = p.agent;
      po["token"] = p.token;
      po["self"] = p.token == st.token;
      po["refreshes"] = p.refreshes;
      po["leases_lost"] = p.leases_lost;
      po["seen_s_ago"] = std::max<int64_t>(0, (now_ms - p.seen_ms) / 1000);
      peers.emplace_back(std::move(po));
    }
    so["peers"] = std::move(peers);
    o["site"] = std::move(so);
  }
  const auto last = agent.VantaConnections.Accounts().LastFetchError();
  if (last.at_ms == 0) {
    o["last_fetch_error"] = nullptr;
  } else {
    json::object e;
    std::string at;
    qor::AppendRFC3339Nano(
        at, qor::TTime::FromUnixNano(last.at_ms * 1000000, qor::LocalOffsetAt(last.at_ms / 1000)));
    e["at"] = at;
    e["clienteid"] = last.clienteid;
    e["error"] = last.text;
    o["last_fetch_error"] = std::move(e);
  }
  json::array warnings;
  for (const auto& w : agent.StartWarnings()) warnings.emplace_back(w);
  o["warnings"] = std::move(warnings);
  return o;
}
