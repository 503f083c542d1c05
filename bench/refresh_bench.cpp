// A thousand clients refreshed at once against local fake servers: each refresh walks the
// cloud configuration endpoints (one refuses, one hangs until the time limit, one answers),
// then races the web server (five candidates) and the video server (seven, with staggered
// relays) as a detection does. Prints the wall time, and the peaks of threads, resident
// memory and open descriptors of the process while it ran.
//
// Run it through bench/run (it re-runs itself inside a private network namespace).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "tests/support/https_server.h"
#include "vantad/detect/connections.h"
#include "vantad/detect/probe_engine.h"
#include "vantad/detect/vanta_testes.h"
#include "vantad/log.h"
#include "vantad/tasks.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpsReply;
using testsupport::HttpsServer;

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find_first_of("0123456789")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  struct rlimit rl {
    8192, 8192
  };
  setrlimit(RLIMIT_NOFILE, &rl);
  // The fake servers run in a child process, so that the figures below are the agent's own.
  // The test CA is made before the fork, so that both sides share it.
  const std::string ca_file = HttpsServer::CaFile();
  int pipefd[2], ready[2];
  if (pipe(pipefd) != 0 || pipe(ready) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[1]);
    const int from_parent = pipefd[0];
    // The cloud service: the first endpoint refuses, the second never answers, the third
    // answers for whatever client is asked. The client servers answer as expected, some late.
    HttpsServer hang("127.0.0.11", 8443), cloud("127.0.0.12", 8443), web("127.0.0.13", 8443),
        video("127.0.0.14", 8443), relay("127.0.0.15", 8443), web_hang("127.0.0.18", 8443);
    hang.SetMode(testsupport::Mode::kHang);
    web_hang.SetMode(testsupport::Mode::kHang);
    for (auto* s : {&hang, &cloud}) s->UseCaSignedCertificate(true);
    // Every third client's configured web server hangs, every fifth one's video server
    // refuses: those races are decided by the relays or the VPN addresses.
    cloud.SetHandler([](const std::string& target, const std::map<std::string, std::string>&) {
      const std::string id = target.substr(target.find("clienteid=") + 10);
      const long n = std::stol(id);
      const std::string web = n % 3 == 0 ? "127.0.0.18:8443" : "127.0.0.13:8443";
      const std::string video = n % 5 == 0 ? "127.0.0.19:8443" : "127.0.0.14:8443";
      return HttpsReply{200,
                        R"({"cliente":{"id":)" + id +
                            R"(,"server_type":"local","webserver_GID":"501","pelto_GID":"601",
                          "webserverurl":")" +
                            web + R"(","pelto_ip":")" + video + R"(",
                          "vpns":[{"ipv4":"127.0.0.16:8443","ip16":258}]}})",
                        {},
                        0ms};
    });
    const auto info = [](int64_t delay_ms) {
      return [delay_ms](const std::string&, const std::map<std::string, std::string>& h) {
        VantaServerInfoType i;
        const auto it = h.find("clienteid");
        i.Server_clienteid = it == h.end() ? 0 : std::stoll(it->second);
        return HttpsReply{200, qjson::Marshal(i), {}, std::chrono::milliseconds(delay_ms)};
      };
    };
    web.SetHandler(info(20));
    video.SetHandler(info(400));  // late enough that relays start
    relay.SetHandler(info(0));
    for (auto* s : {&hang, &cloud, &web, &video, &relay, &web_hang})
      if (!s->Start()) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Serves until the bench ends (it closes the pipe).
    char c;
    while (read(from_parent, &c, 1) > 0) {
    }
    _exit(0);
  }
  close(pipefd[0]);
  // Wait until every server listens.
  char r;
  if (read(ready[0], &r, 1) != 1) return 1;

  vlog::Options lo;
  lo.path = "/tmp/vantad-refresh-bench.log";
  lo.size_limit = uint64_t{1} << 30;  // keep the whole run for reading afterwards
  std::string err;
  if (!vlog::log_init(lo, &err)) return 1;
  // The log lines go to the log file; standard output would only slow the run down.
  if (!freopen("/dev/null", "w", stdout)) return 1;

  probe::Settings ps;
  ps.tls_ca_file = ca_file;
  if (std::getenv("BENCH_NO_VERIFY")) ps.tls_verify_cloud = false;
  ps.max_host_connections = static_cast<size_t>(argc > 2 ? std::atoi(argv[2]) : 128);
  probe::Engine::Get().Configure(ps);

  TQORLicense me = DefaultLicense();
  // The lookups that create the records would start refreshes of their own: the bench starts
  // its refreshes itself, so those are dropped; saves still go to the pool.
  std::atomic<bool> creating{true};
  VantaConnectionsType table(me, [&creating](std::function<void()> fn) {
    if (!creating) BlockingPool().Post(std::move(fn));
  });
  TDetectSettings ds;
  ds.cloud_config_endpoints = {"https://127.0.0.10:8443", "https://127.0.0.11:8443",
                               "https://127.0.0.12:8443"};
  ds.cloud_config_timeout = 5000ms;
  ds.webserver_proxy_hosts = {"127.0.0.15:8443", "127.0.0.15:8443"};
  ds.pelto_proxy_hosts = {"127.0.0.15:8443", "127.0.0.15:8443", "127.0.0.17:8443",
                          "127.0.0.15:8443"};
  if (std::getenv("BENCH_ONLY_GOOD")) ds.cloud_config_endpoints = {"https://127.0.0.12:8443"};
  table.SetDetectSettings(ds);
  std::string text;
  for (int id = 1; id <= clients; ++id) table.Get_Connection_Info(id, 0, text);
  creating = false;

  std::atomic<int> left{clients}, accepted{0}, web_found{0}, video_found{0};
  std::atomic<size_t> peak_threads{0}, peak_fds{0};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      peak_threads = std::max<size_t>(peak_threads, CountEntries("/proc/self/task"));
      peak_fds = std::max<size_t>(peak_fds, CountEntries("/proc/self/fd"));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  VantaTestes::Env env;
  env.my_devid = me.DevId;
  env.settings = &table.DetectSettings();
  env.devip = [](int64_t) { return std::string(); };
  for (int id = 1; id <= clients; ++id) {
    table.Get_Connection_Info_From_Server_01(id, [&, id] {
      VantaConnectionInfoType rec;
      table.CopyRecord(table.Get_Connection_Index(id), rec);
      auto t = VantaTestes::Make(env);
      t->Cliente = rec.Cliente;
      t->CfgInUse = rec.CfgInUse;
      if (rec.Cliente.Id == id) ++accepted;
      t->webserver_Detect_Connection([&, t](std::string web) {
        if (!web.empty()) ++web_found;
        t->pelto_Detect_Connection([&, t](std::string video) {
          if (!video.empty()) ++video_found;
          --left;
        });
      });
    });
  }
  while (left > 0 && std::chrono::steady_clock::now() - t0 < 120s)
    std::this_thread::sleep_for(10ms);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  stop = true;
  sampler.join();
  std::fprintf(stderr, "clients: %d, finished: %d, wall time: %lld ms\n", clients,
               clients - left.load(), static_cast<long long>(ms.count()));
  std::fprintf(stderr, "peak threads: %zu, peak open descriptors: %zu, peak resident: %ld MiB\n",
               peak_threads.load(), peak_fds.load(), StatusKb("VmHWM:") / 1024);
  std::fprintf(stderr,
               "configurations accepted: %d, web servers found: %d, video servers found: %d\n",
               accepted.load(), web_found.load(), video_found.load());
  close(pipefd[1]);
  kill(child, SIGTERM);

  std::_Exit(left == 0 ? 0 : 1);
}
