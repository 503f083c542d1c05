// What an operator's Prometheus and Grafana read of a running agent: every series whose labels
// are known in advance on /metrics from the start, at zero; host series only for the relay and
// cloud hosts of the settings, whatever address a client's configuration names; the stores'
// states; and the shipped Grafana dashboard and alert rules checked by promtool (Debian's
// prometheus package) against the names the agent really serves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/https_server.h"
#include "tests/support/redis_server.h"

namespace {

using e2e::Agent;
using e2e::Http;
using e2e::TestPort;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;
namespace json = boost::json;

const std::string kSource = VANTAD_SOURCE_DIR;

struct Command {
  int status = -1;
  std::string output;  // standard output and error
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A shell command bounded by timeout(1).
Command RunShell(const std::string& command, int timeout_s = 60) {
  Command r;
  FILE* p = popen(
      ("timeout " + std::to_string(timeout_s) + " sh -c " + Quote(command) + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  const int st = pclose(p);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

// promtool is installed by the project's scripts; a machine without it skips, CI never does.
bool HavePromtool() {
  if (RunShell("command -v promtool").status == 0) return true;
  const char* ci = getenv("CI");
  EXPECT_FALSE(ci != nullptr && std::string(ci) == "true")
      << "promtool is missing (Debian package prometheus)";
  return false;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The value of one series of the page, or -1 when it is not there.
double Value(const std::string& page, const std::string& series) {
  const size_t at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  const size_t v = at + series.size() + 2;
  return std::stod(page.substr(v, page.find('\n', v) - v));
}

// Every name a line of the page starts with (histograms' _bucket, _sum and _count included).
std::set<std::string> Names(const std::string& page) {
  std::set<std::string> names;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.insert(line.substr(0, line.find_first_of("{ ")));
  return names;
}

// The metric names an expression reads: the agent's own (label names never begin so) and up.
std::set<std::string> NamesIn(const std::string& expr) {
  std::set<std::string> out;
  static const std::regex name(R"(\b(vantad_[a-z0-9_]+|up)\b)");
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), name); it != std::sregex_iterator();
       ++it)
    out.insert((*it)[1]);
  return out;
}

// Every target expression of the dashboard and its template variables' queries.
std::vector<std::string> DashboardExpressions(const json::value& dash) {
  std::vector<std::string> exprs;
  for (const auto& p : dash.at("panels").as_array())
    if (const auto* targets = p.as_object().if_contains("targets"))
      for (const auto& t : targets->as_array()) exprs.emplace_back(t.at("expr").as_string());
  for (const auto& v : dash.at("templating").at("list").as_array())
    if (v.at("type") == "query") exprs.emplace_back(v.at("definition").as_string());
  return exprs;
}

// The expression as Grafana sends it: its variables given values of their kind.
std::string AsSent(std::string expr) {
  for (const auto& [var, value] :
       {std::pair{"$__rate_interval", "5m"}, std::pair{"$instance", ".*"}})
    for (size_t at; (at = expr.find(var)) != std::string::npos;)
      expr.replace(at, std::string(var).size(), value);
  return expr;
}

HttpsReply NamesTheClient(const std::map<std::string, std::string>& headers) {
  const auto it = headers.find("clienteid");
  return HttpsReply{
      200, "{\"_server_clienteid\":" + (it == headers.end() ? "0" : it->second) + "}", {}, 0ms};
}

TEST(AgentMonitoring, MetricsFromTheStartHostLabelsBoundedDashboardNamesServed) {
  // Client 301's own addresses refuse, one web relay answers and the other hangs; client 302
  // is unknown to the service. The first configuration endpoint refuses.
  HttpsServer config("127.0.0.60", 8443), relay("127.0.0.61", 8443), hung("127.0.0.62", 8443);
  config.UseCaSignedCertificate(true);
  config.SetHandler([](const std::string& target, const std::map<std::string, std::string>&) {
    if (target.find("clienteid=301") == std::string::npos) return HttpsReply{404, "{}", {}, 0ms};
    return HttpsReply{200,
                      R"({"cliente":{"id":301,"server_type":"local","webserver_GID":"801",
                          "webserverurl":"127.0.0.64:8443","pelto_GID":"802",
                          "pelto_ip":"127.0.0.64:8443"}})",
                      {},
                      0ms};
  });
  relay.SetHandler([](const std::string&, const std::map<std::string, std::string>& h) {
    return NamesTheClient(h);
  });
  hung.SetMode(testsupport::Mode::kHang);
  for (auto* s : {&config, &relay, &hung}) ASSERT_TRUE(s->Start());
  testsupport::RedisServer redis(16870);
  ASSERT_TRUE(redis.Start());

