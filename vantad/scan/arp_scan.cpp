// The ARP scan: for each interface of the scan scope (scan_scope.h), the ICMP sweep first, then
// passes of ARP requests over its network while a reader logs the hosts that answer. The scan only
// logs; the device list is filled by the sweep.
//
// Threads: one per scanned interface and one reader beside it, all joined before the scan
// returns, so nothing of a scan outlives it. The capture is opened blocking as libpcap hands
// it out, but the reader waits on its descriptor itself (non-blocking reads, a bounded poll
// that also watches the stop signal): a reader parked inside libpcap could only be woken by
// traffic.
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "vantad/base/log.h"
#include "vantad/scan/arp_frames.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/interfaces.h"

namespace arp {
namespace {

constexpr int kSnapLen = 65536;
constexpr int kBufferTimeoutMs = 10;
// Longest the reader sleeps without looking at the stop flag, should the wake-up descriptor
// be missing.
constexpr int kReaderPollMs = 100;

struct ReaderContext {
  const TInterface* itf;
  const ReplySink* sink;
};

void OnPacket(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
  const auto* ctx = reinterpret_cast<const ReaderContext*>(user);
  const auto reply = ForeignReply(std::span<const uint8_t>(bytes, h->caplen), ctx->itf->hw);
  if (!reply) return;
  vlog::Logf("IP {} is at {}", Dotted(reply->sender_ip), MacText(reply->sender_hw));
  if (*ctx->sink) (*ctx->sink)(*reply);
}

}  // namespace

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::Raise() {
  raised_ = true;
  if (fd_ >= 0) {
    const uint64_t one = 1;
    // Only the readiness matters; a full counter is readable as well.
    [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof one);
  }
}

pcap_t* OpenCapture(const std::string& ifname, std::string* err) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_live(ifname.c_str(), kSnapLen, 1, kBufferTimeoutMs, errbuf);
  if (p == nullptr && err) *err = errbuf;
  return p;
}

Error writeARP(pcap_t* capture, const TInterface& itf, const TIfAddr4& net) {
  const Targets t = TargetsOf(net.addr, net.Mask());
  Frame frame = BuildRequest(itf.hw, net.addr, t.first);
  for (uint32_t i = 0; i < t.count; ++i) {
    SetTarget(frame, t.first + i);
    if (pcap_sendpacket(capture, frame.data(), static_cast<int>(frame.size())) != 0)
      return std::string(pcap_geterr(capture));
  }
  return std::nullopt;
}

void readARP(pcap_t* capture, const TInterface& itf, const StopSignal& stop,
             const ReplySink& sink) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (pcap_setnonblock(capture, 1, errbuf) != 0) {
    vlog::Logf("interface {}: {}", itf.name, errbuf);
    return;
  }
  ReaderContext ctx{&itf, &sink};
  pollfd fds[2] = {{pcap_get_selectable_fd(capture), POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
  while (!stop.Raised()) {
    const int n = pcap_dispatch(capture, -1, OnPacket, reinterpret_cast<u_char*>(&ctx));
    if (n < 0) return;    // the capture failed or was broken off: nothing more to come
    if (n > 0) continue;  // a burst: drain it before waiting again
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, kReaderPollMs) < 0 && errno != EINTR) return;
    // The interface went away or down: the capture delivers no more packets.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
  }
}

Error scan(const TInterface& itf, const TScanSettings& settings, const ReplySink& sink) {
  if (itf.v4.empty()) return "no good IP network found";
  const TIfAddr4 net = itf.v4.front();
  if (net.addr >> 24 == 127) return "skipping localhost";
  const uint32_t mask = net.Mask();
  if ((mask >> 24 & 0xff) != 0xff || (mask >> 16 & 0xff) != 0xff)
    return "mask means network is too large";
  vlog::Logf("Using network range {} for interface {}", WithPrefix(net), itf.name);

  std::string err;
  pcap_t* capture = OpenCapture(itf.name, &err);
  if (capture == nullptr) return err;
  StopSignal stop;
  std::thread reader;
  try {
    reader = std::thread([&] { readARP(capture, itf, stop, sink); });
  } catch (const std::system_error& e) {
    pcap_close(capture);
    return std::string(e.what());
  }

  Error result;
  for (int64_t pass = 0; pass < settings.arp_passes; ++pass) {
    if (auto e = writeARP(capture, itf, net)) {
      vlog::Logf("error writing packets on {}: {}", itf.name, *e);
      result = std::move(e);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settings.arp_pause_ms));
  }
  stop.Raise();
  reader.join();
  pcap_close(capture);
  return result;
}

}  // namespace arp

bool QORDevScan::ignoreThisInterface(const std::string& name) {
  return ::ignoreThisInterface(name);
}

void QORDevScan::arpscan_run() {
  vlog::Logf("ARP SCAN start");
  std::vector<scanscope::TEntry> scope;
  std::string err;
  if (!ScanScope(scope, &err)) {
    vlog::Logf("ERRO: {}", err);
    return;
  }
  // Each interface's scan starts once its own sweep is done and runs beside the sweeps and
  // scans of the interfaces after it. For the change events the sweeps make one ICMP scan and
  // the interfaces' passes one ARP scan; an interface whose scan failed missed no one.
  const devevents::TScanScope arp_round(events_, devevents::TSource::kArp);
  std::optional<devevents::TScanScope> icmp_round(std::in_place, events_,
                                                  devevents::TSource::kIcmp);
  std::vector<std::thread> tasks;
  const auto run = [settings = settings_, events = events_](const TInterface& itf) {
    arp::ReplySink sink;
    if (events)
      sink = [events](const arp::Message& m) {
        devevents::TSighting s;
        s.source = devevents::TSource::kArp;
        s.ip = Dotted(m.sender_ip);
        s.mac = arp::MacText(m.sender_hw);
        events->Seen(s);
      };
    if (auto e = arp::scan(itf, settings, sink)) {
      vlog::Logf("interface {}: {}", itf.name, *e);
    } else if (events) {
      const arp::Targets t = arp::TargetsOf(itf.v4.front().addr, itf.v4.front().Mask());
      if (t.count > 0) events->Covered(devevents::TSource::kArp, {t.first, t.first + t.count - 1});
    }
  };
  for (const auto& entry : scope) {
    const TInterface& itf = entry.itf;
    if (!entry.Scanned()) {
      vlog::Logf("ARP SCAN: Ignore: {}", itf.name);
      continue;
    }
    icmp_run_scan(itf.name);
    try {
      tasks.emplace_back(run, itf);
    } catch (const std::system_error& e) {
      vlog::Logf("interface {}: {}", itf.name, e.what());
    }
  }
  icmp_round.reset();
  for (std::thread& t : tasks) t.join();
  vlog::Logf("ARP SCAN end");
}

void QORDevScan::arpscan_run_teste() {
  vlog::Logf("ARP SCAN start");
  std::vector<scanscope::TEntry> scope;
  std::string err;
  if (!ScanScope(scope, &err)) {
    vlog::Logf("ERRO: {}", err);
    return;
  }
  for (const auto& entry : scope) {
    const TInterface& itf = entry.itf;
    if (!entry.Scanned()) {
      vlog::Logf("ARP SCAN: Ignore: {}", itf.name);
      continue;
    }
    icmp_run_scan(itf.name);
    if (auto e = arp::scan(itf, settings_)) vlog::Logf("interface {}: {}", itf.name, *e);
    break;
  }
  vlog::Logf("ARP SCAN end");
}
