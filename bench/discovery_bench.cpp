// The discovery listener's handling of sealed replies, as the listener thread does for every
// reply it hears: one datagram opened, read and merged into the list (the merge finds its entry
// by address), with 1 000 and with 16 384 devices listed, and a new address into a full list
// (the entry seen longest ago makes room). Before the benchmarks: the memory one listed device
// costs beyond the bytes of its reply, with the list at its default bound, judged against 2 KiB.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "qorlibs/license.h"
#include "qorlibs/seal/seal.h"
#include "vantad/scan/devscan.h"
#include "vantad/scan/udp_discovery.h"

namespace {

// An agent's reply as it travels.
const std::string kAgentReply =
    R"({"tick":1766217600,"clienteId":4368,"devid":1294,"idShowStr":"100 001 294",)"
    R"("app":"vantad","builddate":"2026-12-20"})";

// A suite camera's reply with most of what such a device reports: model, versions, MAC,
// upgrade state and ports.
std::string CameraReply(int i) {
  return R"({"clienteId":4368,"devid":)" + std::to_string(20000 + i) + R"(,"idShowStr":"100 020 )" +
         std::to_string(i % 1000) +
         R"(","app":"camera-firmware","builddate":"2026-11-30 18:22:04",)"
         R"("versao_string":"4.12.7-r3","hw_model":"R40817",)"
         R"("hw_model_description":"Camera dome 4 MP IR 30 m","hw_modeln":40817,)"
         R"("mac":"AA:BB:CC:00:11:22","mac_local":true,"online":true,"scanning":false,)"
         R"("R40817":{"upgrade":false,"upgrade_ret":0,"upgrade_running":false,)"
         R"("upgrade_status":"idle"},"ports":[{"desc":"http","port":80,"ret":0},)"
         R"({"desc":"rtsp","port":554,"ret":0}]})";
}

std::string Sender(int i) {
  return "10." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
         std::to_string(i % 250 + 1);
}

size_t HeapInUse() {
  return mallinfo2().uordblks;
}

// Fills a list of `devices` with camera replies and reports the heap it took per device, and
// how much of that is beyond the reply's own bytes (its plain JSON text).
bool MeasureMemory(int devices) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  std::vector<std::string> sealed;
  sealed.reserve(static_cast<size_t>(devices));
  size_t reply_bytes = 0;
  for (int i = 0; i < devices; ++i) {
    const std::string plain = CameraReply(i);
    reply_bytes += plain.size();
    sealed.push_back(C_Encrypt_String(plain));
  }
  malloc_trim(0);
  const size_t before = HeapInUse();
  size_t per_device = 0;
  {
    auto scan = std::make_unique<QORDevScan>(me, myid);
    TUdpDiscovery handler({scan.get(), nullptr, nullptr, 0});
    for (int i = 0; i < devices; ++i) handler.HandleDatagram(sealed[i], Sender(i), 59039);
    const size_t after = HeapInUse();
    per_device = (after - before) / static_cast<size_t>(devices);
    if (scan->DeviceCount() != static_cast<size_t>(devices)) {
      std::printf("listed %zu of %d devices\n", scan->DeviceCount(), devices);
      return false;
    }
  }
  const size_t reply = reply_bytes / static_cast<size_t>(devices);
  const long beyond = static_cast<long>(per_device) - static_cast<long>(reply);
  const bool ok = beyond <= 2048;
  std::printf(
      "memory per listed device (%d devices): %zu bytes of heap, reply %zu bytes, %ld beyond the "
      "reply: %s (at most 2048)\n",
      devices, per_device, reply, beyond, ok ? "PASS" : "FAIL");
  return ok;
}

void BM_ReplyIntoList(benchmark::State& state) {
  const int devices = static_cast<int>(state.range(0));
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  TUdpDiscovery handler({&scan, nullptr, nullptr, 0});
  const std::string reply = C_Encrypt_String(kAgentReply);
  std::vector<std::string> senders;
  for (int i = 0; i < devices; ++i) senders.push_back(Sender(i));
  for (const auto& ip : senders) handler.HandleDatagram(reply, ip, 59039);
  size_t i = 0;
  for (auto _ : state) {
    handler.HandleDatagram(reply, senders[i], 59039);
    i = (i + 1) % senders.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyIntoList)->Arg(1000)->Arg(16384);

// Every reply from an address not listed, into a list at its default bound: each one gives up
// the entry seen longest ago (a flood of forged senders).
void BM_NewAddressIntoFullList(benchmark::State& state) {
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  const qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan(me, myid);
  const int bound = static_cast<int>(scan.ScanSettings().max_devices);
  TUdpDiscovery handler({&scan, nullptr, nullptr, 0});
  const std::string reply = C_Encrypt_String(kAgentReply);
  std::vector<std::string> senders;
  for (int i = 0; i < 2 * bound; ++i) senders.push_back(Sender(i));
  for (int i = 0; i < bound; ++i) handler.HandleDatagram(reply, senders[i], 59039);
  size_t i = static_cast<size_t>(bound);
  for (auto _ : state) {
    handler.HandleDatagram(reply, senders[i], 59039);
    i = (i + 1) % senders.size();  // each sender is the oldest-seen's successor: always new
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["evicted"] = static_cast<double>(scan.Evicted());
}
BENCHMARK(BM_NewAddressIntoFullList);

}  // namespace

int main(int argc, char** argv) {
  const bool memory_ok = MeasureMemory(16384);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return memory_ok ? 0 : 1;
}
