// The discovery listener's handling of sealed replies with a thousand devices listed: one
// datagram opened, read and merged into the list (the merge searches the list by address),
// as the listener thread does for every reply it hears.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/udp_discovery.h"

namespace {

void BM_ReplyIntoList(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const TQORLicense me = DefaultLicense();
  const TQORDeviceScanMyId myid;
  QORDevScan scan(me, myid);
  TUdpDiscovery handler({&scan, nullptr, nullptr, 0});
  // An agent's reply as it travels.
  const std::string reply = C_Encrypt_String(
      R"({"tick":1766217600,"clienteId":4368,"devid":1294,"idShowStr":"100 001 294",)"
      R"("app":"vantad","builddate":"2026-12-20"})");
  std::vector<std::string> senders;
  for (int i = 0; i < devices; ++i)
    senders.push_back("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  for (const auto& ip : senders) handler.HandleDatagram(reply, ip, 59039);
  size_t i = 0;
  for (auto _ : state) {
    handler.HandleDatagram(reply, senders[i], 59039);
    i = (i + 1) % senders.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyIntoList)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
