// The rules that turn a reply of the cloud configuration service into the configuration a
// client's record holds: the reply read twice (nine device ids arrive as quoted numbers), the
// accepted configuration, the VPN entries generated for the "local-------------" installations,
// the change rule, the reset of the configuration in use, and the read-only database address
// of the cloud machines. Pure functions, so the rules are tested without a network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorlibs/vanta_connection.h"
#include "qorlibs/vtime.h"
#include "vantad/base/detect_settings.h"

struct TCloudReply {
  VantaConnectionInfoType rec;
  VantaClientConnectionInfoFromServerType texts;
  bool has_id = false;  // the reply's cliente carried a numeric id at all
};

// Parses one reply body both ways. A body that is not JSON gives the empty reply.
TCloudReply ParseCloudReply(std::string_view body);
// True when the reply names the client asked for.
inline bool ReplyIsFor(const TCloudReply& r, int64_t clienteid) {
  return r.has_id && r.rec.Cliente->Id == clienteid;
}

// A quoted device id: an optional sign and decimal digits, as a whole; anything else is 0.
int64_t GidFromText(std::string_view text);

// The accepted configuration of a valid reply (converted ids, defaults, the fetch time).
VantaClientConnectionInfoType AcceptedConfiguration(const TCloudReply& r, const qor::TTime& now);

// The five entries 10.251..255.H.L generated for each VPN entry with an Ip16 above 0.
std::vector<VantaClientVpnType> GeneratedVpns(const std::vector<VantaClientVpnType>& received);

// Whether the configuration in use must be reset for the accepted configuration.
bool ConfigurationChanged(const VantaClientConnectionInfoType& snapshot,
                          const VantaClientConnectionInfoType& accepted);

void Set_CfgInUse_With_Client_Info(VantaClientCfgInUseType& use,
                                   const VantaClientConnectionInfoType& cfg);

// The read-only access-database address of this machine, from the rows. Its log lines are
// written, or collected into `lines` when given (for a caller that holds a lock).
void Detect_Connection_Nuvem1_Database(VantaClientCfgInUseType& use, int64_t my_devid,
                                       const std::vector<TNuvemDbRow>& rows,
                                       std::vector<std::string>* lines = nullptr);

// Steps of the merge under the table lock: Cliente, AgeOfData, the cloud database lookup,
// the generated VPN entries, the reset when changed, and the snapshot. Returns whether the
// configuration changed; its log lines go to `lines`, to be written after the lock.
bool MergeAcceptedConfiguration(VantaConnectionInfoType& rec,
                                VantaClientConnectionInfoType accepted, const qor::TTime& now,
                                int64_t my_devid, const std::vector<TNuvemDbRow>& rows,
                                std::vector<std::string>& lines);