  const std::string cloud_host = "127.0.0.65:8443";
  const std::set<std::string> settings_hosts = {relay.HostPort(), hung.HostPort(), cloud_host};
  Agent a;
  const uint16_t api = TestPort(270), op = TestPort(271);
  // Not one of the cloud machines (the built-in identity is), so the video race tries relays.
  a.WriteFile("var/qort/.data/.license/licinfo.QOR", "[licinfo]\nid = 5000\nclienteid = 9\n");
  a.AddSetting("operator_address = 127.0.0.1:" + std::to_string(op));
  a.AddSetting("redis_address = " + redis.Address());
  a.AddSetting("tls_ca_file = " + HttpsServer::CaFile());
  a.AddSetting("cloud_config_endpoints = https://127.0.0.63:8443, https://" + config.HostPort());
  a.AddSetting("cloud_config_timeout_ms = 3000");
  a.AddSetting("webserver_proxy_hosts = " + relay.HostPort() + ", " + hung.HostPort());
  a.AddSetting("pelto_proxy_hosts = " + relay.HostPort());
  a.AddSetting("webserver_cloud_hosts = " + cloud_host);
  ASSERT_TRUE(a.StartServing(api)) << a.Output();

  // Before any client: every series known in advance, at zero.
  std::string page = Http(op, "GET", "/metrics").body;
  ASSERT_FALSE(page.empty());
  EXPECT_TRUE(
      std::regex_search(page, std::regex("\nvantad_build_info\\{version=\"[0-9.]+\"\\} 1\n")))
      << page;
  std::vector<std::string> zero = {
      "vantad_refreshes_total",
      "vantad_lookups_total",
      "vantad_refresh_duration_seconds_count",
      R"(vantad_refresh_duration_seconds_bucket{le="0.001"})",
      R"(vantad_probes_total{server="web",kind="relay",result="pass"})",
      R"(vantad_probes_total{server="video",kind="configured",result="queue_timeout"})",
      R"(vantad_probe_duration_seconds_bucket{server="web",kind="detected",le="0.001"})",
      R"(vantad_probe_duration_seconds_count{server="video",kind="vpn"})",
      R"(vantad_race_winner_total{server="web",kind="cloud"})",
      R"(vantad_store_operations_total{store="redis",op="save",result="error"})",
      R"(vantad_store_operations_total{store="sqlite",op="read",result="miss"})",
      R"(vantad_http_connections_closed_total{listener="api",reason="cap"})",
      R"(vantad_http_connections_closed_total{listener="operator",reason="idle_timeout"})",
      R"(vantad_device_events_dropped_total{reason="queue_full"})",
      "vantad_devices_evicted_total",
  };
  for (const char* reason : {"refused", "timeout", "queue_timeout", "tls", "error", "empty_reply",
                             "wrong_client", "no_configuration"})
    zero.push_back(std::string("vantad_config_fetch_failures_total{reason=\"") + reason + "\"}");
  for (const auto& host : settings_hosts) {
    for (const char* result : {"pass", "wrong_client", "http_status", "refused", "timeout",
                               "queue_timeout", "tls", "error"})
      zero.push_back("vantad_host_probes_total{host=\"" + host + "\",result=\"" + result + "\"}");
    zero.push_back("vantad_host_probe_duration_seconds_bucket{host=\"" + host + "\",le=\"0.001\"}");
    zero.push_back("vantad_host_probe_duration_seconds_count{host=\"" + host + "\"}");
  }
  for (const auto& s : zero) EXPECT_EQ(Value(page, s), 0) << s << "\n" << page;
  for (const char* s :
       {"vantad_arp_scan_duration_seconds_count", "vantad_icmp_sweep_duration_seconds_count",
        "vantad_onvif_pass_duration_seconds_count"})
    EXPECT_GE(Value(page, s), 0) << s;
  EXPECT_EQ(Value(page, "vantad_ready"), 1);
  EXPECT_EQ(Value(page, R"(vantad_store_up{store="redis"})"), 1);
  EXPECT_EQ(Value(page, R"(vantad_store_up{store="sqlite"})"), 1);
  // Prometheus's own linter takes the page as it is, at zero and once everything has counted.
  const bool promtool = HavePromtool();
  const auto lint = [&](const std::string& text) {
    if (!promtool) return;
    std::ofstream(a.Root() + "/metrics.txt") << text;
    const Command c = RunShell("promtool check metrics < " + a.Root() + "/metrics.txt");
    EXPECT_EQ(c.status, 0) << c.output;
  };
  lint(page);

  Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "301"}});
  Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "302"}});
  // The hung relay's probe ends at its 5 s limit, after the races were decided.
  const std::string hung_timeout =
      "vantad_host_probes_total{host=\"" + hung.HostPort() + "\",result=\"timeout\"}";
  for (int i = 0; i < 200 && Value(page, hung_timeout) < 1; ++i) {
    std::this_thread::sleep_for(100ms);
    page = Http(op, "GET", "/metrics").body;
  }
  EXPECT_EQ(Value(page, hung_timeout), 1) << a.Output();
  const std::string h = "{host=\"" + hung.HostPort() + "\"";
  EXPECT_EQ(Value(page, "vantad_host_probe_duration_seconds_bucket" + h + ",le=\"2.5\"}"), 0);
  EXPECT_EQ(Value(page, "vantad_host_probe_duration_seconds_bucket" + h + ",le=\"10\"}"), 1);
  // The relay passed for the web race, and for the video race twice: its probe after 250 ms
  // and the decision's second probe.
  const std::string r = "{host=\"" + relay.HostPort() + "\"";
  EXPECT_EQ(Value(page, "vantad_host_probes_total" + r + ",result=\"pass\"}"), 3);
  EXPECT_EQ(Value(page, "vantad_host_probe_duration_seconds_count" + r + "}"), 3);
  EXPECT_EQ(Value(page, "vantad_host_probes_total{host=\"" + cloud_host + "\",result=\"pass\"}"),
            0);
  EXPECT_GE(Value(page, R"(vantad_config_fetch_failures_total{reason="refused"})"), 2);
  EXPECT_GE(Value(page, R"(vantad_config_fetch_failures_total{reason="no_configuration"})"), 1);
  EXPECT_EQ(Value(page, R"(vantad_config_fetch_failures_total{reason="wrong_client"})"), 0);
  EXPECT_GE(Value(page, R"(vantad_probes_total{server="web",kind="configured",result="fail"})"), 1);
  // The client's own addresses are probed, and never become a label.
  EXPECT_EQ(page.find("127.0.0.64"), std::string::npos) << page;
  std::set<std::string> labelled;
  static const std::regex host_label("host=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), host_label);
       it != std::sregex_iterator(); ++it)
    labelled.insert((*it)[1]);
  EXPECT_EQ(labelled, settings_hosts);

  // A store that stops answering is down as soon as an operation finds it so.
  redis.Stop();
  Http(api, "GET", "/zebdevs/DevicesConInfo.QORT", {{"clienteid", "303"}});  // a first-sight read
  for (int i = 0; i < 100 && Value(page, R"(vantad_store_up{store="redis"})") != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    page = Http(op, "GET", "/metrics").body;
  }
  EXPECT_EQ(Value(page, R"(vantad_store_up{store="redis"})"), 0);
  EXPECT_EQ(Value(page, R"(vantad_store_up{store="sqlite"})"), 1);
  lint(page);

  // The dashboard and the alert rules read only what the page serves, and each expression of
  // the dashboard is one Prometheus takes (checked as a recording rule).
  const std::set<std::string> served = Names(page);
  boost::system::error_code ec;
  const json::value dash =
      json::parse(Slurp(kSource + "/packaging/vantad-grafana-dashboard.json"), ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::vector<std::string> exprs = DashboardExpressions(dash);
  ASSERT_GE(exprs.size(), 20u);
  std::set<std::string> named;
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  size_t recorded = 0;
  for (size_t i = 0; i < exprs.size(); ++i) {
    for (const auto& n : NamesIn(exprs[i])) named.insert(n);
    if (exprs[i].rfind("label_values(", 0) == 0) continue;  // Grafana's own query
    ++recorded;
    rules += "      - record: dashboard:expression_" + std::to_string(i) +
             "\n        expr: " + json::serialize(json::string(AsSent(exprs[i]))) + "\n";
  }
  for (const auto& n : NamesIn(Slurp(kSource + "/packaging/vantad-alerts.yml"))) named.insert(n);
  for (const char* must : {"vantad_ready", "vantad_store_up", "vantad_config_fetch_failures_total",
                           "vantad_host_probes_total", "vantad_host_probe_duration_seconds_bucket",
                           "vantad_build_info", "vantad_probe_duration_seconds_bucket"})
    EXPECT_EQ(named.count(must), 1u) << must << " is on no panel or rule";
  for (const auto& n : named)
    if (n != "up") {
      EXPECT_EQ(served.count(n), 1u) << n << " is not served by /metrics";
    }
  if (promtool) {
    std::ofstream(a.Root() + "/dashboard_rules.yml") << rules;
    const Command check = RunShell("promtool check rules " + a.Root() + "/dashboard_rules.yml");
    EXPECT_EQ(check.status, 0) << check.output << rules;
    EXPECT_NE(check.output.find("SUCCESS: " + std::to_string(recorded) + " rules found"),
              std::string::npos)
        << check.output;
  }
}

