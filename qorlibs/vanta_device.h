// The device record and the device-list reply. Suite equipment answers discovery with this
// same record, so its keys, their order and their value forms are a wire format.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qorlibs/json.h"
#include "qorlibs/vanta_identity.h"
#include "qorlibs/vtime.h"

// Describes scanned devices, and the reply that lists them, as plain structs that double as their
// own JSON schema. TQORDeviceScanResult holds the scan flags, one host description and a list of
// QORDeviceScanType, which in turn nests the port, R40817 and Onvif details. Each struct's
// json_fields pairs a key with a member pointer, and that tuple is the only link between the two.
// A member added without an entry there stays out of the JSON.
struct TQORDeviceScanR40817 {
  bool Upgrade = false;
  int64_t Upgrade_Ret = 0;
  bool Upgrade_Running = false;
  std::string Upgrade_Status;
  static constexpr auto json_fields() {
    using T = TQORDeviceScanR40817;
    return std::make_tuple(qjson::F("upgrade", &T::Upgrade),
                           qjson::F("upgrade_ret", &T::Upgrade_Ret),
                           qjson::F("upgrade_running", &T::Upgrade_Running),
                           qjson::F("upgrade_status", &T::Upgrade_Status));
  }
};

struct TQORDeviceScanPort {
  std::string Desc;
  int64_t Port = 0;
  int64_t Ret = 0;
  static constexpr auto json_fields() {
    using T = TQORDeviceScanPort;
    return std::make_tuple(qjson::F("desc", &T::Desc), qjson::F("port", &T::Port),
                           qjson::F("ret", &T::Ret));
  }
};

struct TQOROnvifDevice {
  std::string Ip;
  std::string URL;
  std::string Name;
  static constexpr auto json_fields() {
    using T = TQOROnvifDevice;
    return std::make_tuple(qjson::F("ip", &T::Ip), qjson::F("url", &T::URL),
                           qjson::F("name", &T::Name));
  }
};

struct QORDeviceScanType {
  std::string Ip;
  int64_t ClienteId = 0;
  int64_t Devid = 0;
  std::string IdShowStr;
  std::string App;
  std::string BuildDate;
  std::string Versao_String;
  std::string Hw_model;
  std::string Hw_model_description;
  int64_t Hw_modeln = 0;
  std::string Mac;
  std::string Mac_info;
  bool Mac_local = false;
  bool Online = false;
  bool Scanning = false;
  bool Video = false;
  bool FromBroadcast = false;
  bool Arp = false;
  bool Icmp = false;
  std::string Banner;
  // Equality on TTime also compares the zone offset, so 12:00Z and 09:00-03:00 are unequal
  // although they are the same instant. Compare unix_sec and nsec to order or match times. Until
  // set, both times hold the year 1 zero value.
  qor::TTime Dt;
  qor::TTime LastSeen;
  // Goes out under the key "rtt", not its own name. The count is in nanoseconds, so 1.5 ms is held
  // as 1500000.
  std::chrono::nanoseconds Time{0};
  // Optional, so that an unset port stays distinct from port 0; the same holds for the two members
  // below, where an unset list differs from an empty one.
  std::optional<int64_t> Port;
  std::optional<TQORDeviceScanR40817> R40817;
  std::optional<std::vector<TQORDeviceScanPort>> Ports;
  bool Onvif = false;
  // Held by value, so it exists for every device, with empty strings by default; Onvif is the flag
  // to test, not the presence of this object.
  TQOROnvifDevice OnvifDev;

  static constexpr auto json_fields() {
    using T = QORDeviceScanType;
    return std::make_tuple(
        qjson::F("ip", &T::Ip), qjson::F("clienteId", &T::ClienteId), qjson::F("devid", &T::Devid),
        qjson::F("idShowStr", &T::IdShowStr), qjson::F("app", &T::App),
        qjson::F("builddate", &T::BuildDate), qjson::F("versao_string", &T::Versao_String),
        qjson::F("hw_model", &T::Hw_model),
        qjson::F("hw_model_description", &T::Hw_model_description),
        qjson::F("hw_modeln", &T::Hw_modeln), qjson::F("mac", &T::Mac),
        qjson::F("mac_info", &T::Mac_info), qjson::F("mac_local", &T::Mac_local),
        qjson::F("online", &T::Online), qjson::F("scanning", &T::Scanning),
        qjson::F("video", &T::Video), qjson::F("frombroadcast", &T::FromBroadcast),
        qjson::F("arp", &T::Arp), qjson::F("icmp", &T::Icmp), qjson::F("banner", &T::Banner),
        qjson::F("dt", &T::Dt), qjson::F("lastseen", &T::LastSeen), qjson::F("rtt", &T::Time),
        qjson::F("port", &T::Port, qjson::OmitEmpty),
        qjson::F("R40817", &T::R40817, qjson::OmitEmpty),
        qjson::F("ports", &T::Ports, qjson::OmitEmpty), qjson::F("onvif", &T::Onvif),
        qjson::F("onvifdev", &T::OnvifDev));
  }
};

struct TQORDeviceScanResult {
  std::string JError;
  int64_t Server_clienteid = 0;
  std::string Server_gid;
  int64_t Server_id = 0;
  bool Scan_Running = false;
  bool Scan_udp_running = false;
  bool Scan_icmp_running = false;
  bool Scan_Onvif_running = false;
  bool Scan_arp_running = false;
  TQORDeviceScanHost Host;
  // Unlike Ports in a device, this list is not marked OmitEmpty, so unset and empty are both
  // states that the reply's reader may meet.
  std::optional<std::vector<QORDeviceScanType>> Devices;
  // A separate number that nothing here ties to the size of Devices, so code that fills or filters
  // the list must set it too.
  int64_t DevCount = 0;

  static constexpr auto json_fields() {
    using T = TQORDeviceScanResult;
    return std::make_tuple(
        qjson::F("_j_error", &T::JError), qjson::F("_server_clienteid", &T::Server_clienteid),
        qjson::F("_server_gid", &T::Server_gid), qjson::F("_server_id", &T::Server_id),
        qjson::F("scan_running", &T::Scan_Running),
        qjson::F("scan_udp_running", &T::Scan_udp_running),
        qjson::F("scan_icmp_running", &T::Scan_icmp_running),
        qjson::F("scan_onvif_running", &T::Scan_Onvif_running),
        qjson::F("scan_arp_running", &T::Scan_arp_running), qjson::F("host", &T::Host),
        qjson::F("devices", &T::Devices), qjson::F("devcount", &T::DevCount));
  }
};
