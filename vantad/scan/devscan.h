// The device scanner: the list of devices found on the local networks, its lock, and the
// request and running flags through which the routes, the scheduler and the finders talk.
// Flags are single booleans, each read and written atomically without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"

class TUdpDiscovery;

class QORDevScan {
 public:
  // `me` is the installation identity and `myid` the description sent to discovery peers,
  // both owned by the agent and alive for the process.
  QORDevScan(const TQORLicense& me, const TQORDeviceScanMyId& myid);
  ~QORDevScan();
  QORDevScan(const QORDevScan&) = delete;
  QORDevScan& operator=(const QORDevScan&) = delete;

  // Starts the UDP discovery loop (listener and request sender) and returns; `port` is the
  // protocol's port, another one only in tests. Stop ends it (tests; the agent never stops).
  void Init(uint16_t port = 59039);
  void Stop();
  // The HTTP port of this installation's configuration: the second place a client-role
  // instance pulls the list from.
  std::atomic<int> WebServerPort{9101};

  std::mutex lock;  // guards QORDevices
  std::atomic<bool> ScanOnvifNow{false};
  std::atomic<bool> ScanOnvif_Running{false};
  std::atomic<bool> ListenOk{false};
  std::atomic<bool> ScanDevicesNow{false};
  std::atomic<bool> Scan_udp_running{false};
  std::atomic<bool> Scan_arp_Now{false};
  std::atomic<bool> Scan_arp_running{false};
  std::atomic<bool> Scan_icmp_running{false};

  // A copy of the list, taken under the lock; none while no device was ever listed.
  std::optional<std::vector<QORDeviceScanType>> CopyDevices();

  // Replaces the list with that of the instance of this installation serving on this machine
  // (port 9101, then the configured port); 0 on success, 1 when none answered with a list.
  int GetDataFromHttpServer();

  // Merges one sighting into the list, as one step under the lock: the address is the key;
  // a known address keeps its first sighting time, its first MAC (upper-cased, with its
  // vendor) and its ONVIF and video marks, and takes everything else from the newcomer. A new
  // address is appended. `dev` is changed in place (trimmed, time stamps set).
  void InsertDev(QORDeviceScanType& dev);

  // The address of a device by its device id: "127.0.0.1" for this installation's own id,
  // else the address of the first listed device with that id, else empty text.
  std::string getDevIp_FromDevId(int64_t devid);

 private:
  const TQORLicense& me_;
  const TQORDeviceScanMyId& myid_;
  std::vector<QORDeviceScanType> QORDevices;
  std::unique_ptr<TUdpDiscovery> udp_;
};
