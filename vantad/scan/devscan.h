// The device scanner: the list of devices found on the local networks, its lock, and the
// request and running flags through which the routes, the scheduler and the finders talk.
// Flags are single booleans, each read and written atomically without a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorlibs/vanta_device.h"
#include "qorlibs/vanta_identity.h"

class QORDevScan {
 public:
  // `me` is the installation identity, owned by the agent and alive for the process.
  explicit QORDevScan(const TQORLicense& me) : me_(me) {}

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

  // Replaces the list with that of the instance serving on this machine; 0 on success, 1 when
  // none answered. The pull itself comes with the discovery protocol; until then no instance
  // is asked and the answer is 1.
  int GetDataFromHttpServer() { return 1; }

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
  std::vector<QORDeviceScanType> QORDevices;
};
