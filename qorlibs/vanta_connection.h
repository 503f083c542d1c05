// The connection record family: what the agent knows of how one client's servers are
// reached, as served by the local API, kept in Redis and SQLite, and (the `cliente` part) sent
// by the cloud configuration service. Members and keys are in wire order; the codec writes
// them in exactly this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/text.h"
#include "qorlibs/vtime.h"

// One VPN member of a client.
struct VantaClientVpnType {
  qor::TText Address;
  qor::TText Ipv4;
  int64_t Devid = 0;
  int64_t Devigid = 0;
  int64_t Ip16 = 0;
  int64_t Vpn_id = 0;
  int64_t Vpn_server_id = 0;

  // Compares member by member. The == of the client configuration below relies on it, because that
  // type holds a vector of these, so removing it breaks the comparison there.
  bool operator==(const VantaClientVpnType&) const = default;

  // Pairs each JSON key with a pointer to its member, so the codec can handle the type without
  // code of its own. It is static and needs no object. A member added to the struct stays unknown
  // to the codec until it is listed here too, at its place in the wire order.
  static constexpr auto json_fields() {
    using T = VantaClientVpnType;
    return std::make_tuple(qjson::F("address", &T::Address), qjson::F("ipv4", &T::Ipv4),
                           qjson::F("devid", &T::Devid), qjson::F("devigid", &T::Devigid),
                           qjson::F("ip16", &T::Ip16), qjson::F("vpn_id", &T::Vpn_id),
                           qjson::F("vpn_server_id", &T::Vpn_server_id));
  }
};
// A client's server configuration as accepted from the cloud.
struct VantaClientConnectionInfoType {
  qor::TTime TimeOfThisInfo;
  int64_t Id = 0;
  qor::TText Nome;
  qor::TText Host;
  qor::TText Server_type;
  qor::TText Updateserver_url;
  // Text here and in VantaClientCfgInUseType, but the key "versao" of the connection record itself
  // is an integer. The same key thus has a different type depending on its nesting level.
  qor::TText Versao;
  qor::TText Vpn;
  int64_t Webserver_GID = 0;
  qor::TText WebserverUrl;
  int64_t Webserver_port = 0;
  int64_t Database_acesso_GID = 0;
  qor::TText Database_acesso_ip;
  qor::TText Database_acesso_name;
  int64_t Database_acesso_port = 0;
  qor::TText Acesso_ip;
  int64_t Acesso_GID = 0;
  int64_t Mirvo_GID = 0;
  qor::TText Mirvo_ip;
  int64_t Lusko_GID = 0;
  qor::TText Lusko_server;
  int64_t Tarsel_GID = 0;
  qor::TText Tarsel_ip;
  int64_t Database_tarsel_GID = 0;
  qor::TText Database_tarsel_ip;
  qor::TText Database_tarsel_name;
  int64_t Database_tarsel_port = 0;
  int64_t Pelto_GID = 0;
  qor::TText Pelto_ip;
  qor::TText Pelto_ip_vpn;
  int64_t Pelto_rtsp = 0;
  // An absent list and an empty one are different states: nullopt compares unequal to a vector
  // with no items, so replacing one by the other makes two configurations differ. Test has_value()
  // before reading the items.
  std::optional<std::vector<VantaClientVpnType>> Vpns;

  // Takes in every member, TimeOfThisInfo and the whole Vpns list included, and picks up new
  // members by itself. TShared's == calls it only when two holders point to different values;
  // holders of the same value are equal without a member being read.
  bool operator==(const VantaClientConnectionInfoType&) const = default;

