// The LAN harness: namespaces held by `unshare --net` children, set up with `ip` through
// `nsenter`, each command run with a bounded wait; sockets made on threads that entered a
// namespace with setns().
#include "tests/e2e/lan.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace e2e {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBridge = "br0";

std::string NetnsOf(pid_t pid) {
  std::error_code ec;
  const auto link = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  return ec ? std::string() : link.string();
}

// Ends a child of ours and collects it.
void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(20ms);
  }
}

// `out_fd` takes standard output, and standard error too unless `quiet_errors` sends it to
// /dev/null; without `out_fd` both are left as they are, or go nowhere when `quiet_errors`.
pid_t Spawn(const std::vector<std::string>& words, int out_fd, bool quiet_errors = false) {
  std::vector<std::string> store = words;
  std::vector<char*> argv;
  for (auto& w : store) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  else if (quiet_errors)
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (quiet_errors)
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  else if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("spawn " + words[0] + ": " + std::strerror(rc));
  return pid;
}

// Runs `words` to its end (at most `limit`) with its standard output (and standard error
// unless `quiet_errors`) captured. `status` is the exit status as waitpid gives it; false when
// the program did not end in time (it is then ended).
bool Captured(const std::vector<std::string>& words, bool quiet_errors,
              std::chrono::milliseconds limit, std::string& out, int& status) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = -1;
  try {
    pid = Spawn(words, p[1], quiet_errors);
  } catch (...) {
    close(p[0]);
    close(p[1]);
    throw;
  }
  close(p[1]);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd pf{p[0], POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;  // every writer gone: the program is through
    out.append(buf, static_cast<size_t>(n));
  }
  close(p[0]);
  pid_t r = 0;
  while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  if (r == pid) return true;
  Reap(pid);
  return false;
}

// Runs a shell command to its end (at most `limit`); throws with its output when it fails.
void Sh(const std::string& cmd, std::chrono::milliseconds limit = 10s) {
  std::string out;
  int status = 0;
  if (!Captured({"sh", "-c", cmd}, false, limit, out, status))
    throw std::runtime_error("timed out: " + cmd + "\n" + out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("failed: " + cmd + "\n" + out);
}

// Waits until process `pid` has left our network namespace (its unshare is through).
void AwaitOwnNetns(pid_t pid) {
  const std::string ours = NetnsOf(getpid());
  const auto end = std::chrono::steady_clock::now() + 5s;
  do {
    const std::string theirs = NetnsOf(pid);
    if (!theirs.empty() && theirs != ours) return;
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < end);
  throw std::runtime_error("process " + std::to_string(pid) + " has no namespace of its own");
}

// A child holding a fresh network namespace while it sleeps.
pid_t Holder() {
  const pid_t pid = Spawn({"unshare", "--net", "--", "sleep", "600"}, -1);
  try {
    AwaitOwnNetns(pid);
  } catch (...) {
    Reap(pid);
    throw;
  }
  return pid;
}

std::string In(pid_t ns) {
  return "nsenter -t " + std::to_string(ns) + " -n ";
}

}  // namespace

void EnterNetns(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  const int rc = setns(fd, CLONE_NEWNET);
  const int err = errno;
  close(fd);
  if (rc != 0) throw std::runtime_error("setns " + path + ": " + std::strerror(err));
}

HttpReply HttpIn(pid_t ns, uint16_t port, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers,
                 std::chrono::milliseconds limit) {
  return InNetns(ns, [&] { return Http(port, method, target, headers, limit); });
}

bool WaitServingIn(pid_t ns, uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (HttpIn(ns, port, "GET", "/zebdevs/DevicesConInfos.QORT", {}, 1s).status == 200) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

UdpSocket::UdpSocket(pid_t ns, uint16_t port) {
  fd_ = InNetns(ns, [port] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
      const int err = errno;
      close(fd);
      throw std::runtime_error("udp port " + std::to_string(port) + ": " + std::strerror(err));
    }
    return fd;
  });
  sockaddr_in at{};
  socklen_t len = sizeof at;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
  port_ = ntohs(at.sin_port);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) close(fd_);
}

bool UdpSocket::SendTo(const std::string& ip, uint16_t port, std::string_view bytes) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof to) == static_cast<ssize_t>(bytes.size());
}

