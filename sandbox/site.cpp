// The small fake site of `scripts/run --sandbox`: the suite's cloud configuration service for a
// few example clients, and those clients' web and video servers, on loopback addresses inside
// the sandbox's own network namespace, so that an agent started there refreshes the records it
// is asked for as it would at an installation.
//
//   vantad_sandbox_site DIR
//
// writes the test CA that signed the configuration service's certificate to DIR/ca.pem and the
// settings lines that point an agent at the site to DIR/site.ini, prints "ready" once every
// server listens, and serves until SIGTERM or SIGINT arrives, or an hour has passed (so that a
// forgotten one goes away by itself). Who listens where (port 8443):
//
//   127.0.0.20  the configuration service (certificate signed by the CA in DIR/ca.pem)
//   127.0.0.21  the clients' web server, answering as each client's own (by its clienteid)
//   127.0.0.22  the clients' video server, likewise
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

struct Client {
  int64_t id;
  const char* name;
  int64_t web_gid;
  int64_t video_gid;
};
// The example clients: every one an installation on its own premises ("local").
const Client kClients[] = {
    {17, "Loja Centro", 1701, 1702},
    {42, "Deposito Norte", 4201, 4202},
    {77, "Loja Shopping", 7701, 7702},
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

// GET /zeb/system/GetServerConfig.QORT?clienteid=N
HttpsReply Configuration(const std::string& target, const Headers&) {
  const size_t at = target.find("clienteid=");
  const Client* c = at == std::string::npos ? nullptr : FindClient(Number(target.substr(at + 10)));
  if (c == nullptr) return HttpsReply{404, "", {}, {}};
  const std::string body = fmt::format(
      R"({{"cliente":{{"id":{},"nome":"{}","server_type":"local","webserver_GID":"{}",)"
      R"("webserverurl":"{}","pelto_GID":"{}","pelto_ip":"{}"}}}})",
      c->id, c->name, c->web_gid, HostPort(kWebHost), c->video_gid, HostPort(kVideoHost));
  return HttpsReply{200, body, {}, {}};
}

// The information endpoint of a web or video server, answering as the asking client's own.
HttpsServer::Handler ServerInfo(bool video) {
  return [video](const std::string&, const Headers& headers) {
    const auto it = headers.find("clienteid");
    const Client* c = it == headers.end() ? nullptr : FindClient(Number(it->second));
    if (c == nullptr) return HttpsReply{404, "", {}, {}};
    VantaServerInfoType info;
    info.Server_clienteid = c->id;
    info.Server_id = video ? c->video_gid : c->web_gid;
    return HttpsReply{200, qjson::Marshal(info), {}, {}};
  };
}

std::string SettingsLines(const std::string& ca_file) {
  std::vector<std::string> endpoints(7, "https://" + HostPort(kConfigHost));
  return fmt::format("cloud_config_endpoints = {}\ntls_ca_file = {}\n", fmt::join(endpoints, ", "),
                     ca_file);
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
  add(kWebHost, ServerInfo(false), false);
  add(kVideoHost, ServerInfo(true), false);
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
