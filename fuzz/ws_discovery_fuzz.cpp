// libFuzzer target for WS-Discovery answers: any host on the LAN may answer the ONVIF probe,
// with whatever bytes it likes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/log_check.h"
#include "vantad/scan/ws_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  // Heard on 192.168.1.0/24 from 192.168.1.20: the choice of the address to list is exercised
  // for hosts inside and outside the receiving network.
  const onvif::TAnswerOrigin origin{{TIfAddr4{0xC0A80100u, 24}}, 0xC0A80114u};
  QORDeviceScanType dev;
  std::string err;
  const onvif::TAnswer a = onvif::ReadProbeAnswer(answer, origin, dev, &err);
  if (a == onvif::TAnswer::kNotXml && err.empty()) __builtin_trap();  // a failure says why
  if (a == onvif::TAnswer::kNotXml) onvif::LogUnreadableAnswer(err);  // as the pass logs it
  return 0;
}
