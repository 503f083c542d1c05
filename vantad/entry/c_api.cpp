// The C entry points of the library form: thin wrappers over the one agent object of the
// process (VantadLib_Init_Server wires the API and the operator's side into it first). Texts
// are copied on entry; NULL is the empty text. Nothing throws into the host.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "include/vantad.h"
#include "qorlibs/paths.h"
#include "qorlibs/seal/seal.h"
#include "vantad/base/log.h"
#include "vantad/detect/race_context.h"
#include "vantad/entry/layers.h"
#include "vantad/vanta.h"
#include "vantad/zmq_subscriber.h"

namespace {

std::string Text(const char* s) {
  return s == nullptr ? std::string() : std::string(s);
}

std::mutex g_init_mu;
bool g_inited = false;
bool g_server_started = false;
std::mutex g_licinit_mu;

char* CopyOut(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) std::abort();  // no memory for the host's copy: the process ends
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

// What DevicesConInfo writes at most, the terminating zero included (include/vantad.h).
constexpr size_t kDevicesConInfoMax = 1048576;

std::string FetchRecord(int64_t clienteid) {
  try {
    return Vantad().GetClientConnectionInfo_String(clienteid);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

extern "C" {

int64_t DevicesConInfo(char* buffer, int64_t clienteid) {
  if (buffer == nullptr) return 0;
  const std::string text = FetchRecord(clienteid);
  // The host's buffer has no size here: a record that would not fit the documented bound
  // comes out as a failed fetch does rather than running past the buffer.
  if (text.size() + 1 > kDevicesConInfoMax) {
    buffer[0] = '\0';
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

int64_t DevicesConInfoN(char* buffer, size_t size, int64_t clienteid) {
  const std::string text = FetchRecord(clienteid);
  if (buffer != nullptr && size > 0) {
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return static_cast<int64_t>(text.size());
}

int64_t DevicesConInfo_ForceRetest(int64_t clienteid) {
  try {
    auto& table = Vantad().VantaConnections;
    const int64_t idx = table.Get_Connection_Index(clienteid);
    if (idx >= 0 &&
        table.WithRecord(idx, [](VantaConnectionInfoType& r) { r.CfgInUse.ForceRetest = true; }))
      return 0;
    vlog::Logf("DevicesConInfo_ForceRetest clienteid: {} nao existe no vetor", clienteid);
    std::string debugtext;
    return table.Get_Connection_Info(clienteid, 0, debugtext) < 0 ? 1 : 0;
  } catch (const std::exception&) {
    return 1;
  }
}

int64_t VantadLib_KeySave(const char* key, const char* value) {
  try {
    return Vantad().VantaConnections.store.Key_Save(Text(key), Text(value));
  } catch (const std::exception&) {
    return 1;
  }
}

char* VantadLib_KeyRead(const char* key) {
  std::string value;
  try {
    value = Vantad().VantaConnections.store.Key_Read(Text(key));
  } catch (const std::exception&) {
    value.clear();
  }
  return CopyOut(value);
}

int64_t VantadLib_Pelto_Test_Connection(const char* address, int64_t clienteid, int64_t devid) {
  try {
    TVantad& agent = Vantad();
    VantaTestes::Env env;
    env.my_devid = agent.License.Get()->DevId;
    env.settings = &agent.VantaConnections.DetectSettings();
    env.devip = [](int64_t) { return std::string(); };
    env.engine = &probe::Engine::Get();
    env.clock = &vclock::Real();
    auto t = VantaTestes::Make(env);
    t->Cliente.Id = clienteid;
    auto p = std::make_shared<std::promise<int>>();
    auto f = p->get_future();
    t->pelto_Test_Connection(Text(address), devid, [p](int code) { p->set_value(code); });
    // The probe has its own five-second limit; the wait is bounded beyond it.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return 1;
    return f.get();
  } catch (const std::exception&) {
    return 1;
  }
}

void VantadLib_Init(const char* logpath) {
  std::lock_guard<std::mutex> g(g_init_mu);
  if (g_inited) return;
  TVantad& agent = Vantad();
  // The host is never ended for its settings: what it cannot read or use is logged once the
  // log is open, and the built-in defaults apply in its place (all of them for a file it cannot
  // read, the key's own for a value out of range).
  std::string err;
  if (!LoadSettings(SettingsPath(), agent.Settings, &err, &agent.SettingsNotes,
                    SettingsPathNamed()))
    agent.SettingsNotes.push_back("settings: " + err + "; the built-in defaults apply");
  paths::SetRoot(agent.Settings.root);
  qor::seal::SetParams(agent.Settings.seal);
  agent.Init(Text(logpath));
  g_inited = true;
}

void VantadLib_LicInit(int64_t clienteid, int64_t devid, const char* idshowstr,
                       const char* clientenome) {
  TVantad& agent = Vantad();
  // Readers hold snapshots and never wait for this: a whole new identity is published, then
  // the descriptions made from it. Calls from several host threads change them in turn, so
  // the descriptions always follow the identity published last.
  std::lock_guard<std::mutex> g(g_licinit_mu);
  agent.License.Change([&](TQORLicense& l) {
    l.ClienteId = clienteid;
    l.ClienteNome = Text(clientenome);
    l.DevId = devid;
    l.IdShow = devid;
    l.IdShowStr = Text(idshowstr);
  });
  agent.Update_MyId();
}

void VantadLib_Init_Server(void) {
  {
    std::lock_guard<std::mutex> g(g_init_mu);
    if (!g_inited || g_server_started) return;
    g_server_started = true;
  }
  TVantad& agent = Vantad();
  ConnectLayers(agent);
  agent.Init_Server();
}

void VantadLib_LicSet(intptr_t) {}

void teste_cb_main(void) {
  vlog::WriteStdout("teste_cb_main: callback test\n");
}

void Zmq_start(void) {
  const std::string endpoint = Vantad().Settings.zmq_endpoint;
  std::thread([endpoint] { zmq_teste1(endpoint); }).detach();
}

void SleepMs(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // extern "C"
