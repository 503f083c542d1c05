// Fuzz target: arbitrary bytes read as a connection record and as a device-list reply. Whatever
// is read must write back as valid JSON that reads again to the same text (after the one
// settling of bytes that are not UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/log_check.h"
#include "qorlibs/json.h"
#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_device.h"

template <class T>
static void RoundTrip(std::string_view in) {
  T rec;
  if (!qjson::Read(in, rec)) return;
  std::string out;
  if (!qjson::Write(out, rec)) return;  // a time outside RFC 3339 years cannot be written
  T again;
  if (!qjson::Read(out, again)) abort();
  std::string out2;
  if (!qjson::Write(out2, again)) abort();
  // A byte that is not UTF-8 is written as the escape \ufffd, which reads back as the character
  // and is written as it is from then on: the text settles at the second writing.
  T third;
  if (!qjson::Read(out2, third)) abort();
  std::string out3;
  if (!qjson::Write(out3, third) || out3 != out2) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  RoundTrip<VantaConnectionInfoType>(in);
  RoundTrip<TQORDeviceScanResult>(in);
  return 0;
}
