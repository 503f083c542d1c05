// Connection table operations: search through the client-id index, append, the lookup that
// creates records on first sight, and the copies that readers serialise.
#include "vantad/detect/connections.h"

#include <fmt/format.h>

#include <chrono>

namespace {

int64_t TickMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StampIdentity(VantaConnectionInfoType& rec, const TQORLicense& me) {
  rec.Server_clienteid = me.ClienteId;
  rec.Server_gid = me.IdShowStr;
  rec.Server_id = me.DevId;
}

VantaConnectionInfoType NewConnectionRecord(int64_t clienteid, const TQORLicense& me) {
  VantaConnectionInfoType rec;
  StampIdentity(rec, me);
  rec.Cliente.Id = clienteid;
  rec.CfgInUse.Webserver_contest = kContestNotTested;
  rec.CfgInUse.Acesso_contest = kContestNotTested;
  rec.CfgInUse.Tarsel_contest = kContestNotTested;
  rec.CfgInUse.Pelto_contest = kContestNotTested;
  rec.CfgInUse.Mirvo_contest = kContestNotTested;
  return rec;
}

int64_t VantaConnectionsType::Get_Connection_Index(int64_t clienteid) {
  std::lock_guard<std::mutex> g(lock);
  const auto it = index_.find(clienteid);
  return it == index_.end() ? -1 : static_cast<int64_t>(it->second);
}

void VantaConnectionsType::Connection_Append(VantaConnectionInfoType rec) {
  StampIdentity(rec, me_);
  std::lock_guard<std::mutex> g(lock);
  // The index keeps the first record of a client, as a scan in list order would find it.
  index_.emplace(rec.Cliente.Id, Connections.size());
  Connections.push_back(std::move(rec));
}

int64_t VantaConnectionsType::Get_Connection_Info(int64_t clienteid, int64_t debug,
                                                  std::string& debugtext) {
  std::lock_guard<std::mutex> g(lockDetectors);
  if (Get_Connection_Index(clienteid) < 0) {
    if (debug == 1)
      debugtext += fmt::format("nao existe em memcache: {} tick: {} ms", clienteid, TickMs());
    VantaConnectionInfoType rec = NewConnectionRecord(clienteid, me_);
    rec.Detector.Running = false;
    rec.Detector.GetInfoFromWebServerRunning = false;
    Connection_Append(std::move(rec));
  }
  const int64_t idx = Get_Connection_Index(clienteid);
  if (debug == 1)
    debugtext += fmt::format("clienteid: {} conidx: {} tick: {} ms", clienteid, idx, TickMs());
  return idx;
}

bool VantaConnectionsType::CopyRecord(int64_t idx, VantaConnectionInfoType& out) {
  std::lock_guard<std::mutex> g(lock);
  if (idx < 0 || static_cast<size_t>(idx) >= Connections.size()) return false;
  out = Connections[static_cast<size_t>(idx)];
  return true;
}

std::vector<VantaConnectionInfoType> VantaConnectionsType::CopyAll() {
  std::lock_guard<std::mutex> g(lock);
  return {Connections.begin(), Connections.end()};
}

size_t VantaConnectionsType::Size() {
  std::lock_guard<std::mutex> g(lock);
  return Connections.size();
}