  // Keys are literals, not derived from the member names: Webserver_port is "webserverport"
  // without an underscore, while Database_acesso_port is "database_acesso_port". Renaming a member
  // leaves the format alone; changing a literal changes what is read and written.
  static constexpr auto json_fields() {
    using T = VantaClientConnectionInfoType;
    return std::make_tuple(
        qjson::F("timeOfThisInfo", &T::TimeOfThisInfo), qjson::F("id", &T::Id),
        qjson::F("nome", &T::Nome), qjson::F("host", &T::Host),
        qjson::F("server_type", &T::Server_type),
        qjson::F("updateserver_url", &T::Updateserver_url), qjson::F("versao", &T::Versao),
        qjson::F("vpn", &T::Vpn), qjson::F("webserver_GID", &T::Webserver_GID),
        qjson::F("webserverurl", &T::WebserverUrl), qjson::F("webserverport", &T::Webserver_port),
        qjson::F("database_acesso_GID", &T::Database_acesso_GID),
        qjson::F("database_acesso_ip", &T::Database_acesso_ip),
        qjson::F("database_acesso_name", &T::Database_acesso_name),
        qjson::F("database_acesso_port", &T::Database_acesso_port),
        qjson::F("acesso_ip", &T::Acesso_ip), qjson::F("acesso_GID", &T::Acesso_GID),
        qjson::F("mirvo_GID", &T::Mirvo_GID), qjson::F("mirvo_ip", &T::Mirvo_ip),
        qjson::F("lusko_GID", &T::Lusko_GID), qjson::F("lusko_server", &T::Lusko_server),
        qjson::F("tarsel_GID", &T::Tarsel_GID), qjson::F("tarsel_ip", &T::Tarsel_ip),
        qjson::F("database_tarsel_GID", &T::Database_tarsel_GID),
        qjson::F("database_tarsel_ip", &T::Database_tarsel_ip),
        qjson::F("database_tarsel_name", &T::Database_tarsel_name),
        qjson::F("database_tarsel_port", &T::Database_tarsel_port),
        qjson::F("pelto_GID", &T::Pelto_GID), qjson::F("pelto_ip", &T::Pelto_ip),
        qjson::F("pelto_ip_vpn", &T::Pelto_ip_vpn), qjson::F("pelto_rtsp", &T::Pelto_rtsp),
        qjson::F("vpns", &T::Vpns));
  }
};
// The addresses in use, how they were reached, and the last test results.
struct VantaClientCfgInUseType {
  bool Data_Already_Loaded = false;
  bool ForceRetest = false;
  qor::TTime TimeOfThisInfo;
  int64_t Id = 0;
  qor::TText Nome;
  qor::TText Versao;
  qor::TText Server_type;
  // Copying this struct only adds a reference to the configuration. Change it through Mutable(),
  // which copies first when the count is not 1: with two holders, the writer gets its own value
  // and the other keeps the old one. A default holder shares its value with the static default, so
  // its first Mutable() copies as well.
  qor::TShared<VantaClientConnectionInfoType> Cliente;
  qor::TText WebserverUrl;
  qor::TText Webserver_Ip;
  int64_t Webserver_port = 0;
  // Holds one of the kContest codes at the end of the header, as do the other members ending in
  // _contest. The initial 0 is the same number as kContestReached, so the value alone does not
  // tell a new record from a reached server.
  int64_t Webserver_contest = 0;
  // The two via flags are independent booleans; the type itself does not stop both from being set,
  // nor does it tie them to the _contest value beside them.
  bool Webserver_via_proxy = false;
  bool Webserver_via_vpn = false;
  // Only the webserver and pelto groups carry a test time; the acesso, mirvo and tarsel groups
  // have a result code and via flags without one.
  int64_t Webserver_test_time = 0;
  qor::TText Database_acesso_ip;
  qor::TText Database_acesso_name;
  int64_t Database_acesso_port = 0;
  qor::TText Database_acesso_ip_ro;
  int64_t Database_acesso_port_ro = 0;
  qor::TText Acesso_ip;
  int64_t Acesso_contest = 0;
  bool Acesso_via_proxy = false;
  bool Acesso_via_vpn = false;
  // The key is plain "mirvo" here, whereas the configuration calls its address "mirvo_ip".
  qor::TText Mirvo;
  int64_t Mirvo_contest = 0;
  bool Mirvo_via_proxy = false;
  bool Mirvo_via_vpn = false;
  // Has no result code or via flags of its own, unlike its neighbours. The GID numbers are not
  // repeated in this struct either; they are reached through Cliente.
  qor::TText Lusko_server;
  qor::TText Tarsel_ip;
  qor::TText Database_tarsel_ip;
  qor::TText Database_tarsel_name;
  int64_t Database_tarsel_port = 0;
  int64_t Tarsel_contest = 0;
  bool Tarsel_via_proxy = false;
  bool Tarsel_via_vpn = false;
  qor::TText Database_tarsel_ip_ro;
  int64_t Database_tarsel_port_ro = 0;
  qor::TText Pelto_ip;
  int64_t Pelto_rtsp = 0;
  int64_t Pelto_contest = 0;
  int64_t Pelto_test_time = 0;
  bool Pelto_via_proxy = false;
  bool Pelto_via_vpn = false;

