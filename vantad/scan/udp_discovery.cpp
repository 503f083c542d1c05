// The discovery protocol's listener, request sender and sends. Plain POSIX sockets: the
// listener is one socket read in bounded waits, and a send is a socket opened, written once
// and closed, as the protocol's peers expect replies from a fresh port.
#include "vantad/scan/udp_discovery.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "qorlibs/seal/seal.h"
#include "qorlibs/strings.h"
#include "qorlibs/vanta_device.h"
#include "vantad/base/log.h"
#include "vantad/base/tasks.h"
#include "vantad/scan/devscan.h"

namespace {

// Finds other agents on the local network and answers their searches. The listener thread opens
// each datagram and splits by content: a record with a port is a request and gets two replies,
// while one without a port goes into the scan object's device list. A second thread, started by
// the first listen attempt, broadcasts requests. The two threads share the scan object's ListenOk
// and ScanDevicesNow flags and the stop flag, and they sleep through Pause so that Stop can wake
// them.
constexpr size_t kReceiveBuffer = 8192;
constexpr int kRetryPauseMs = 5000;
constexpr int kRequestPauseMs = 5000;
constexpr int kWaitStepMs = 300;
// 100 steps of 300 ms make 30 s, which with the 5 s pause after each request gives the 35 s
// period.
constexpr int kWaitSteps = 100;

int64_t UnixSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

// Closes the descriptor on every way out.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) close(fd);
  }
};

// The last send error of each destination. A machine without a route for the broadcast (only
// loopback, no default route) fails every request the same way: its error is written when it
// first shows and whenever its text changes, not every 35 s. A send that works forgets it.
class TSendErrors {
 public:
  // True when `error` is not what `addr` failed with last time.
  bool Changed(const std::string& addr, const std::string& error) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = last_.find(addr);
    if (it != last_.end() && it->second == error) return false;
    if (it == last_.end() && last_.size() >= kMaxKept) last_.clear();  // requesters come and go
    last_[addr] = error;
    return true;
  }
  void Sent(const std::string& addr) {
    std::lock_guard<std::mutex> g(mu_);
    if (!last_.empty()) last_.erase(addr);
  }

 private:
  static constexpr size_t kMaxKept = 256;
  std::mutex mu_;
  std::map<std::string, std::string> last_;
};

TSendErrors& SendErrors() {
  static TSendErrors* e = new TSendErrors;  // sends may run while the process ends
  return *e;
}

}  // namespace

std::pair<std::string, int64_t> HostInfo(const std::string& hostport) {
  const size_t first = hostport.find(':');
  if (first == std::string::npos) return {std::string(), 0};
  const size_t second = hostport.find(':', first + 1);
  const std::string_view port_text = std::string_view(hostport).substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  long long port = 0;
  if (!u_strings::ParseDecimal(port_text, port)) port = 0;
  return {hostport.substr(0, first), static_cast<int64_t>(port)};
}

