// How fast one ARP pass goes out over the largest network the scan accepts: a veth link to a
// second namespace carrying a /16, one capture on our end, and writeARP timed over its 65534
// targets, first alone and then with the reader draining the capture beside it as in a scan.
// It sends frames, so it runs only inside a network namespace made for it:
//   unshare --net env VANTAD_IN_NETNS=1 sh -c 'ip link set lo up && arp_pass_bench'
#include <pcap/pcap.h>
#include <signal.h>
#include <spawn.h>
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

#include "vantad/scan/arp_frames.h"
#include "vantad/scan/interfaces.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPasses = 5;
const char* const kLink = "arpb0";
const char* const kPeer = "arpb1";

pid_t Spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits at most `limit` for the child; its exit status, or -1 (killed) when it took longer.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Sh(const std::string& cmd) {
  const pid_t pid = Spawn({"sh", "-c", cmd});
  const int rc = pid > 0 ? Reap(pid, 10s) : -1;
  if (rc != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return rc == 0;
}

std::string NetnsOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// The far end's namespace, held by a sleeping child.
pid_t Holder() {
  const pid_t pid = Spawn({"unshare", "--net", "--", "sleep", "600"});
  if (pid <= 0) return -1;
  const std::string ours = NetnsOf(getpid());
  for (auto end = Clock::now() + 5s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    const std::string theirs = NetnsOf(pid);
    if (!theirs.empty() && theirs != ours) return pid;
  }
  kill(pid, SIGKILL);
  Reap(pid, 1s);
  return -1;
}

void Passes(const char* label, pcap_t* capture, const TInterface& itf, const TIfAddr4& net) {
  for (int i = 1; i <= kPasses; ++i) {
    const auto t0 = Clock::now();
    const arp::Error e = arp::writeARP(capture, itf, net);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (e) {
      std::printf("%s pass %d: error: %s\n", label, i, e->c_str());
      return;
    }
    const uint32_t frames = arp::TargetsOf(net.addr, net.Mask()).count;
    std::printf("%s pass %d: %u frames in %.1f ms, %.0f frames/s\n", label, i, frames, s * 1e3,
                frames / s);
    std::fflush(stdout);
  }
}

int Run(pid_t peer) {
  const std::string p = std::to_string(peer);
  if (!Sh(std::string("ip link add ") + kLink + " type veth peer name " + kPeer + " netns " + p) ||
      !Sh(std::string("ip addr add 10.20.0.1/16 dev ") + kLink + " && ip link set " + kLink +
          " up") ||
      !Sh("nsenter -t " + p + " -n sh -c 'ip link set lo up && ip addr add 10.20.0.2/16 dev " +
          kPeer + " && ip link set " + kPeer + " up'"))
    return 1;

  std::vector<TInterface> list;
  std::string err;
  if (!ListInterfaces(list, &err)) {
    std::fprintf(stderr, "interfaces: %s\n", err.c_str());
    return 1;
  }
  const TInterface* itf = nullptr;
  for (const auto& i : list)
    if (i.name == kLink && !i.v4.empty()) itf = &i;
  if (itf == nullptr) {
    std::fprintf(stderr, "%s has no IPv4 address\n", kLink);
    return 1;
  }
  pcap_t* capture = arp::OpenCapture(itf->name, &err);
  if (capture == nullptr) {
    std::fprintf(stderr, "capture: %s\n", err.c_str());
    return 1;
  }
  const TIfAddr4 net = itf->v4.front();
  std::printf("network %s, %u targets per pass\n", WithPrefix(net).c_str(),
              arp::TargetsOf(net.addr, net.Mask()).count);

  Passes("writer alone", capture, *itf, net);
  {
    // The reader of a scan sees every frame we send (outgoing frames are captured too) and
    // decodes each one.
    arp::StopSignal stop;
    std::thread reader([&] { arp::readARP(capture, *itf, stop); });
    Passes("with reader", capture, *itf, net);
    stop.Raise();
    reader.join();
  }
  pcap_close(capture);
  return 0;
}

}  // namespace

int main() {
  const char* in_netns = std::getenv("VANTAD_IN_NETNS");
  if (in_netns == nullptr || std::strcmp(in_netns, "1") != 0) {
    std::fprintf(stderr,
                 "arp_pass_bench sends frames: run it in a network namespace of its own, e.g.\n"
                 "  unshare --net env VANTAD_IN_NETNS=1 sh -c 'ip link set lo up && %s'\n",
                 "arp_pass_bench");
    return 2;
  }
  const pid_t peer = Holder();
  if (peer <= 0) {
    std::fprintf(stderr, "cannot make the peer namespace\n");
    return 1;
  }
  const int rc = Run(peer);
  kill(peer, SIGKILL);
  Reap(peer, 2s);
  return rc;
}