  // Cliente is listed like a plain member although it is a TShared holder, so the configuration is
  // nested under "cliente" at this point of the output.
  static constexpr auto json_fields() {
    using T = VantaClientCfgInUseType;
    return std::make_tuple(
        qjson::F("data_already_loaded", &T::Data_Already_Loaded),
        qjson::F("force_retest", &T::ForceRetest), qjson::F("timeOfThisInfo", &T::TimeOfThisInfo),
        qjson::F("id", &T::Id), qjson::F("nome", &T::Nome), qjson::F("versao", &T::Versao),
        qjson::F("server_type", &T::Server_type), qjson::F("cliente", &T::Cliente),
        qjson::F("webserverurl", &T::WebserverUrl), qjson::F("webserver_ip", &T::Webserver_Ip),
        qjson::F("webserverport", &T::Webserver_port),
        qjson::F("webserver_contest", &T::Webserver_contest),
        qjson::F("webserver_via_proxy", &T::Webserver_via_proxy),
        qjson::F("webserver_via_vpn", &T::Webserver_via_vpn),
        qjson::F("webserver_test_time", &T::Webserver_test_time),
        qjson::F("database_acesso_ip", &T::Database_acesso_ip),
        qjson::F("database_acesso_name", &T::Database_acesso_name),
        qjson::F("database_acesso_port", &T::Database_acesso_port),
        qjson::F("database_acesso_ip_ro", &T::Database_acesso_ip_ro),
        qjson::F("database_acesso_port_ro", &T::Database_acesso_port_ro),
        qjson::F("acesso_ip", &T::Acesso_ip), qjson::F("acesso_contest", &T::Acesso_contest),
        qjson::F("acesso_via_proxy", &T::Acesso_via_proxy),
        qjson::F("acesso_via_vpn", &T::Acesso_via_vpn), qjson::F("mirvo", &T::Mirvo),
        qjson::F("mirvo_contest", &T::Mirvo_contest),
        qjson::F("mirvo_via_proxy", &T::Mirvo_via_proxy),
        qjson::F("mirvo_via_vpn", &T::Mirvo_via_vpn), qjson::F("lusko_server", &T::Lusko_server),
        qjson::F("tarsel_ip", &T::Tarsel_ip),
        qjson::F("database_tarsel_ip", &T::Database_tarsel_ip),
        qjson::F("database_tarsel_name", &T::Database_tarsel_name),
        qjson::F("database_tarsel_port", &T::Database_tarsel_port),
        qjson::F("tarsel_contest", &T::Tarsel_contest),
        qjson::F("tarsel_via_proxy", &T::Tarsel_via_proxy),
        qjson::F("tarsel_via_vpn", &T::Tarsel_via_vpn),
        qjson::F("database_tarsel_ip_ro", &T::Database_tarsel_ip_ro),
        qjson::F("database_tarsel_port_ro", &T::Database_tarsel_port_ro),
        qjson::F("pelto_ip", &T::Pelto_ip), qjson::F("pelto_rtsp", &T::Pelto_rtsp),
        qjson::F("pelto_contest", &T::Pelto_contest),
        qjson::F("pelto_test_time", &T::Pelto_test_time),
        qjson::F("pelto_via_proxy", &T::Pelto_via_proxy),
        qjson::F("pelto_via_vpn", &T::Pelto_via_vpn));
  }
};
// Flags of the work running for one client.
struct VantaConnectionDetectorType {
  // Plain booleans, not atomics: threads that share a record need a lock or other ordering around
  // them. They are copied along with the record.
  bool Running = false;
  bool GetInfoFromWebServerRunning = false;

