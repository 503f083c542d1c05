// The ICMP sweep as the device scanner runs it: the facility (icmp_facility.h) pings the
// machine's small networks, and each host that answered is logged and merged into the device
// list with its round-trip time, MAC and name. The ARP scan runs it once per interface.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "qorlibs/strings.h"
#include "vantad/base/log.h"
#include "vantad/base/metrics.h"
#include "vantad/scan/device_events.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/icmp_facility.h"

namespace icmpsweep {

namespace {

// Right-aligns `s` in `width` characters, counting UTF-8 sequences (the micro sign is one).
std::string PadLeft(std::string_view s, size_t width) {
  const size_t chars = static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
  std::string out(chars < width ? width - chars : 0, ' ');
  out.append(s);
  return out;
}

}  // namespace

Options AgentOptions(const std::string& ifname, const TScanSettings& s, bool superuser) {
  Options o;
  o.interface = ifname;
  o.wait = std::chrono::milliseconds(s.icmp_wait_ms);
  o.datagram = !superuser;
  o.names = true;
  o.dns_server = s.dns_server;
  o.name_wait = std::chrono::milliseconds(1000);
  o.macs = true;
  return o;
}

std::string RttText(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  // Through unsigned arithmetic, so that the most negative span has a magnitude too.
  const uint64_t u = n < 0 ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  const std::string sign = n < 0 ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + "µs";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + "ms";
  const uint64_t secs = u / 1000000000;
  const uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(s) + "s";
  return sign + std::to_string(s) + "s";
}

std::string LogLine(size_t position, const Host& h) {
  std::string pos = std::to_string(position);
  if (pos.size() < 3) pos.insert(0, 3 - pos.size(), '0');
  return "[" + pos + "] " + PadLeft(Dotted(h.addr), 15) + ", " + PadLeft(RttText(h.rtt), 6) + ", " +
         PadLeft(h.mac, 17) + ", " + h.name + "\n";
}

QORDeviceScanType DeviceOf(const Host& h) {
  QORDeviceScanType d;
  d.Icmp = true;
  d.Ip = std::string(u_strings::Trim(Dotted(h.addr)));
  d.Mac = devevents::NormalMac(h.mac);
  d.Banner = h.name;
  d.Time = h.rtt;
  return d;
}

}  // namespace icmpsweep

void QORDevScan::icmp_run_scan(const std::string& ifname) {
  vlog::Logf("ICMP start");
  Scan_icmp_running = true;
  // False again on every way out, an exception included.
  struct Running {
    TScanFlag& flag;
    ~Running() { flag = false; }
  } running{Scan_icmp_running};
  const devevents::TScanScope round(events_, devevents::TSource::kIcmp);

  std::vector<icmpsweep::Host> hosts;
  std::string err;
  const auto t0 = std::chrono::steady_clock::now();
  const bool swept =
      icmpsweep::Sweep(icmpsweep::AgentOptions(ifname, settings_, getuid() == 0), hosts, &err);
  vmetrics::Observe(scanmetrics::kIcmp, scanmetrics::kIcmpHelp,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  if (!swept) {
    vlog::Logf("ICMP Scan error: {}", err);
    return;
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Every address sent to was looked at, whether it answered or not.
    if (events_) events_->Covered(devevents::TSource::kIcmp, {hosts[i].addr, hosts[i].addr});
    if (!hosts[i].active) continue;
    vlog::Line(icmpsweep::LogLine(i + 1, hosts[i]));
    QORDeviceScanType d = icmpsweep::DeviceOf(hosts[i]);
    InsertDev(d);
  }
  vlog::Logf("ICMP end");
}
