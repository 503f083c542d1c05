// Outgoing URLs and the host they were built from: an empty or odd address must fail as a URL
// that cannot be made into a request and send nothing, even where the name libcurl would read
// out of it resolves. That part runs in a mount namespace of its own, with a hosts file that
// maps those names to a real HTTPS server on loopback.
#include "vantad/net/probe_url.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "qorlibs/json.h"
#include "tests/support/engine_drain.h"
#include "tests/support/https_server.h"
#include "tests/support/logged_dir.h"
#include "tests/support/real_services.h"
#include "vantad/detect/race_context.h"

namespace {

using namespace std::chrono_literals;

TEST(ProbeUrl, TheHostMustBeTheAddressAsWritten) {
  struct Case {
    std::string host;
    bool ok;
  } const cases[] = {
      {"192.168.0.7", true},
      {"192.168.0.7:8443", true},
      {"[::1]:8443", true},
      {"Pelto.Example", true},
      {"", false},
      {"user@10.0.0.1", false},
      {"zeb/x", false},
      {"127.1", false},
      {"[fe80::1%25eth0]", false},
      {"10.0.0.1:", false},
      {"a b", false},
      {"10.0.0.1:99999", false},
      {"10.0.0.1?x", false},
      {"10.0.0.1#x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string url = "https://" + c.host + "/pelto/Info.QORT";
    std::string err;
    EXPECT_EQ(probe::UrlBuiltFrom(url, c.host, &err), c.ok) << err;
    if (!c.ok) {
      EXPECT_EQ(err.rfind("parse \"" + url + "\": ", 0), 0u) << err;
    }
  }
  // A whole URL: what follows "scheme://" up to the path is what must be read as the host.
  EXPECT_TRUE(probe::UrlNamesItsHost("http://127.0.0.1:9101/zebdevs/DevicesFound.QORT", nullptr));
  EXPECT_FALSE(probe::UrlNamesItsHost("https:///zeb/system/ServerInfo.QORT", nullptr));
  EXPECT_FALSE(probe::UrlNamesItsHost("https:/pelto/Info.QORT", nullptr));
  EXPECT_FALSE(probe::UrlNamesItsHost("https://x@pelto/Info.QORT", nullptr));
}

// Where the check and the engine's preparation cut a URL: the authority ends at the first "/",
// "?" or "#" after "scheme://" whatever it holds, so an odd one is judged whole.
TEST(ProbeUrl, SplitWhereTheAuthorityEnds) {
  struct Case {
    const char* url;
    const char* head;  // nullptr: no "scheme://" head
    const char* authority;
    const char* rest;
  } const cases[] = {
      {"https://10.0.0.1:8443/pelto/Info.QORT", "https://10.0.0.1:8443", "10.0.0.1:8443",
       "/pelto/Info.QORT"},
      {"https://h?q=1#f", "https://h", "h", "?q=1#f"},
      {"https://h#f/x", "https://h", "h", "#f/x"},
      {"http://[::1]:9101", "http://[::1]:9101", "[::1]:9101", ""},
      {"https:///zeb/x", "https://", "", "/zeb/x"},
      {"https://a b@[fe80::1%25eth0/x y", "https://a b@[fe80::1%25eth0", "a b@[fe80::1%25eth0",
       "/x y"},
      {"https:/pelto/x", nullptr, nullptr, nullptr},
      {"10.0.0.1/x", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<probe::UrlParts> p = probe::SplitUrl(c.url);
    ASSERT_EQ(p.has_value(), c.head != nullptr);
    if (!p) continue;
    EXPECT_EQ(p->head, c.head);
    EXPECT_EQ(p->authority, c.authority);
    EXPECT_EQ(p->rest, c.rest);
  }
}

int Probe(const std::shared_ptr<VantaTestes>& t, bool video, const std::string& host) {
  auto p = std::make_shared<std::promise<int>>();
  auto f = p->get_future();
  auto done = [p](int code) { p->set_value(code); };
  if (video)
    t->pelto_Test_Connection(host, 0, done);
  else
    t->webserver_Test_Connection(host, 0, done);
  return f.wait_for(20s) == std::future_status::ready ? f.get() : -1;
}

std::string Detect(const std::shared_ptr<VantaTestes>& t, bool video) {
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  auto done = [p](std::string a) { p->set_value(std::move(a)); };
  if (video)
    t->pelto_Detect_Connection(done);
  else
    t->webserver_Detect_Connection(done);
  return f.wait_for(20s) == std::future_status::ready ? f.get() : "(no answer)";
}

constexpr const char* kMappedEnv = "VANTAD_TEST_HOSTS_MAPPED";

// Runs only inside the namespace the next test makes: "zeb" and "pelto", the hosts libcurl
// reads out of "https:///zeb/..." and "https:///pelto/...", name the server here.
TEST(ProbeUrlMapped, EmptyAddressesReachNoOne) {
  if (std::getenv(kMappedEnv) == nullptr) GTEST_SKIP() << "run by the next test";
  testsupport::UsedProbeEngine();
  testsupport::LoggedDir logged;
  testsupport::HttpsServer server("127.0.0.9", 443);
  VantaServerInfoType info;
  info.Server_clienteid = 77;
  const std::string body = qjson::Marshal(info);
  server.SetHandler([body](const std::string&, const std::map<std::string, std::string>&) {
    return testsupport::HttpsReply{200, body, {}, 0ms};
  });
  ASSERT_TRUE(server.Start());

  TDetectSettings settings;
  settings.webserver_proxy_hosts = {"", ""};
  settings.pelto_proxy_hosts = {"", "", "", ""};
  VantaTestes::Env env{1, &settings, [](int64_t) { return std::string(); }};
  testsupport::UseRealServices(env);
  auto t = VantaTestes::Make(env);
  t->Cliente.Id = 77;
  // The names do lead to the server: probes of "zeb" and "pelto" themselves reach it.
  ASSERT_EQ(Probe(t, false, "zeb"), 0);
  ASSERT_EQ(Probe(t, true, "pelto"), 0);
  ASSERT_EQ(server.Requests(), 2u);
  const size_t connections = server.Connections();

  struct Case {
    bool video;
    std::string host;
  } const cases[] = {{false, ""}, {true, ""}, {false, "x@zeb"}, {true, "pelto/x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Probe(t, c.video, c.host), 1);
  }
  uHttp h;
  h.ClienteId = 77;
  EXPECT_EQ(h.DoGet("https:///zeb/system/ServerInfo.QORT"), "");
  EXPECT_EQ(h.DoGet("https:///pelto/Info.QORT"), "");

  // A configuration with empty addresses and relay lists with empty entries: whole races.
  auto race = VantaTestes::Make(env);
  race->Cliente.Id = 77;
  race->Cliente.Server_type = "local";
  race->Cliente.Webserver_GID = race->Cliente.Pelto_GID = 2;
  race->Cliente.Vpns = std::vector<VantaClientVpnType>{{"", "", 2, 0, 0, 0, 0}};
  EXPECT_EQ(Detect(race, false), "");
  EXPECT_EQ(Detect(race, true), "");
  EXPECT_EQ(race->CfgInUse.Pelto_contest, 1);

  EXPECT_EQ(server.Connections(), connections);
  EXPECT_EQ(server.Requests(), 2u);
  EXPECT_GE(logged.Count("Erro: parse \"https:///zeb/system/ServerInfo.QORT\": empty host"), 3u);
  EXPECT_GE(logged.Count("Erro: parse \"https:///pelto/Info.QORT\": empty host"), 3u);
  EXPECT_TRUE(logged.Logged("Error: https:///pelto/Info.QORT"));
  EXPECT_FALSE(logged.Logged("ERRO:"));
}

TEST(ProbeUrl, EmptyAddressesReachNoOneWhereTheirNamesResolve) {
  if (std::getenv(kMappedEnv) != nullptr) GTEST_SKIP();
  char tmpl[] = "/tmp/vantad-hosts-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/hosts") << "127.0.0.1 localhost\n127.0.0.9 zeb pelto\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string cmd = "unshare --mount --propagation private sh -c 'mount --bind " + dir +
                          "/hosts /etc/hosts && exec env " + kMappedEnv + "=1 " + self +
                          " --gtest_filter=ProbeUrlMapped.*' > " + dir + "/out.txt 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(dir + "/out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