  // Listed for the codec like the other types, so the flags travel with an encoded record. The
  // second key keeps the capitals of its member, unlike "running".
  static constexpr auto json_fields() {
    using T = VantaConnectionDetectorType;
    return std::make_tuple(
        qjson::F("running", &T::Running),
        qjson::F("GetInfoFromWebServerRunning", &T::GetInfoFromWebServerRunning));
  }
};
// The connection record of one client.
struct VantaConnectionInfoType {
  int64_t Server_clienteid = 0;
  qor::TText Server_gid;
  int64_t Server_id = 0;
  int64_t SqliteId = 0;
  int64_t Conta = 0;
  // The configuration as fetched; CfgInUse.Cliente is the one in use. When the two are equal,
  // ShareWith() lets both holders point to one value, and a later Mutable() on either side
  // separates them again without touching the other.
  qor::TShared<VantaClientConnectionInfoType> Cliente;
  // Held by value, so each copy of the record has its own addresses, flags and test results; only
  // long texts and the Cliente configuration are shared between copies. This type defines no ==,
  // and neither does the record.
  VantaClientCfgInUseType CfgInUse;
  qor::TText Acesso_strconn;
  qor::TText Acesso_strconn_ro;
  qor::TText Tarsel_strconn;
  qor::TText Tarsel_strconn_ro;
  int64_t Time = 0;
  int64_t Versao = 0;
  qor::TTime AgeOfData;
  VantaConnectionDetectorType Detector;
  qor::TText DebugInfo;

  // The configuration appears twice in the encoded record, as "cliente" and as "cliente" inside
  // "cfginuse". Sharing saves memory only; the two keys remain separate in the format.
  static constexpr auto json_fields() {
    using T = VantaConnectionInfoType;
    return std::make_tuple(
        qjson::F("_server_clienteid", &T::Server_clienteid),
        qjson::F("_server_gid", &T::Server_gid), qjson::F("_server_id", &T::Server_id),
        qjson::F("sqliteid", &T::SqliteId), qjson::F("conta", &T::Conta),
        qjson::F("cliente", &T::Cliente), qjson::F("cfginuse", &T::CfgInUse),
        qjson::F("acesso_strconn", &T::Acesso_strconn),
        qjson::F("acesso_strconn_ro", &T::Acesso_strconn_ro),
        qjson::F("tarsel_strconn", &T::Tarsel_strconn),
        qjson::F("tarsel_strconn_ro", &T::Tarsel_strconn_ro), qjson::F("time", &T::Time),
        qjson::F("versao", &T::Versao), qjson::F("age_of_data", &T::AgeOfData),
        qjson::F("detector", &T::Detector), qjson::F("debuginfo", &T::DebugInfo));
  }
};
// Second view of the cloud reply's `cliente`, reading nine members as text.
struct VantaConnectionInfoFromServerType {
  // Each of these has a member with the same key in VantaClientConnectionInfoType, where it is an
  // int64_t. Reading the reply through this type gives the text form, and a caller that needs the
  // number has to convert it.
  std::string Webserver_GID;
  std::string Database_acesso_GID;
  std::string Acesso_GID;
  std::string Mirvo_GID;
  std::string Lusko_GID;
  std::string Tarsel_GID;
  std::string Database_tarsel_GID;
  std::string Pelto_GID;
  std::string Pelto_rtsp;