std::optional<Datagram> UdpSocket::Receive(std::chrono::milliseconds limit) const {
  pollfd pf{fd_, POLLIN, 0};
  if (poll(&pf, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  std::string buf(65536, '\0');
  sockaddr_in from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Datagram d;
  d.bytes.assign(buf.data(), static_cast<size_t>(n));
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  d.from_ip = ip;
  d.from_port = ntohs(from.sin_port);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(c), sizeof info);
    char to[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &info.ipi_addr, to, sizeof to);
    d.to_ip = to;
  }
  return d;
}

Lan::Lan() {
  switch_ = Holder();
  try {
    Sh(In(switch_) + "ip link add " + kBridge + " type bridge && " + In(switch_) + "ip link set " +
       kBridge + " up");
  } catch (...) {
    Reap(switch_);
    throw;
  }
}

Lan::~Lan() {
  for (const pid_t pid : holders_) Reap(pid);
  Reap(switch_);
}

std::string Lan::Address(int n) {
  return "10.9.0." + std::to_string(n);
}

void Lan::Plug(pid_t ns, int n) {
  // The switch's end is named after the host: unique within this switch, which is all it
  // needs, as it lives in the switch's namespace. The host's end is "lan0", a name the
  // agent's scanners leave alone, so that discovery tests see discovery only.
  const std::string port = "v" + std::to_string(n);
  Sh(In(switch_) + "ip link add " + port + " type veth peer name lan0 netns " + std::to_string(ns) +
     " && " + In(switch_) + "ip link set " + port + " master " + kBridge + " up");
  // The default route lets the limited broadcast 255.255.255.255 leave through lan0.
  Sh(In(ns) + "sh -c 'ip link set lo up && ip addr add " + Address(n) +
     "/24 dev lan0 && ip link set lan0 up && ip route add default dev lan0'");
}

pid_t Lan::AddHost(int n) {
  const pid_t pid = Holder();
  holders_.push_back(pid);
  Plug(pid, n);
  return pid;
}

void Lan::StartAgent(Agent& a, int n, const std::vector<std::string>& args,
                     const std::function<void(pid_t)>& before) {
  StartAgentWired(a, args, [&](pid_t pid) {
    Plug(pid, n);
    if (before) before(pid);
  });
}

void StartAgentWired(Agent& a, const std::vector<std::string>& args,
                     const std::function<void(pid_t)>& wire) {
  // The launcher waits (boundedly) for the marker, written once the namespace is wired.
  const std::string marker = a.Root() + "/.lan-ready";
  a.SetLauncher({"unshare", "--net", "--", "sh", "-c",
                 "m=$1; shift; i=0; while [ ! -e \"$m\" ]; do i=$((i+1)); "
                 "[ $i -gt 200 ] && exit 97; sleep 0.05; done; exec \"$@\"",
                 "sh", marker});
  a.Start(args);
  AwaitOwnNetns(a.Pid());
  if (wire) wire(a.Pid());
  std::ofstream(marker) << "ready\n";
}

void RunShell(const std::string& cmd, std::chrono::milliseconds limit) {
  Sh(cmd, limit);
}

pid_t SpawnQuiet(const std::vector<std::string>& words, int out_fd) {
  return Spawn(words, out_fd, true);
}

void EndProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);  // politely first
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(10ms);
  }
  Reap(pid);
}

std::string OutputIn(pid_t ns, std::vector<std::string> words, std::chrono::milliseconds limit) {
  words.insert(words.begin(), {"nsenter", "-t", std::to_string(ns), "-n", "--"});
  std::string out;
  int status = 0;
  if (!Captured(words, true, limit, out, status))
    throw std::runtime_error("timed out: " + words[5]);
  return out;
}

Netns::Netns() : pid_(Holder()) {}

Netns::~Netns() {
  Reap(pid_);
}

void Netns::Sh(const std::string& cmd) const {
  ShIn(pid_, cmd);
}

void ShIn(pid_t ns, const std::string& cmd) {
  std::string quoted = "'";
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  ::e2e::Sh(In(ns) + "sh -c " + quoted);
}

void Veth(pid_t a, const std::string& a_name, pid_t b, const std::string& b_name) {
  // Made in a's namespace with its peer sent straight to b's, so no name is ever seen here.
  ::e2e::Sh(In(a) + "ip link add " + a_name + " type veth peer name " + b_name + " netns " +
            std::to_string(b));
  ::e2e::Sh(In(a) + "ip link set " + a_name + " up");
  ::e2e::Sh(In(b) + "ip link set " + b_name + " up");
}

void Lan::StartAgentIn(Agent& a, pid_t ns, const std::vector<std::string>& args) {
  a.SetLauncher({"nsenter", "-t", std::to_string(ns), "-n", "--"});
  a.Start(args);
}

}  // namespace e2e
