// The operator's clients view of a running agent against a fake cloud configuration service
// and fake client servers on loopback addresses: the paged and filtered list, one client's
// account of its races and refresh, the unknown client, and the race metrics; the clients
// counted and filtered by the state of their refresh and how their web server is reached.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/e2e/harness.h"
#include "tests/support/https_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;
namespace json = boost::json;

// Echoes the request's clienteid header as the server's own id, so one fake server can stand for
// whichever client is asked about. A request without the header gets id 0. The delay goes into the
// reply, which lets a test decide which of several servers answers first.
HttpsReply Answer(const std::map<std::string, std::string>& headers,
                  std::chrono::milliseconds delay = 0ms) {
  VantaServerInfoType info;
  const auto it = headers.find("clienteid");
  info.Server_clienteid = it == headers.end() ? 0 : std::stoll(it->second);
  return HttpsReply{200, qjson::Marshal(info), {}, delay};
}

// The checks here are EXPECTs, so a bad status or an unparsable body marks the test failed but
// still returns, with a null value in the parse case. The raw reply is copied out before any
// check, so the caller has its headers even then.
json::value GetJson(uint16_t port, const std::string& target, e2e::HttpReply* raw = nullptr) {
  const auto r = Http(port, "GET", target);
  if (raw) *raw = r;
  EXPECT_EQ(r.status, 200) << target;
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

TEST(AgentClients, ListAccountsAndRaceMetrics) {
  // Client 201 has one address and one GID for both servers. Client 202 has a web address where
  // nothing listens, while its video address is the running site server under another GID. Client
  // 203 has another type and no address at all. The config handler keeps a reference to this map,
  // so it is declared before the servers and outlives them.
  const std::map<int64_t, std::string> configs = {
      {201, R"("server_type":"local","nome":"Direta","webserver_GID":"501",
              "webserverurl":"127.0.0.241:8443","pelto_GID":"501","pelto_ip":"127.0.0.241:8443")"},
      {202, R"("server_type":"local","nome":"Via relay","webserver_GID":"502",
              "webserverurl":"127.0.0.243:8443","pelto_GID":"503","pelto_ip":"127.0.0.241:8443")"},
      {203, R"("server_type":"outro","nome":"Outro tipo")"},
  };
  HttpsServer config("127.0.0.240", 8443), site("127.0.0.241", 8443), relay("127.0.0.242", 8443);
  config.UseCaSignedCertificate(true);
  config.SetHandler(
      [&configs](const std::string& target, const std::map<std::string, std::string>&) {
        // "clienteid=" is 10 characters long, so the substring starts at the id's first digit, and
        // stoll stops at whatever follows the number.
        const int64_t id = std::stoll(target.substr(target.find("clienteid=") + 10));
        const auto it = configs.find(id);
        if (it == configs.end()) return HttpsReply{404, "{}", {}, 0ms};
        // The stored fragment has no braces of its own; for 203 the body becomes
        // {"cliente":{"id":203,"server_type":"outro","nome":"Outro tipo"}}.
        return HttpsReply{
            200, R"({"cliente":{"id":)" + std::to_string(id) + "," + it->second + "}}", {}, 0ms};
      });
  site.SetHandler(
      [](const std::string&, const std::map<std::string, std::string>& h) { return Answer(h); });
  // Later than a direct answer, so that a client reached both ways is reached directly.
  relay.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
    return Answer(h, 300ms);
  });
  for (auto* s : {&config, &site, &relay}) ASSERT_TRUE(s->Start());

  Agent a;
  const uint16_t api = TestPort(85), op = TestPort(86);
  a.WriteFile("var/qort/.data/.license/licinfo.QOR", "[licinfo]\nid = 5000\nclienteid = 9\n");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
  // Nothing listens on the first endpoint, so a refresh has to fail there and go on to the second;
  // the account of client 202 is checked for exactly that one error.
  a.AddSetting("cloud_config_endpoints = https://127.0.0.244:8443, https://" + config.HostPort());
  a.AddSetting("cloud_config_timeout_ms = 3000");
  a.AddSetting("webserver_proxy_hosts = " + relay.HostPort());
  // No server runs on this relay address either, which leaves the configured address as the one
  // that can win the video race.
  a.AddSetting("pelto_proxy_hosts = 127.0.0.245:8443");
  ASSERT_TRUE(a.StartServing(api)) << a.Output();

  // The replies are ignored: asking for a client is what makes the agent take it up and refresh
  // it.
  for (const char* id : {"201", "202", "203"})
    Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", id}});

  // Every refresh over and both races of client 202 written.
  json::array list;
  // Up to 200 rounds with 100 ms pauses, so at least 20 s before giving up. Running out does not
  // fail here; the assertions below then report what was last read.
  for (int i = 0; i < 200; ++i) {
    list = GetJson(op, "/clients").as_array();
    // The size is tested first because an empty list would pass the loop over its clients.
    bool done = list.size() == 3;
    for (const auto& c : list) done = done && c.at("refresh") == "ok";
    const auto acc = GetJson(op, "/clients/202");
    done = done && acc.at("races").as_object().contains("video");
    if (done) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(list.size(), 3u) << a.Output();
  struct Want {
    int64_t id;
    const char* nome;
    const char* type;
    // A JSON value rather than a string, so that client 203 can expect null.
    json::value web_via;
  } const want[] = {{201, "Direta", "local", "direct"},
                    {202, "Via relay", "local", "relay"},
                    {203, "Outro tipo", "outro", nullptr}};
  // Rows are compared by position, so the ascending order of the ids is checked too.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].id);
    const auto& c = list[i].as_object();
    EXPECT_EQ(c.at("clienteid").as_int64(), want[i].id);
    EXPECT_EQ(c.at("nome").as_string(), want[i].nome);
    EXPECT_EQ(c.at("servertype").as_string(), want[i].type);
    EXPECT_EQ(c.at("web").at("via"), want[i].web_via)
        << json::serialize(GetJson(op, "/clients/" + std::to_string(want[i].id)));
    EXPECT_TRUE(c.at("age_s").is_int64());
    EXPECT_EQ(c.at("refresh"), "ok");
  }
  EXPECT_EQ(list[1].at("web").at("address"), json::value(relay.HostPort()));
  EXPECT_EQ(list[2].at("video").at("via"), nullptr);  // never tested

  // Paging and the filter; the total of the matches in a header.
  e2e::HttpReply raw;
  // Offset 1 skips client 201 and limit 1 stops before 203, while the header still counts all
  // three.
  auto page = GetJson(op, "/clients?offset=1&limit=1", &raw).as_array();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].at("clienteid"), 202);
  EXPECT_EQ(raw.headers["x-total-count"], "3");
  // The queries cover another letter case, a part shared by all three ids, a whole id, an encoded
  // space and no match, which must give an empty array with status 200.
  for (const auto& [q, ids] :
       std::vector<std::pair<std::string, std::vector<int64_t>>>{{"relay", {202}},
                                                                 {"DIRETA", {201}},
                                                                 {"20", {201, 202, 203}},
                                                                 {"203", {203}},
                                                                 {"Via%20r", {202}},
                                                                 {"nobody", {}}}) {
    SCOPED_TRACE(q);
    std::vector<int64_t> got;
    // Kept in a named value because the loop refers into it; a temporary would be gone before the
    // first pass.
    const json::value found = GetJson(op, "/clients?q=" + q);
    for (const auto& c : found.as_array()) got.push_back(c.at("clienteid").as_int64());
    EXPECT_EQ(got, ids);
  }

  // One client's account: the refresh with the endpoint that failed, the web race won by the
  // relay after the configured address refused, the video race.
  const auto acc = GetJson(op, "/clients/202").as_object();
  EXPECT_EQ(acc.at("clienteid"), 202);
  // This and the later references point into acc, which is a copy that lives to the end of the
  // test.
  const auto& refresh = acc.at("refresh").as_object();
  EXPECT_EQ(refresh.at("accepted"), true);
  EXPECT_EQ(refresh.at("endpoint"), json::value("https://" + config.HostPort()));
  ASSERT_EQ(refresh.at("errors").as_array().size(), 1u);
  EXPECT_NE(refresh.at("errors").at(0).as_string().find("127.0.0.244"), std::string::npos);
  const auto& web = acc.at("races").at("web").as_object();
  EXPECT_EQ(web.at("winner").at("kind"), "relay");
  EXPECT_EQ(web.at("why"), "first_pass");
  // Searches all candidates, so their order in the account does not matter.
  bool refused = false;
  for (const auto& c : web.at("candidates").as_array())
    refused = refused || (c.at("kind") == "configured" && c.at("result") == "refused");
  EXPECT_TRUE(refused) << json::serialize(web);
  EXPECT_EQ(acc.at("races").at("video").at("winner").at("kind"), "configured");
  EXPECT_FALSE(acc.at("races").as_object().contains("cloud"));
  const auto other = GetJson(op, "/clients/203").as_object();
  EXPECT_TRUE(other.at("races").as_object().empty());

  // 999 is well formed but was never asked for; 201x begins with a known id, so the whole segment
  // has to be the number.
  for (const char* target : {"/clients/999", "/clients/abc", "/clients/201x"})
    EXPECT_EQ(Http(op, "GET", target).status, 404) << target;
  EXPECT_EQ(Http(op, "POST", "/clients/201").status, 405);

  const std::string metrics = Http(op, "GET", "/metrics").body;
  // Client 202 gives the relay win and 201 the configured one; 203 adds nothing. The +Inf bucket
  // counts every probe whatever its duration, so the relay's late answer for 201 counts although
  // it lost. These totals hold only while each client has raced once.
  for (const char* line : {"vantad_race_winner_total{server=\"web\",kind=\"relay\"} 1",
                           "vantad_race_winner_total{server=\"web\",kind=\"configured\"} 1",
                           "vantad_probe_duration_seconds_bucket{server=\"web\",kind=\"relay\","
                           "le=\"+Inf\"} 2",  // clients 201 and 202
                           "# TYPE vantad_probe_duration_seconds histogram"})
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
}

