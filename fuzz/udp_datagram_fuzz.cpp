// libFuzzer target for the UDP discovery handler: every device on the LAN may send datagrams
// to port 59039. The first byte chooses whether the rest goes in as it came (mostly failing to
// open) or sealed first, so that the record reading behind the seal is reached as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/udp_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static qor::TPublished<TQORLicense> me{DefaultLicense()};
  static qor::TPublished<TQORDeviceScanMyId> myid;
  static QORDevScan* scan = new QORDevScan(me, myid);
  static TUdpDiscovery* disc = [] {
    TUdpDiscovery::Env env;
    env.scan = scan;
    env.myid = [] { return *myid.Get(); };
    env.port = 1;  // replies to a request go nowhere useful inside the fuzzer's namespace
    return new TUdpDiscovery(env);
  }();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string bytes = data[0] & 1 ? C_Encrypt_String(rest) : std::string(rest);
  disc->HandleDatagram(bytes, "127.0.0.1", 59039);
  (void)scan->CopyDevices();
  return 0;
}
