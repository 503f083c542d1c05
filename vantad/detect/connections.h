// The connection table: one record per client ever asked about, in order of creation, held by
// value. Records are never removed or reordered, so a position stays valid for the life of the
// process; every consumer outside works on a copy taken under `lock`.
//
// Two locks: `lockDetectors` makes lookups run one at a time; `lock` guards every access to
// the records. Order: lockDetectors before lock, never the other way round.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "qorlibs/vanta_connection.h"
#include "qorlibs/vanta_identity.h"

// Writes the agent's own identity into the three _server_ members.
void StampIdentity(VantaConnectionInfoType& rec, const TQORLicense& me);

// A new record for client `clienteid`: zero values, the identity stamp, the client id and the
// five result codes at "not tested".
VantaConnectionInfoType NewConnectionRecord(int64_t clienteid, const TQORLicense& me);

class VantaConnectionsType {
 public:
  // `me` is the installation identity, owned by the agent object and alive for the process.
  explicit VantaConnectionsType(const TQORLicense& me) : me_(me) {}

  std::mutex lock;
  std::mutex lockDetectors;
  bool DbUse_Redis = false;
  bool DbUse_SqLite3 = false;

  // Position of the client's record, or -1.
  int64_t Get_Connection_Index(int64_t clienteid);
  // Stamps the identity and appends a copy. The caller has looked for the client beforehand,
  // under lockDetectors.
  void Connection_Append(VantaConnectionInfoType rec);
  // The lookup: the position of the client's record, creating it on first sight. With debug 1
  // the diagnostic lines are appended to `debugtext`.
  int64_t Get_Connection_Info(int64_t clienteid, int64_t debug, std::string& debugtext);

  // Copies under `lock`.
  bool CopyRecord(int64_t idx, VantaConnectionInfoType& out);
  std::vector<VantaConnectionInfoType> CopyAll();
  size_t Size();

 private:
  const TQORLicense& me_;
  std::deque<VantaConnectionInfoType> Connections;  // push_back keeps positions valid
  std::unordered_map<int64_t, size_t> index_;       // Cliente.Id -> position
};
