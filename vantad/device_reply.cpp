// The device routes' reply, encoded on the first request after a change.
#include "vantad/device_reply.h"

TDeviceReplies::Bytes TDeviceReplies::Reply(bool with_running) {
  Key key;
  if (with_running) {
    key.flags = (scan_.Scan_udp_running ? 1u : 0u) | (scan_.Scan_icmp_running ? 2u : 0u) |
                (scan_.ScanOnvif_Running ? 4u : 0u) | (scan_.Scan_arp_running ? 8u : 0u);
  }
  const auto me = me_.Get();
  key.clienteid = me->ClienteId;
  key.devid = me->DevId;
  key.gid = me->IdShowStr;
  key.host = host_.Get();

  std::lock_guard<std::mutex> g(mu_);
  Entry& e = entries_[with_running ? 1 : 0];
  // The generation is read last: a sighting that lands after it makes the next request encode.
  key.generation = scan_.ListGeneration();
  if (e.bytes && e.key == key) return e.bytes;

  TQORDeviceScanResult r;
  r.Server_clienteid = key.clienteid;
  r.Server_gid = key.gid;
  r.Server_id = key.devid;
  r.Scan_udp_running = (key.flags & 1u) != 0;
  r.Scan_icmp_running = (key.flags & 2u) != 0;
  r.Scan_Onvif_running = (key.flags & 4u) != 0;
  r.Scan_arp_running = (key.flags & 8u) != 0;
  r.Host = *key.host;
  r.Devices = scan_.CopyDevices(&key.generation);
  r.DevCount = r.Devices ? static_cast<int64_t>(r.Devices->size()) : 0;
  std::string text;
  if (!qjson::Write(text, r)) return nullptr;
  text += '\n';
  auto bytes = vhttp::FileBytes::Make(std::move(text));
  e.key = std::move(key);
  e.bytes = bytes;
  return bytes;
}