void udp_send(const std::string& addr, std::string text, bool seal) {
  if (seal) text = C_Encrypt_String(text);
  const auto [host, port] = HostInfo(addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  TFd s;
  const char* err = nullptr;
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    err = "invalid address";
  } else if ((s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) < 0) {
    err = std::strerror(errno);
  } else {
    const int on = 1;
    if (setsockopt(s.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      err = std::strerror(errno);
  }
  if (err != nullptr) {
    if (!SendErrors().Changed(addr, err)) return;
    vlog::WriteStdout(fmt::format("Some error dial udp {}: {}\n", addr, err));
    if (host == "255.255.255.255")
      vlog::Logf(
          "discovery: the broadcast to {} cannot leave this machine ({}): no network "
          "with a route for it yet; devices of the LAN are not asked until there is one "
          "(this error is written again only when it changes)",
          addr, err);
    return;
  }
  SendErrors().Sent(addr);
  [[maybe_unused]] const ssize_t n = send(s.fd, text.data(), text.size(), MSG_NOSIGNAL);
}

void TUdpDiscovery::Start() {
  stop_ = false;
  loop_ = std::thread([this] { qor_disc_udp_init(); });
}

void TUdpDiscovery::Stop() {
  {
    // Set under the mutex so that the change cannot fall between a waiter's test of the flag and
    // its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The listener is joined first because it is the thread that creates sender_; after that sender_
  // can no longer change.
  if (loop_.joinable()) loop_.join();
  if (sender_.joinable()) sender_.join();
}

bool TUdpDiscovery::Pause(int ms) {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
  return !stop_;
}

void TUdpDiscovery::qor_disc_udp_init() {
  while (!stop_) {
    // A result of 1 means the bind failed. After a stop the result is 0, and Pause then returns
    // false at once, which ends the loop.
    if (qor_disc_udp_listen() == 1 && env_.pull) env_.pull();
    if (!Pause(kRetryPauseMs)) return;
  }
}

int TUdpDiscovery::qor_disc_udp_listen() {
  env_.scan->ListenOk = false;
  // This function runs again after every failed bind, and assigning to a thread that is still
  // running would terminate the process. Only the loop's thread touches the flag, so it needs no
  // lock.
  if (!sender_started_) {
    sender_started_ = true;
    sender_ = std::thread([this] { qor_disc_udp_listen_send_request(); });
  }
  return qor_disc_udp_listen_port(env_.port);
}

int TUdpDiscovery::qor_disc_udp_listen_port(uint16_t port) {
  TFd s;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0 || bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    vlog::Logf("Udp listen port: {} Some error listen udp 0.0.0.0:{}: bind: {}", port, port,
               std::strerror(errno));
    return 1;
  }
  env_.scan->ListenOk = true;
  std::string buf(kReceiveBuffer, '\0');
  while (!stop_) {
    pollfd p{s.fd, POLLIN, 0};
    const int ready = poll(&p, 1, 500);  // bounded, so that Stop is seen
    // A timeout and a failed poll both lead back to the stop test.
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // A longer datagram is cut to the buffer's length.
    const ssize_t n =
        recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN) vlog::Logf("Some error  {}", std::strerror(errno));
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // The view points into the reused buffer, so the datagram is handled completely before the
    // next receive overwrites it.
    HandleDatagram(std::string_view(buf.data(), static_cast<size_t>(n)), ip, ntohs(from.sin_port));
  }
  return 0;
}

void TUdpDiscovery::HandleDatagram(std::string_view bytes, const std::string& from_ip,
                                   uint16_t from_port) {
  const std::string text = C_DeCrypt_String(bytes);
  if (text.empty()) {
    decrypt_errors_.Logf("qor_disc_udp_listen@90 decript error: {}", vlog::Outside(bytes));
    return;
  }
  QORDeviceScanType dev;
  qjson::Read(text, dev);
  if (dev.Port.has_value()) {
    TQORDeviceScanMyId me = env_.myid ? env_.myid() : TQORDeviceScanMyId{};
    me.Tick = UnixSeconds();
    const int64_t port = *dev.Port;
    // A port no datagram can be sent to gets no answer: the sender's own port is not a
    // stand-in, as the requester listens where it said.
    if (port < 1 || port > 65535) return;
    udp_send_any(fmt::format("{}:{}", from_ip, port), me, true);
    udp_send_any(fmt::format("255.255.255.255:{}", port), me, true);
    return;
  }
  dev.Ip = HostInfo(fmt::format("{}:{}", from_ip, from_port)).first;
  dev.LastSeen = qor::TTime::Now();
  dev.FromBroadcast = true;
  env_.scan->InsertDev(dev);
}

void TUdpDiscovery::qor_disc_udp_listen_send_request() {
  while (!stop_) {
    // Without a bound listener the request is delayed by a second, not skipped.
    if (!env_.scan->ListenOk && !Pause(1000)) return;
    TQORDeviceScanRequest req;
    req.Port = env_.port;
    req.Tick = UnixSeconds();
    udp_send(fmt::format("255.255.255.255:{}", env_.port), qjson::Marshal(req), true);
    if (!Pause(kRequestPauseMs)) return;
    // Clearing the flag after the fixed pause keeps at least 5 s between two broadcasts, however
    // often a scan is asked for. From here on, raising it ends the wait within one 300 ms step.
    env_.scan->ScanDevicesNow = false;
    for (int i = 0; i < kWaitSteps && !env_.scan->ScanDevicesNow; ++i)
      if (!Pause(kWaitStepMs)) return;
  }
}

// The list's side of the discovery lives here, beside the loop it starts, so that the list
// (devscan.cpp) needs nothing of the protocol: arrows go from the discovery to the list only.
void QORDevScan::Init(uint16_t port) {
  TUdpDiscovery::Env env;
  env.scan = this;
  env.myid = [this] { return *myid_.Get(); };
  // The pull waits on HTTP for up to ten seconds: it runs on the pool, so the bind retries
  // keep their pace.
  env.pull = [this] { BlockingPool().Post([this] { GetDataFromHttpServer(); }); };
  env.port = port;
  udp_ = std::make_shared<TUdpDiscovery>(std::move(env));
  udp_->Start();
}

void QORDevScan::StopDiscovery() {
  if (udp_) udp_->Stop();
}
