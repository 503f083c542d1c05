// Cloud configuration rules.
#include "vantad/detect/cloud_config.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "qorlibs/json.h"
#include "vantad/base/log.h"

// Turns the body of a configuration reply into changes of a client's record. ParseCloudReply reads
// the body twice, once for the typed fields and once for the ids that come as text;
// AcceptedConfiguration joins the two readings, and MergeAcceptedConfiguration puts the result
// into the record and decides by ConfigurationChanged whether the configuration in use starts
// afresh. The functions keep no state of their own, and the merge hands its log lines back so that
// a caller under a lock can write them later.
TCloudReply ParseCloudReply(std::string_view body) {
  TCloudReply r;
  // A sentinel id tells whether the reply carried one: no client has it in a valid reply
  // unless the reply says so, and the check in ReplyIsFor compares with the asked id anyway.
  constexpr int64_t kNoId = std::numeric_limits<int64_t>::min();
  r.rec.Cliente.Mutable().Id = kNoId;
  if (!qjson::Read(body, r.rec)) {
    r.rec = VantaConnectionInfoType{};
    return r;
  }
  // A reply that names client INT64_MIN itself is indistinguishable here; no client has it.
  r.has_id = r.rec.Cliente->Id != kNoId;
  if (!r.has_id) r.rec.Cliente.Mutable().Id = 0;
  qjson::Read(body, r.texts);
  return r;
}

int64_t GidFromText(std::string_view text) {
  if (text.empty()) return 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // std::from_chars takes a leading minus but no plus, so the plus is skipped by hand.
  if (*b == '+') ++b;
  if (b == e || (*b == '-' && b + 1 == e)) return 0;
  int64_t v = 0;
  const auto res = std::from_chars(b, e, v);
  // A number too large for int64_t, or one followed by other characters as in "12a", counts as no
  // id.
  if (res.ec != std::errc() || res.ptr != e) return 0;
  return v;
}

VantaClientConnectionInfoType AcceptedConfiguration(const TCloudReply& r, const qor::TTime& now) {
  VantaClientConnectionInfoType c = r.rec.Cliente;
  const auto& t = r.texts.Cliente;
  c.Webserver_GID = GidFromText(t.Webserver_GID);
  c.Database_acesso_GID = GidFromText(t.Database_acesso_GID);
  c.Acesso_GID = GidFromText(t.Acesso_GID);
  c.Mirvo_GID = GidFromText(t.Mirvo_GID);
  c.Lusko_GID = GidFromText(t.Lusko_GID);
  c.Tarsel_GID = GidFromText(t.Tarsel_GID);
  c.Database_tarsel_GID = GidFromText(t.Database_tarsel_GID);
  c.Pelto_GID = GidFromText(t.Pelto_GID);
  c.Pelto_rtsp = GidFromText(t.Pelto_rtsp);
  // Without an id of their own these two use the Tarsel one: Tarsel "12" and an empty Mirvo text
  // give Mirvo_GID 12.
  if (c.Mirvo_GID == 0) c.Mirvo_GID = c.Tarsel_GID;
  if (c.Lusko_GID == 0) c.Lusko_GID = c.Tarsel_GID;
  c.TimeOfThisInfo = now;
  return c;
}

std::vector<VantaClientVpnType> GeneratedVpns(const std::vector<VantaClientVpnType>& received) {
  std::vector<VantaClientVpnType> out;
  for (const auto& v : received) {
    if (v.Ip16 <= 0) continue;
    const int64_t h = (v.Ip16 >> 8) & 0xFF, l = v.Ip16 & 0xFF;
    for (int k = 251; k <= 255; ++k) {
      VantaClientVpnType g;
      g.Address = fmt::format("10.{}.{}.{}/16", k, h, l);
      g.Ipv4 = fmt::format("10.{}.{}.{}", k, h, l);
      g.Devid = v.Devid;
      g.Ip16 = v.Ip16;
      out.push_back(std::move(g));
    }
  }
  return out;
}

