// Whole refreshes of many clients at once (1000 unless told) against the fake site of
// bench/fake_site.h, a large cloud site in small: the configuration endpoint and every relay
// answer after a second, each client's own addresses refuse, so every client is found through
// the relays only, and every relay and the endpoint are shared by all clients. Each client goes
// through the table's own refresh (the configuration fetch, then the local web and video races),
// as the agent runs it. Prints the wall time until every refresh has ended, the peaks of threads,
// open sockets, open descriptors and resident memory of the process, and what the records say
// was accepted and found.
//
//   refresh_bench [CLIENTS] [HOST_CONNECTIONS] [MAX_CONCURRENT_REFRESHES]
//
// Run it through bench/run (it re-runs itself inside a private network namespace).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/fake_site.h"
#include "qorlibs/license.h"
#include "tests/support/https_server.h"
#include "vantad/base/log.h"
#include "vantad/base/tasks.h"
#include "vantad/detect/connections.h"
#include "vantad/net/probe_engine.h"

namespace {

using namespace std::chrono_literals;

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
  const std::string ca_file = testsupport::HttpsServer::CaFile();
  int pipefd[2], ready[2];
  if (pipe(pipefd) != 0 || pipe(ready) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[1]);
    benchsite::FakeSite site;
    if (!site.Start()) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    // Serves until the bench ends (it closes the pipe).
    char c;
    while (read(pipefd[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(pipefd[0]);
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
  if (argc > 2) ps.max_host_connections = static_cast<size_t>(std::atoi(argv[2]));
  probe::Engine::Get().Configure(ps);

  qor::TPublished<TQORLicense> me{DefaultLicense()};
  // The lookups that create the records would start refreshes of their own: the bench starts
  // its refreshes itself, so those are dropped; everything else goes to the pool, as in the
  // agent.
  std::atomic<bool> creating{true};
  TCloudWebHost cloud;
  VantaConnectionsType table(me,
                             [&creating](std::function<void()> fn) {
                               if (!creating) RefreshPool().Post(std::move(fn));
                             },
                             {&probe::Engine::Get(), &vclock::Real(), &cloud});
  TDetectSettings ds = benchsite::Settings();
  ds.cloud_config_timeout = 5000ms;
  if (argc > 3) ds.max_concurrent_refreshes = static_cast<size_t>(std::atoi(argv[3]));
  const auto web_relays = ds.webserver_proxy_hosts;
  const auto video_relays = ds.pelto_proxy_hosts;
  table.SetDetectSettings(ds);
  // No device was discovered, as in a namespace with nothing but loopback.
  table.SetDeviceAddress([](int64_t) { return std::string(); });
  std::string text;
  for (int id = 1; id <= clients; ++id) table.Get_Connection_Info(id, 0, text);
  creating = false;

  // Each refresh sets Running before the call returns and clears it when its last step ends.
  const auto t0 = std::chrono::steady_clock::now();
  for (int id = 1; id <= clients; ++id) table.Get_Connection_Info_From_Server(id);
  std::vector<int> running;
  for (int id = 1; id <= clients; ++id) running.push_back(id);
  size_t peak_threads = 0, peak_fds = 0, peak_sockets = 0;
  VantaConnectionInfoType rec;
  while (!running.empty() && std::chrono::steady_clock::now() - t0 < 900s) {
    peak_threads = std::max(peak_threads, CountEntries("/proc/self/task"));
    peak_fds = std::max(peak_fds, CountEntries("/proc/self/fd"));
    peak_sockets = std::max(peak_sockets, probe::Engine::Get().OpenSockets());
    std::erase_if(running, [&](int id) {
      return table.CopyRecord(table.Get_Connection_Index(id), rec) && !rec.Detector.Running;
    });
    std::this_thread::sleep_for(20ms);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  // From the records: a configuration was accepted when the record holds what the site sent
  // (server type, device ids) and its fetch time moved; a server was found when its test passed
  // through one of the site's relays.
  const auto among = [](const std::string& h, const std::vector<std::string>& v) {
    return std::find(v.begin(), v.end(), h) != v.end();
  };
  int accepted = 0, web_found = 0, video_found = 0, both = 0;
  for (int id = 1; id <= clients; ++id) {
    if (!table.CopyRecord(table.Get_Connection_Index(id), rec)) continue;
    const auto& u = rec.CfgInUse;
    if (rec.Cliente->Id == id && rec.Cliente->Server_type == "local" &&
        rec.Cliente->Webserver_GID == 501 && rec.Cliente->Pelto_GID == 601 &&
        rec.AgeOfData.UnixNano() > 0 && u.Cliente->Pelto_GID == 601)
      ++accepted;
    const bool web = u.Webserver_contest == kContestReached && u.Webserver_via_proxy &&
                     among(u.WebserverUrl, web_relays);
    const bool video =
        u.Pelto_contest == kContestReached && u.Pelto_via_proxy && among(u.Pelto_ip, video_relays);
    web_found += web;
    video_found += video;
    both += web && video;
  }
  std::fprintf(stderr, "clients: %d, finished: %zu, wall time: %lld ms\n", clients,
               clients - running.size(), static_cast<long long>(ms.count()));
  std::fprintf(stderr, "host connections: %zu, concurrent refreshes: %zu\n",
               argc > 2 ? ps.max_host_connections : probe::Settings{}.max_host_connections,
               ds.max_concurrent_refreshes);
  std::fprintf(stderr,
               "peak threads: %zu, peak open sockets: %zu, peak open descriptors: %zu, "
               "peak resident: %ld MiB\n",
               peak_threads, peak_sockets, peak_fds, StatusKb("VmHWM:") / 1024);
  std::fprintf(stderr, "configurations accepted: %d of %d\n", accepted, clients);
  std::fprintf(stderr,
               "web server found through a relay: %d, video server found through a relay: %d, "
               "both: %d\n",
               web_found, video_found, both);
  close(pipefd[1]);
  kill(child, SIGTERM);

  // _Exit skips the destructors (the engine's thread may still be busy): the test CA's
  // directory is removed here.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(ca_file).parent_path(), ec);
  std::_Exit(running.empty() ? 0 : 1);
}
