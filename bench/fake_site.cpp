// The fake network of the refresh benches: who listens where (port 8443), and what each
// server answers.
//
//   127.0.0.12        configuration endpoint: every client is "local", with its web and video
//                     servers configured at 127.0.0.19 and one VPN entry at 127.0.0.16
//   127.0.0.13-14     the two web relays
//   127.0.0.15,17,18,20  the four video relays
//   127.0.0.16, .19   a client's own addresses: nothing listens
//
// Every listening server answers after the site's delay (kAnswerDelay unless told).
#include "bench/fake_site.h"

#include <fmt/format.h>

#include <chrono>
#include <map>

#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"

namespace benchsite {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpsReply;
using testsupport::HttpsServer;
using testsupport::Mode;
using Headers = std::map<std::string, std::string>;

constexpr uint16_t kPort = 8443;
constexpr int kConfig = 12;
constexpr int kWebRelays[] = {13, 14};
constexpr int kVideoRelays[] = {15, 17, 18, 20};

std::string Host(int last) {
  return fmt::format("127.0.0.{}:{}", last, kPort);
}

std::string Join(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ", "));
}

// The configuration service's reply for the client in ?clienteid=.
HttpsReply Configuration(std::chrono::milliseconds delay, const std::string& target) {
  const size_t at = target.find("clienteid=");
  if (at == std::string::npos) return HttpsReply{404, "", {}, delay};
  const int64_t id = std::stoll(target.substr(at + 10));
  const std::string cliente =
      fmt::format(R"("id":{},"server_type":"local","webserver_GID":"501","pelto_GID":"601",)"
                  R"("webserverurl":"{}","pelto_ip":"{}","vpns":[{{"ipv4":"{}","ip16":258}}])",
                  id, Host(19), Host(19), Host(16));
  return HttpsReply{200, "{\"cliente\":{" + cliente + "}}", {}, delay};
}

// A relay's information reply, naming the client of the clienteid header.
HttpsReply ServerInfo(std::chrono::milliseconds delay, const Headers& h) {
  VantaServerInfoType info;
  const auto it = h.find("clienteid");
  info.Server_clienteid = it == h.end() ? 0 : std::stoll(it->second);
  return HttpsReply{200, qjson::Marshal(info), {}, delay};
}

}  // namespace

TDetectSettings Settings() {
  TDetectSettings s;
  s.cloud_config_endpoints = {"https://" + Host(kConfig)};
  for (int r : kWebRelays) s.webserver_proxy_hosts.push_back(Host(r));
  for (int r : kVideoRelays) s.pelto_proxy_hosts.push_back(Host(r));
  s.webserver_cloud_hosts = {Host(19)};
  return s;
}

std::string SettingsLines(const std::string& ca_file) {
  const TDetectSettings s = Settings();
  return fmt::format(
      "cloud_config_endpoints = {}\nwebserver_proxy_hosts = {}\nwebserver_cloud_hosts = {}\n"
      "pelto_proxy_hosts = {}\ntls_ca_file = {}\n",
      Join(s.cloud_config_endpoints), Join(s.webserver_proxy_hosts), Join(s.webserver_cloud_hosts),
      Join(s.pelto_proxy_hosts), ca_file);
}

FakeSite::FakeSite(std::chrono::milliseconds delay) {
  const auto add = [this](int last, HttpsServer::Handler h, bool ca_signed) {
    auto s = std::make_unique<HttpsServer>(fmt::format("127.0.0.{}", last), kPort);
    s->SetMode(Mode::kAnswer);
    s->SetHandler(std::move(h));
    s->UseCaSignedCertificate(ca_signed);
    servers_.push_back(std::move(s));
  };
  const auto config = [delay](const std::string& target, const Headers&) {
    return Configuration(delay, target);
  };
  const auto info = [delay](const std::string&, const Headers& h) { return ServerInfo(delay, h); };
  add(kConfig, config, true);
  for (int r : kWebRelays) add(r, info, false);
  for (int r : kVideoRelays) add(r, info, false);
}

FakeSite::~FakeSite() = default;

bool FakeSite::Start() {
  for (auto& s : servers_)
    if (!s->Start()) return false;
  return true;
}

}  // namespace benchsite
