// The small fake site of `scripts/run --sandbox`: the suite's cloud configuration service for a
// few example clients, those clients' web and video servers, the suite's relays in front of
// them, a VPN address and the update server's MAC vendor file, on loopback addresses inside the
// sandbox's own network namespace, so that an agent started there refreshes the records it is
// asked for as it would at an installation, and every way a server is reached shows up.
//
//   vantad_sandbox_site DIR
//
// writes the test CA that signed the configuration service's certificate to DIR/ca.pem and the
// settings lines that point an agent at the site to DIR/site.ini, prints "ready" once every
// server listens, and serves until SIGTERM or SIGINT arrives, or an hour has passed (so that a
// forgotten one goes away by itself). Who listens where (port 8443):
//
//   127.0.0.20       the configuration service and the MAC vendor file (certificate signed by
//                    the CA in DIR/ca.pem)
//   127.0.0.21       the clients' web server, answering as each client's own (by its clienteid)
//   127.0.0.22       the clients' video server, likewise
//   127.0.0.23       the VPN address of client 63, its web and its video server
//   127.0.0.30, 31   the two web relays, answering as the web server of each client they carry
//   127.0.0.32-35    the four video relays, likewise for the video servers
//   127.0.0.29       nothing: the own addresses of clients 42 and 63, which refuse
//
// The example clients, all installations on their own premises ("local"):
//   17, 77  reached directly at their own addresses
//   42      own addresses refuse: reached through a relay
//   63      own addresses refuse and no relay carries it: reached over its VPN address
//   99      the service answers without a configuration for it: refused
#include <fmt/format.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "tests/support/https_server.h"

