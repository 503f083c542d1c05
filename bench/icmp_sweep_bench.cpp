// Wall time of one ICMP sweep of a /24 with about twenty answering hosts, against fping's
// over the same network in the same run. The hosts are network namespaces held by
// `unshare --net sleep` children, plugged into a bridge of this process's own namespace, which
// must be a private one (bench/run makes it and says so with VANTAD_IN_NETNS=1).
//
//   icmp_sweep_bench [hosts [rounds]]     (defaults: 20 hosts, 1 round)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qorlibs/vanta_identity.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/icmp_facility.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::vector<pid_t> holders;

void Cleanup() {
  for (const pid_t p : holders) kill(p, SIGKILL);
  for (const pid_t p : holders) waitpid(p, nullptr, 0);
  holders.clear();
}

void OnSignal(int) {
  for (const pid_t p : holders) kill(p, SIGKILL);
  _exit(1);
}

std::string Netns(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// A child holding a fresh network namespace; it dies with us whatever way we end.
pid_t Holder() {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("unshare", "unshare", "--net", "--", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  holders.push_back(pid);
  const std::string ours = Netns(getpid());
  for (int i = 0; i < 500; ++i) {
    const std::string theirs = Netns(pid);
    if (!theirs.empty() && theirs != ours) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

// Runs a shell command (all of ours are quick `ip` commands or the timed fping, which bounds
// itself by its retries); its output, or none when it failed to start.
bool Sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return false;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || out != nullptr);
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

size_t CountLines(const std::string& s) {
  size_t n = 0;
  for (const char c : s) n += c == '\n';
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* in = std::getenv("VANTAD_IN_NETNS");
  if (in == nullptr || std::strcmp(in, "1") != 0) {
    std::fprintf(stderr,
                 "icmp_sweep_bench sends packets: run it only inside a private network namespace "
                 "(bench/run, or unshare --net env VANTAD_IN_NETNS=1 ...)\n");
    return 2;
  }
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 20;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  if (hosts < 1 || hosts > 250 || rounds < 1 || rounds > 20) {
    std::fprintf(stderr, "hosts: 1..250, rounds: 1..20\n");
    return 2;
  }
  // The agent's log writes unbuffered; keep our lines in order with it.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::atexit(Cleanup);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);

  const std::string net = "10.77.0.0/24";
  if (!Sh("ip link set lo up && ip link add br0 type bridge && ip addr add 10.77.0.1/24 dev br0 && "
          "ip link set br0 up")) {
    std::fprintf(stderr, "cannot make the bridge\n");
    return 1;
  }
  for (int i = 0; i < hosts; ++i) {
    const pid_t h = Holder();
    if (h < 0) {
      std::fprintf(stderr, "cannot make host namespace %d\n", i);
      return 1;
    }
    const std::string port = "h" + std::to_string(i);
    const std::string in_h = "nsenter -t " + std::to_string(h) + " -n ";
    if (!Sh("ip link add " + port + " type veth peer name eth0 netns " + std::to_string(h) +
            " && ip link set " + port + " master br0 up && " + in_h +
            "sh -c 'ip link set lo up && ip addr add 10.77.0." + std::to_string(i + 2) +
            "/24 dev eth0 && ip link set eth0 up'")) {
      std::fprintf(stderr, "cannot plug host %d\n", i);
      return 1;
    }
  }
  // Hosts answer once their links are through the bridge's forwarding delay.
  std::this_thread::sleep_for(200ms);

  const qor::TPublished<TQORLicense> me;
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TScanSettings s;
  s.dns_server = "";  // no DNS server on this network: the names come from the hosts or not at all
  scan.SetScanSettings(s);
  std::printf("network %s with %d answering hosts (and this namespace's own address)\n",
              net.c_str(), hosts);

  for (int round = 1; round <= rounds; ++round) {
    // A warm neighbour table would favour whichever tool runs second: each starts from none.
    Sh("ip neigh flush dev br0");
    auto t0 = Clock::now();
    scan.icmp_run_scan("br0");
    const auto sweep = Clock::now() - t0;
    const auto listed = scan.CopyDevices();

    Sh("ip neigh flush dev br0");
    std::vector<icmpsweep::Host> raw;
    icmpsweep::Options o = icmpsweep::AgentOptions("br0", s, getuid() == 0);
    o.names = false;
    std::string err;
    t0 = Clock::now();
    const bool ok = icmpsweep::Sweep(o, raw, &err);
    const auto echo_only = Clock::now() - t0;
    size_t answered = 0;
    for (const auto& h : raw) answered += h.active;

    Sh("ip neigh flush dev br0");
    std::string alive;
    t0 = Clock::now();
    Sh("fping -a -q -g " + net, &alive);
    const auto fping = Clock::now() - t0;

    std::printf("\nround %d of %d %29s %8s\n", round, rounds, "wall ms", "hosts");
    std::printf("%-40s %10.1f %8zu\n", "icmp_run_scan (names on, wait 1 s)", Ms(sweep),
                listed ? listed->size() : 0);
    std::printf("%-40s %10.1f %8zu%s\n", "sweep facility, names off", Ms(echo_only), answered,
                ok ? "" : (" error: " + err).c_str());
    std::printf("%-40s %10.1f %8zu\n", ("fping -a -q -g " + net).c_str(), Ms(fping),
                CountLines(alive));
    std::printf("ratio sweep / fping: %.2f\n", Ms(sweep) / Ms(fping));
  }
  return 0;
}
