// The fake network of the refresh benches: who listens where (port 8443), and what each
// server answers.
//
//   127.0.0.10  configuration endpoint, nothing listens
//   127.0.0.11  configuration endpoint that never answers
//   127.0.0.12  configuration endpoint that answers
//   127.0.0.13  client web server, answers after 20 ms
//   127.0.0.14  client video server, answers after 400 ms (late enough that the relays start)
//   127.0.0.15  relay for web and video, answers at once
//   127.0.0.16  VPN address, nothing listens
//   127.0.0.17  relay, nothing listens
//   127.0.0.18  client web server that never answers
//   127.0.0.19  client video server, nothing listens
//   127.0.0.20  cloud web-server host, answers at once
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

std::string Host(int last) {
  return fmt::format("127.0.0.{}:{}", last, kPort);
}

std::string Join(const std::vector<std::string>& v) {
  return fmt::format("{}", fmt::join(v, ", "));
}

// The configuration service's reply for the client in ?clienteid=.
HttpsReply Configuration(const std::string& target, const Headers&) {
  const size_t at = target.find("clienteid=");
  if (at == std::string::npos) return HttpsReply{404, "", {}, 0ms};
  const int64_t id = std::stoll(target.substr(at + 10));
  std::string cliente;
  if (IsCloud(id)) {
    cliente = fmt::format(R"("id":{},"server_type":"{}","webserver_GID":"701")", id,
                          (id / 3) % 2 == 0 ? "nuvem1" : "nuvem2");
  } else {
    cliente =
        fmt::format(R"("id":{},"server_type":"local","webserver_GID":"501","pelto_GID":"601",)"
                    R"("webserverurl":"{}","pelto_ip":"{}","vpns":[{{"ipv4":"{}","ip16":258}}])",
                    id, Host(id % 2 == 0 ? 18 : 13), Host(id % 5 == 0 ? 19 : 14), Host(16));
  }
  return HttpsReply{200, "{\"cliente\":{" + cliente + "}}", {}, 0ms};
}

// A client server's information reply, naming the client of the clienteid header.
HttpsServer::Handler ServerInfo(std::chrono::milliseconds delay) {
  return [delay](const std::string&, const Headers& h) {
    VantaServerInfoType info;
    const auto it = h.find("clienteid");
    info.Server_clienteid = it == h.end() ? 0 : std::stoll(it->second);
    return HttpsReply{200, qjson::Marshal(info), {}, delay};
  };
}

}  // namespace

bool IsCloud(int64_t clienteid) {
  return clienteid % 3 == 2;
}

TDetectSettings Settings() {
  TDetectSettings s;
  s.cloud_config_endpoints = {"https://" + Host(10), "https://" + Host(11), "https://" + Host(12)};
  s.webserver_proxy_hosts = {Host(15), Host(15)};
  s.webserver_cloud_hosts = {Host(20), Host(18), Host(17)};
  s.pelto_proxy_hosts = {Host(15), Host(15), Host(17), Host(15)};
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

FakeSite::FakeSite() {
  const auto add = [this](int last, Mode mode, HttpsServer::Handler h, bool ca_signed) {
    auto s = std::make_unique<HttpsServer>(fmt::format("127.0.0.{}", last), kPort);
    s->SetMode(mode);
    if (h) s->SetHandler(std::move(h));
    s->UseCaSignedCertificate(ca_signed);
    servers_.push_back(std::move(s));
  };
  add(11, Mode::kHang, nullptr, true);
  add(12, Mode::kAnswer, Configuration, true);
  add(13, Mode::kAnswer, ServerInfo(20ms), false);
  add(14, Mode::kAnswer, ServerInfo(400ms), false);
  add(15, Mode::kAnswer, ServerInfo(0ms), false);
  add(18, Mode::kHang, nullptr, false);
  add(20, Mode::kAnswer, ServerInfo(0ms), false);
}

FakeSite::~FakeSite() = default;

bool FakeSite::Start() {
  for (auto& s : servers_)
    if (!s->Start()) return false;
  return true;
}

}  // namespace benchsite