// What the summary counts is what ?state= lists: a fresh direct client, a fresh one via a
// relay, one whose configuration the service refuses (and so backs off, with no configuration
// yet), one still being refreshed; every store state with its reason.
TEST(AgentClients, StatesCountedAndFiltered) {
  const std::map<int64_t, std::string> configs = {
      {301, R"("server_type":"local","nome":"Direta","webserver_GID":"501",
              "webserverurl":"127.0.0.231:8443")"},
      {302, R"("server_type":"local","nome":"Via relay","webserver_GID":"502",
              "webserverurl":"127.0.0.233:8443")"},
      {306, R"("server_type":"local","nome":"Lenta","webserverurl":"127.0.0.231:8443")"},
  };
  HttpsServer config("127.0.0.230", 8443), site("127.0.0.231", 8443), relay("127.0.0.232", 8443);
  config.UseCaSignedCertificate(true);
  config.SetHandler(
      [&configs](const std::string& target, const std::map<std::string, std::string>&) {
        const int64_t id = std::stoll(target.substr(target.find("clienteid=") + 10));
        const auto it = configs.find(id);
        if (it == configs.end()) return HttpsReply{404, "{}", {}, 0ms};  // refused
        return HttpsReply{200,
                          R"({"cliente":{"id":)" + std::to_string(id) + "," + it->second + "}}",
                          {},
                          id == 306 ? 2500ms : 0ms};  // 306: still being fetched for a while
      });
  site.SetHandler(
      [](const std::string&, const std::map<std::string, std::string>& h) { return Answer(h); });
  relay.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
    return Answer(h, 100ms);
  });
  for (auto* s : {&config, &site, &relay}) ASSERT_TRUE(s->Start());

  Agent a;
  const uint16_t api = TestPort(87), op = TestPort(88);
  a.WriteFile("var/qort/.data/.license/licinfo.QOR", "[licinfo]\nid = 5000\nclienteid = 9\n");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://" + config.HostPort());
  a.AddSetting("cloud_config_timeout_ms = 4000");
  a.AddSetting("webserver_proxy_hosts = " + relay.HostPort());
  a.AddSetting("pelto_proxy_hosts = 127.0.0.235:8443");
  ASSERT_TRUE(a.StartServing(api)) << a.Output();

  const auto ids = [&](const std::string& state) {
    std::vector<int64_t> got;
    const json::value list = GetJson(op, "/clients?state=" + state);
    for (const auto& c : list.as_array()) got.push_back(c.at("clienteid").as_int64());
    return got;
  };
  for (const char* id : {"301", "302", "304", "306"})
    Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", id}});
  // 306's configuration takes 2.5 s to come: refreshing meanwhile, when the others are done.
  std::vector<int64_t> refreshing;
  for (int i = 0; i < 40 && refreshing != std::vector<int64_t>{306}; ++i) {
    std::this_thread::sleep_for(50ms);
    refreshing = ids("refreshing");
  }
  EXPECT_EQ(refreshing, std::vector<int64_t>{306});

  // 304 is refused at every refresh; asked again and again, it fails at 0, 1 and 3 s and is
  // held back in between, from 3 s on for 4 s: long enough for the checks below. The others
  // settle.
  bool settled = false;
  json::object sum;
  const auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 300 && !settled; ++i) {
    Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "304"}});
    sum = GetJson(op, "/status.json").at("summary").as_object();
    settled = std::chrono::steady_clock::now() - since > 3500ms && sum.at("fresh") == 3 &&
              sum.at("backing_off") == 1;
    if (!settled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(settled) << json::serialize(sum) << "\n" << a.Output();
  EXPECT_EQ(sum.at("total"), 4);
  EXPECT_EQ(sum.at("config_refused"), 1);
  EXPECT_EQ(sum.at("no_config"), 1);
  EXPECT_EQ(sum.at("refreshing"), 0);
  EXPECT_EQ(sum.at("relay"), 1);
  EXPECT_EQ(sum.at("direct"), 2);
  EXPECT_EQ(sum.at("not_tested"), 1);  // the refused one: never tested, but counted apart
  EXPECT_TRUE(sum.at("next_try").is_string());

  const std::vector<std::pair<std::string, std::vector<int64_t>>> filters = {
      {"fresh", {301, 302, 306}}, {"direct", {301, 306}},
      {"relay", {302}},           {"config_refused", {304}},
      {"no_config", {304}},       {"backing_off", {304}},
      {"refreshing", {}},         {"vpn", {}},
      {"not_reached", {}}};
  for (const auto& [state, want] : filters) {
    SCOPED_TRACE(state);
    EXPECT_EQ(ids(state), want);
    EXPECT_EQ(static_cast<int64_t>(want.size()), sum.at(state).as_int64());
  }
  // The line says its states, and for one backing off when it is tried again.
  const auto refused = GetJson(op, "/clients?q=304").as_array();
  ASSERT_EQ(refused.size(), 1u);
  const auto& states = refused[0].at("states").as_array();
  for (const char* s : {"backing_off", "config_refused", "no_config", "not_tested"})
    EXPECT_NE(std::find(states.begin(), states.end(), json::value(s)), states.end()) << s;
  EXPECT_TRUE(refused[0].at("next_try").is_string());
  EXPECT_EQ(GetJson(op, "/clients?q=301").as_array()[0].at("next_try"), nullptr);
  // Filters combine with the text filter; an unknown state is an error, not an empty list.
  EXPECT_EQ(GetJson(op, "/clients?state=fresh&q=relay").as_array().size(), 1u);
  EXPECT_EQ(Http(op, "GET", "/clients?state=bogus").status, 400);

  // Each store's state comes with its reason unless it is on; the scans' state and the
  // agent's clock are there for the page.
  const auto st = GetJson(op, "/status.json").as_object();
  const auto& facts = st.at("agent").as_object();
  for (const char* store : {"redis", "sqlite"}) {
    SCOPED_TRACE(store);
    if (facts.at(store) != "on") {
      EXPECT_NE(facts.at(std::string(store) + "_reason"), "");
    }
  }
  EXPECT_TRUE(st.at("scans").at("arp_running").is_bool());
  EXPECT_TRUE(st.at("now").is_string());
}

}  // namespace
