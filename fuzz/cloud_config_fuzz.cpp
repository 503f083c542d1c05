// libFuzzer target for replies of the cloud configuration service: a reply body through the
// rules that decide whether it is accepted and what the record takes from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/log_check.h"
#include "qorlibs/json.h"
#include "vantad/base/log.h"
#include "vantad/detect/cloud_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const TCloudReply reply = ParseCloudReply(body);
  const int64_t asked = reply.rec.Cliente->Id;
  if (!ReplyIsFor(reply, asked)) return 0;
  const qor::TTime now = qor::TTime::Now();
  VantaClientConnectionInfoType accepted = AcceptedConfiguration(reply, now);
  VantaConnectionInfoType rec;
  rec.Cliente.Mutable().Id = asked;
  std::vector<std::string> lines;
  const std::vector<TNuvemDbRow> rows = {{1294, "nuvem-a", "192.168.0.7", 5401}};
  (void)MergeAcceptedConfiguration(rec, std::move(accepted), now, 1294, rows, lines);
  for (const auto& line : lines) vlog::Line(line);  // as the refresh logs them
  (void)qjson::Marshal(rec);
  return 0;
}