namespace {

using testsupport::HttpsReply;
using testsupport::HttpsServer;
using Headers = std::map<std::string, std::string>;

constexpr uint16_t kPort = 8443;
const std::string kConfigHost = "127.0.0.20";
const std::string kWebHost = "127.0.0.21";
const std::string kVideoHost = "127.0.0.22";
const std::string kVpnHost = "127.0.0.23";
const std::string kRefusingHost = "127.0.0.29";
const std::vector<std::string> kWebRelays = {"127.0.0.30", "127.0.0.31"};
const std::vector<std::string> kVideoRelays = {"127.0.0.32", "127.0.0.33", "127.0.0.34",
                                               "127.0.0.35"};
const std::string kMacVendorTarget = "/versoes/sys/mac-vendor.txt";

enum class Way { kDirect, kRelay, kVpn, kRefused };

struct Client {
  int64_t id;
  const char* name;
  int64_t web_gid;
  int64_t video_gid;
  Way way;
};
const Client kClients[] = {
    {17, "Loja Centro", 1701, 1702, Way::kDirect},
    {42, "Deposito Norte", 4201, 4202, Way::kRelay},
    {63, "Filial Serra", 6301, 6302, Way::kVpn},
    {77, "Loja Shopping", 7701, 7702, Way::kDirect},
    {99, "Cliente Recusado", 9901, 9902, Way::kRefused},
};

const Client* FindClient(int64_t id) {
  for (const auto& c : kClients)
    if (c.id == id) return &c;
  return nullptr;
}

int64_t Number(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string HostPort(const std::string& host) {
  return fmt::format("{}:{}", host, kPort);
}

// A few vendors, enough for the devices a sandbox lists (the update server's file has tens of
// thousands of lines of the same form: six hex digits of the prefix, then the vendor).
constexpr const char* kMacVendors =
    "000C29VMware, Inc.\n"
    "001A2BAyecom Technology Co., Ltd.\n"
    "0050C2IEEE Registration Authority\n"
    "B827EBRaspberry Pi Foundation\n"
    "DCA632Raspberry Pi Trading Ltd\n";

// GET /zeb/system/GetServerConfig.QORT?clienteid=N, and the MAC vendor file.
HttpsReply Configuration(const std::string& target, const Headers&) {
  if (target == kMacVendorTarget) return HttpsReply{200, kMacVendors, {}, {}};
  const size_t at = target.find("clienteid=");
  const Client* c = at == std::string::npos ? nullptr : FindClient(Number(target.substr(at + 10)));
  if (c == nullptr) return HttpsReply{404, "", {}, {}};
  // A service that knows the client's name but hands out no configuration for it (no id).
  if (c->way == Way::kRefused)
    return HttpsReply{200, fmt::format(R"({{"cliente":{{"nome":"{}"}}}})", c->name), {}, {}};
  const bool own_refuse = c->way == Way::kRelay || c->way == Way::kVpn;
  const std::string web = HostPort(own_refuse ? kRefusingHost : kWebHost);
  const std::string video = HostPort(own_refuse ? kRefusingHost : kVideoHost);
  std::string vpns = "null";
  if (c->way == Way::kVpn)
    vpns = fmt::format(R"([{{"address":"{}/32","ipv4":"{}","devid":{}}}])", kVpnHost,
                       HostPort(kVpnHost), c->web_gid);
  const std::string body =
      fmt::format(R"({{"cliente":{{"id":{},"nome":"{}","server_type":"local","webserver_GID":"{}",)"
                  R"("webserverurl":"{}","pelto_GID":"{}","pelto_ip":"{}","vpns":{}}}}})",
                  c->id, c->name, c->web_gid, web, c->video_gid, video, vpns);
  return HttpsReply{200, body, {}, {}};
}

// The information endpoints of a web server (/zeb/system/ServerInfo.QORT) and of a video
// server (/pelto/Info.QORT), answering as the asking client's own when `serves` says this host
// carries that client.
HttpsServer::Handler ServerInfo(bool (*serves)(Way)) {
  return [serves](const std::string& target, const Headers& headers) {
    const auto it = headers.find("clienteid");
    const Client* c = it == headers.end() ? nullptr : FindClient(Number(it->second));
    if (c == nullptr || !serves(c->way)) return HttpsReply{404, "", {}, {}};
    const bool video = target.rfind("/pelto/", 0) == 0;
    VantaServerInfoType info;
    info.Server_clienteid = c->id;
    info.Server_id = video ? c->video_gid : c->web_gid;
    return HttpsReply{200, qjson::Marshal(info), {}, {}};
  };
}

bool ServedDirectly(Way w) {
  return w == Way::kDirect;
}
bool ServedOverVpn(Way w) {
  return w == Way::kVpn;
}
// The relays carry the clients whose sites have a relay link: not the one with only a VPN.
bool ServedByRelay(Way w) {
  return w == Way::kDirect || w == Way::kRelay;
}

std::string HostList(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(HostPort(h));
  return fmt::format("{}", fmt::join(out, ", "));
}

std::string SettingsLines(const std::string& ca_file) {
  std::vector<std::string> endpoints(7, "https://" + HostPort(kConfigHost));
  return fmt::format(
      "cloud_config_endpoints = {}\ntls_ca_file = {}\nwebserver_proxy_hosts = {}\n"
      "pelto_proxy_hosts = {}\nmac_vendors_download_url = https://{}{}\n"
      // The file is there at once: no need to wait the half minute an installation waits.
      "mac_vendors_retry_seconds = 5\n",
      fmt::join(endpoints, ", "), ca_file, HostList(kWebRelays), HostList(kVideoRelays),
      HostPort(kConfigHost), kMacVendorTarget);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  // Blocked before any thread starts, so that only the wait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop, nullptr) != 0) return 1;

  std::vector<std::unique_ptr<HttpsServer>> servers;
  const auto add = [&servers](const std::string& host, HttpsServer::Handler h, bool ca_signed) {
    auto s = std::make_unique<HttpsServer>(host, kPort);
    s->SetHandler(std::move(h));
    s->UseCaSignedCertificate(ca_signed);
    servers.push_back(std::move(s));
  };
  add(kConfigHost, Configuration, true);
  add(kWebHost, ServerInfo(ServedDirectly), false);
  add(kVideoHost, ServerInfo(ServedDirectly), false);
  add(kVpnHost, ServerInfo(ServedOverVpn), false);
  for (const auto& h : kWebRelays) add(h, ServerInfo(ServedByRelay), false);
  for (const auto& h : kVideoRelays) add(h, ServerInfo(ServedByRelay), false);
  for (auto& s : servers) {
    if (!s->Start()) {
      std::fprintf(stderr, "sandbox site: cannot listen on %s (not in a namespace?)\n",
                   s->HostPort().c_str());
      return 1;
    }
  }
  {
    std::ifstream in(HttpsServer::CaFile(), std::ios::binary);
    std::ofstream ca(dir + "/ca.pem", std::ios::binary);
    ca << in.rdbuf();
    std::ofstream(dir + "/site.ini") << SettingsLines(dir + "/ca.pem");
    if (!ca) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  timespec hour{3600, 0};
  sigtimedwait(&stop, nullptr, &hour);
  for (auto& s : servers) s->Stop();
  return 0;
}