  // The keys must stay identical to those of VantaClientConnectionInfoType, since both types
  // describe the same JSON object.
  static constexpr auto json_fields() {
    using T = VantaConnectionInfoFromServerType;
    return std::make_tuple(
        qjson::F("webserver_GID", &T::Webserver_GID),
        qjson::F("database_acesso_GID", &T::Database_acesso_GID),
        qjson::F("acesso_GID", &T::Acesso_GID), qjson::F("mirvo_GID", &T::Mirvo_GID),
        qjson::F("lusko_GID", &T::Lusko_GID), qjson::F("tarsel_GID", &T::Tarsel_GID),
        qjson::F("database_tarsel_GID", &T::Database_tarsel_GID),
        qjson::F("pelto_GID", &T::Pelto_GID), qjson::F("pelto_rtsp", &T::Pelto_rtsp));
  }
};
// Supplies the outer level of the reply, so that {"cliente":{"webserver_GID":"12"}} puts "12" into
// Cliente.Webserver_GID.
struct VantaClientConnectionInfoFromServerType {
  VantaConnectionInfoFromServerType Cliente;
  static constexpr auto json_fields() {
    return std::make_tuple(qjson::F("cliente", &VantaClientConnectionInfoFromServerType::Cliente));
  }
};

// Reply of a client server's information endpoint.
struct VantaServerInfoType {
  // "_server_clienteid" and "clienteid" are separate keys with separate members; neither is filled
  // from the other here.
  int64_t Server_clienteid = 0;
  std::string Server_gid;
  int64_t Server_id = 0;
  int64_t ClienteId = 0;
  std::string Dev_gid;
  int64_t Dev_id = 0;

  static constexpr auto json_fields() {
    using T = VantaServerInfoType;
    return std::make_tuple(qjson::F("_server_clienteid", &T::Server_clienteid),
                           qjson::F("_server_gid", &T::Server_gid),
                           qjson::F("_server_id", &T::Server_id),
                           qjson::F("clienteid", &T::ClienteId), qjson::F("dev_gid", &T::Dev_gid),
                           qjson::F("dev_id", &T::Dev_id));
  }
};
// Reply of the read-only database routes.
struct TNuvemDBReadOnly {
  // std::string, not TText: a copy of this reply duplicates its bytes. TText can be assigned from
  // it directly when a value moves into a connection record.
  std::string Server_gid;
  int64_t Server_id = 0;
  int64_t ClienteId = 0;
  std::string Ip;
  int64_t Port = 0;

  static constexpr auto json_fields() {
    using T = TNuvemDBReadOnly;
    return std::make_tuple(
        qjson::F("_server_gid", &T::Server_gid), qjson::F("_server_id", &T::Server_id),
        qjson::F("clienteid", &T::ClienteId), qjson::F("ip", &T::Ip), qjson::F("port", &T::Port));
  }
};
// Version row of the SQLite key table.
struct TVantaConnectionInfoType {
  // The keys are a subset of those of VantaConnectionInfoType, with Versao an integer in both. The
  // two type names differ only in the leading T, so check which one a call needs.
  int64_t Server_clienteid = 0;
  std::string Server_gid;
  int64_t Server_id = 0;
  int64_t SqliteId = 0;
  int64_t Versao = 0;

  static constexpr auto json_fields() {
    using T = TVantaConnectionInfoType;
    return std::make_tuple(qjson::F("_server_clienteid", &T::Server_clienteid),
                           qjson::F("_server_gid", &T::Server_gid),
                           qjson::F("_server_id", &T::Server_id),
                           qjson::F("sqliteid", &T::SqliteId), qjson::F("versao", &T::Versao));
  }
};
// Result codes of the reachability tests (members ending in _contest).
inline constexpr int64_t kContestReached = 0;
// The codes are stored as plain integers in encoded records, so renumbering them would change the
// meaning of data already written.
inline constexpr int64_t kContestFailed = 1;
// Not zero either, so a test for `!= kContestReached` takes in untested servers as well as failed
// ones; compare with kContestFailed to find real failures. The value 2 has no name here.
inline constexpr int64_t kContestNotTested = 3;