bool ConfigurationChanged(const VantaClientConnectionInfoType& s,
                          const VantaClientConnectionInfoType& a) {
  // Addresses, names and URLs take no part: a reply that differs only in those replaces the
  // snapshot without resetting the addresses in use or the test results.
  return s.Server_type != a.Server_type || s.Acesso_GID != a.Acesso_GID ||
         s.Tarsel_GID != a.Tarsel_GID || s.Mirvo_GID != a.Mirvo_GID || s.Pelto_GID != a.Pelto_GID ||
         s.Webserver_GID != a.Webserver_GID || s.Database_acesso_GID != a.Database_acesso_GID ||
         s.Database_tarsel_GID != a.Database_tarsel_GID;
}

void Set_CfgInUse_With_Client_Info(VantaClientCfgInUseType& u,
                                   const VantaClientConnectionInfoType& c) {
  u.Server_type = c.Server_type;
  u.Cliente = c;
  // Earlier test results belong to the previous configuration, so they go back to not tested. The
  // read-only database address is not touched here, which keeps what
  // Detect_Connection_Nuvem1_Database wrote before the reset.
  u.Acesso_contest = kContestNotTested;
  u.Acesso_ip = c.Acesso_ip;
  u.Tarsel_contest = kContestNotTested;
  u.Tarsel_ip = c.Tarsel_ip;
  u.Mirvo_contest = kContestNotTested;
  u.Mirvo = c.Tarsel_ip;  // the central server's address, as the suite places the events server
  u.Lusko_server = c.Lusko_server;
  u.Webserver_contest = kContestNotTested;
  u.Webserver_Ip.clear();
  u.WebserverUrl = c.WebserverUrl;
  u.Pelto_contest = kContestNotTested;
  u.Pelto_ip = c.Pelto_ip;
  u.Pelto_rtsp = c.Pelto_rtsp;
  u.Database_acesso_ip = c.Database_acesso_ip;
  u.Database_acesso_name = c.Database_acesso_name;
  u.Database_tarsel_ip = c.Database_tarsel_ip;
  u.Database_tarsel_name = c.Database_tarsel_name;
}

void Detect_Connection_Nuvem1_Database(VantaClientCfgInUseType& u, int64_t my_devid,
                                       const std::vector<TNuvemDbRow>& rows,
                                       std::vector<std::string>* lines) {
  const auto log = [lines](std::string line) {
    if (lines)
      lines->push_back(std::move(line));
    else
      vlog::Line(line);
  };
  log(fmt::format("NUVEM1 Database licdevid: {}", my_devid));
  for (const auto& row : rows) {
    if (row.DevId != my_devid) continue;
    log(row.Label);
    u.Database_acesso_ip_ro = row.Host;
    u.Database_acesso_port_ro = row.Port;
    return;
  }
  log("verifique a configuracao. servidor nuvem1 nao identificado");
  u.Database_acesso_ip_ro = u.Database_acesso_ip;
  u.Database_acesso_port_ro = u.Database_acesso_port;
}

bool MergeAcceptedConfiguration(VantaConnectionInfoType& rec,
                                VantaClientConnectionInfoType accepted, const qor::TTime& now,
                                int64_t my_devid, const std::vector<TNuvemDbRow>& rows,
                                std::vector<std::string>& lines) {
  rec.Cliente = accepted;
  rec.AgeOfData = now;
  // Compared before the snapshot is overwritten below; afterwards both sides would be equal and no
  // change would be seen.
  const bool changed = ConfigurationChanged(rec.CfgInUse.Cliente, accepted);
  if (accepted.Server_type == "nuvem1" || accepted.Server_type == "nuvem2")
    Detect_Connection_Nuvem1_Database(rec.CfgInUse, my_devid, rows, &lines);
  if (accepted.Server_type == "local-------------" && accepted.Vpns) {
    // Built as a separate vector, so the insert cannot disturb the list being read.
    auto extra = GeneratedVpns(*accepted.Vpns);
    accepted.Vpns->insert(accepted.Vpns->end(), extra.begin(), extra.end());
  }
  if (changed) {
    lines.push_back(fmt::format("Clienteid: {} informações de servidor alteradas", accepted.Id));
    Set_CfgInUse_With_Client_Info(rec.CfgInUse, accepted);
  }
  // Replaced even when nothing changed, so that the next reply is compared with this one; it comes
  // last because it moves from `accepted`.
  rec.CfgInUse.Cliente = std::move(accepted);
  return changed;
}
