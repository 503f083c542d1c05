// Costs of the per-request work: writing a full connection record to JSON into a reused
// buffer, reading it back, and sealing and opening a 2 KB text.
#include <benchmark/benchmark.h>

#include "qorlibs/json.h"
#include "qorlibs/seal/seal.h"
#include "qorlibs/vanta_connection.h"

namespace {

// Builds the record once per benchmark, outside the timed loops. The times come from the clock, so
// two calls need not give equal records, while each loop works on a fixed one.
VantaConnectionInfoType FullRecord() {
  VantaConnectionInfoType r;
  r.Server_clienteid = 4368, r.Server_gid = "100 001 294", r.Server_id = 1294;
  // A reference into r.Cliente, so the assignments below fill the record itself.
  auto& c = r.Cliente.Mutable();
  c.TimeOfThisInfo = qor::TTime::Now();
  c.Id = 5120, c.Nome = "Condominio Jardim <Sul> & Filhos", c.Server_type = "local";
  c.Versao = "7.4.12", c.Webserver_GID = 3310, c.WebserverUrl = "192.168.10.5";
  c.Webserver_port = 443, c.Database_acesso_GID = 3310, c.Database_acesso_ip = "192.168.10.5";
  c.Database_acesso_name = "acesso", c.Database_acesso_port = 5432, c.Acesso_ip = "192.168.10.5";
  c.Acesso_GID = 3310, c.Mirvo_GID = 3311, c.Mirvo_ip = "192.168.10.6", c.Lusko_GID = 3312;
  c.Lusko_server = "192.168.10.7", c.Tarsel_GID = 3313, c.Tarsel_ip = "192.168.10.8";
  c.Database_tarsel_GID = 3313, c.Database_tarsel_ip = "192.168.10.8";
  c.Database_tarsel_name = "tarsel", c.Database_tarsel_port = 5432, c.Pelto_GID = 3314;
  c.Pelto_ip = "192.168.10.9", c.Pelto_rtsp = 554;
  // The third value of each entry repeats a GID set above: 3310 web server, 3314 Pelto, 3313
  // Tarsel. Keep them in step when changing either.
  c.Vpns = std::vector<VantaClientVpnType>{{"10.20.0.0/16", "10.20.1.5", 3310, 0, 261, 7, 1},
                                           {"10.20.0.0/16", "10.20.1.9", 3314, 0, 265, 7, 1},
                                           {"10.20.0.0/16", "10.20.2.1", 3313, 0, 513, 7, 1}};
  // Filled after c because it copies from it: u.Cliente = c takes the whole client, VPN entries
  // included, so the record carries that data twice. A field set on c after that copy would be
  // missing from it.
  auto& u = r.CfgInUse;
  u.Data_Already_Loaded = true, u.TimeOfThisInfo = qor::TTime::Now(), u.Id = 5120;
  u.Nome = c.Nome, u.Versao = c.Versao, u.Server_type = "local", u.Cliente = c;
  u.WebserverUrl = "192.168.10.5", u.Webserver_Ip = "192.168.10.5", u.Webserver_port = 443;
  u.Webserver_contest = 0, u.Webserver_test_time = 35, u.Database_acesso_ip = "192.168.10.5";
  u.Database_acesso_name = "acesso", u.Database_acesso_port = 5432, u.Acesso_ip = "192.168.10.5";
  u.Acesso_contest = 3, u.Mirvo = "192.168.10.6", u.Mirvo_contest = 3;
  u.Lusko_server = "192.168.10.7", u.Tarsel_ip = "192.168.10.8", u.Tarsel_contest = 3;
  u.Database_tarsel_ip = "192.168.10.8", u.Database_tarsel_name = "tarsel";
  u.Database_tarsel_port = 5432, u.Pelto_ip = "192.168.10.9", u.Pelto_rtsp = 554;
  u.Pelto_contest = 0, u.Pelto_test_time = 80;
  r.AgeOfData = qor::TTime::Now();
  return r;
}

void BM_EncodeRecord(benchmark::State& state) {
  const auto rec = FullRecord();
  std::string buf;
  // Reserved before timing, so that a record of up to 8192 bytes never makes the buffer grow
  // inside the loop.
  buf.reserve(8192);
  for (auto _ : state) {
    buf.clear();
    qjson::Write(buf, rec);
    benchmark::DoNotOptimize(buf.data());
  }
  // Read after the loop, when buf holds the last record written; its length stands for every pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_EncodeRecord);

void BM_DecodeRecord(benchmark::State& state) {
  const std::string text = qjson::Marshal(FullRecord());
  for (auto _ : state) {
    // A fresh record each pass, so nothing is left over from the pass before; its construction and
    // destruction are part of the measured time.
    VantaConnectionInfoType rec;
    qjson::Read(text, rec);
    benchmark::DoNotOptimize(rec.Cliente->Id);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRecord);

void BM_CopyAndEncode(benchmark::State& state) {
  // What a connection-info request costs beyond the HTTP layer: copy the record, then write.
  const auto rec = FullRecord();
  // Not reserved, unlike in BM_EncodeRecord, so the first pass also pays for growing the buffer.
  std::string buf;
  for (auto _ : state) {
    VantaConnectionInfoType copy = rec;
    buf.clear();
    qjson::Write(buf, copy);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_CopyAndEncode);

std::string Text2K() {
  std::string t;
  while (t.size() < 2048) t += "{\"ip\":\"192.168.0.10\",\"app\":\"vantad\",\"devid\":1294},";
  // The piece is 50 characters: 41 of them make 2050, and the cut drops the last two. The text
  // therefore ends inside an object and is not valid JSON.
  t.resize(2048);
  return t;
}

void BM_Seal2K(benchmark::State& state) {
  const std::string text = Text2K();
  for (auto _ : state) benchmark::DoNotOptimize(C_Encrypt_String(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Seal2K);

void BM_Open2K(benchmark::State& state) {
  // Sealed once before timing, so the loop measures opening alone.
  const std::string sealed = C_Encrypt_String(Text2K());
  for (auto _ : state) benchmark::DoNotOptimize(C_DeCrypt_String(sealed));
  // Counts the opened text, not the sealed one, which keeps the rate comparable with BM_Seal2K.
  // The number must match the size Text2K returns.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2048));
}
BENCHMARK(BM_Open2K);

}  // namespace

BENCHMARK_MAIN();