// The shipped rules load, and each alert has a synthetic series it fires on and a case where
// it stays silent (tests/monitoring/alerts_test.yml, run by promtool test rules).
TEST(Monitoring, AlertRulesCheckedAndEachFiresOnASyntheticSeries) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const std::string rules = kSource + "/packaging/vantad-alerts.yml";
  const std::string tests = kSource + "/tests/monitoring/alerts_test.yml";
  const Command check = RunShell("promtool check rules " + rules);
  EXPECT_EQ(check.status, 0) << check.output;
  const Command test = RunShell("promtool test rules " + tests);
  EXPECT_EQ(test.status, 0) << test.output;
  EXPECT_NE(test.output.find("SUCCESS"), std::string::npos) << test.output;

  const std::string text = Slurp(rules);
  std::set<std::string> alerts;
  static const std::regex alert(R"(\n\s+- alert: (\w+))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), alert);
       it != std::sregex_iterator(); ++it)
    alerts.insert((*it)[1]);
  EXPECT_EQ(alerts,
            (std::set<std::string>{"VantadDown", "VantadNotReady", "VantadStoreDown",
                                   "VantadConfigFetchFailures", "VantadProbeTimeoutsRising"}));
  // alertname: X followed by exp_alerts: [] is a silent case, by a list a firing one.
  std::map<std::string, std::pair<int, int>> cases;  // fired, silent
  const std::string cases_text = Slurp(tests);
  static const std::regex one_case(R"(alertname: (\w+)\n\s+exp_alerts:( \[\])?\n)");
  for (auto it = std::sregex_iterator(cases_text.begin(), cases_text.end(), one_case);
       it != std::sregex_iterator(); ++it)
    ((*it)[2].matched ? cases[(*it)[1]].second : cases[(*it)[1]].first)++;
  for (const auto& name : alerts) {
    EXPECT_GE(cases[name].first, 1) << name << " never fires in " << tests;
    EXPECT_GE(cases[name].second, 1) << name << " has no silent case in " << tests;
  }
}

}  // namespace
