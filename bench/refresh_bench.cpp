// A thousand whole refreshes at once against the fake site of bench/fake_site.h: each client
// goes through the table's own refresh (the walk over the configuration endpoints, of which
// one refuses and one hangs until the time limit, then the detection its configuration asks
// for: the local web and video races, or the cloud web-server race). Two thirds of the
// clients are local, a third are cloud clients. Prints the wall time until every refresh has
// ended, the peaks of threads, open descriptors and resident memory of the process, and what
// the refreshes found.
//
// Run it through bench/run (it re-runs itself inside a private network namespace).
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include "vantad/detect/connections.h"
#include "vantad/detect/probe_engine.h"
#include "vantad/log.h"
#include "vantad/tasks.h"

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
  if (std::getenv("BENCH_NO_VERIFY")) ps.tls_verify_cloud = false;
  ps.max_host_connections = static_cast<size_t>(argc > 2 ? std::atoi(argv[2]) : 128);
  probe::Engine::Get().Configure(ps);

  TQORLicense me = DefaultLicense();
  // The lookups that create the records would start refreshes of their own: the bench starts
  // its refreshes itself, so those are dropped; everything else goes to the pool, as in the
  // agent.
  std::atomic<bool> creating{true};
  VantaConnectionsType table(me, [&creating](std::function<void()> fn) {
    if (!creating) BlockingPool().Post(std::move(fn));
  });
  TDetectSettings ds = benchsite::Settings();
  ds.cloud_config_timeout = 5000ms;
  if (std::getenv("BENCH_ONLY_GOOD")) ds.cloud_config_endpoints = {ds.cloud_config_endpoints[2]};
  const std::string first_cloud_host = ds.webserver_cloud_hosts.front();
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
  size_t peak_threads = 0, peak_fds = 0;
  VantaConnectionInfoType rec;
  while (!running.empty() && std::chrono::steady_clock::now() - t0 < 120s) {
    peak_threads = std::max(peak_threads, CountEntries("/proc/self/task"));
    peak_fds = std::max(peak_fds, CountEntries("/proc/self/fd"));
    std::erase_if(running, [&](int id) {
      return table.CopyRecord(table.Get_Connection_Index(id), rec) && !rec.Detector.Running;
    });
    std::this_thread::sleep_for(20ms);
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);

  int accepted = 0, local = 0, web_reached = 0, video_reached = 0, cloud = 0, first_host = 0,
      cloud_reached = 0;
  for (int id = 1; id <= clients; ++id) {
    if (!table.CopyRecord(table.Get_Connection_Index(id), rec)) continue;
    const auto& u = rec.CfgInUse;
    if (rec.Cliente.Id == id) ++accepted;
    if (benchsite::IsCloud(id)) {
      ++cloud;
      if (u.WebserverUrl == first_cloud_host) ++first_host;
      if (u.Webserver_contest == kContestReached) ++cloud_reached;
    } else {
      ++local;
      if (u.Webserver_contest == kContestReached) ++web_reached;
      if (u.Pelto_contest == kContestReached) ++video_reached;
    }
  }
  std::fprintf(stderr, "clients: %d, finished: %zu, wall time: %lld ms\n", clients,
               clients - running.size(), static_cast<long long>(ms.count()));
  std::fprintf(stderr, "peak threads: %zu, peak open descriptors: %zu, peak resident: %ld MiB\n",
               peak_threads, peak_fds, StatusKb("VmHWM:") / 1024);
  std::fprintf(stderr, "configurations accepted: %d\n", accepted);
  std::fprintf(stderr, "local clients: %d, web server reached: %d, video server reached: %d\n",
               local, web_reached, video_reached);
  std::fprintf(stderr,
               "cloud clients: %d, first cloud host in use: %d, web server contest reached: %d\n",
               cloud, first_host, cloud_reached);
  close(pipefd[1]);
  kill(child, SIGTERM);

  // _Exit skips the destructors (the engine's thread may still be busy): the test CA's
  // directory is removed here.
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(ca_file).parent_path(), ec);
  std::_Exit(running.empty() ? 0 : 1);
}
