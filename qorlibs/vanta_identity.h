// The installation identity and the agent's two descriptions of itself, as the suite's
// programs exchange them: the identity read from the machine's licence file, the short
// self-description that device discovery sends, and the host description served with the
// device list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qorlibs/json.h"

// Holds who an installation is and how a host presents itself, as plain data whose json_fields
// tuples map JSON keys to members. TQORLicense and TQORDeviceScanMyId are flat records, while
// TQORDeviceScanHost nests the remote access, network interface and operating system structs. The
// same identity travels in all three, but the key of the device number differs: "id" in the
// licence, "devid" in the other two. Nothing here copies values between them, so code that fills
// one from another must map member by member.
struct TQORLicense {
  int64_t ClienteId = 0;
  std::string ClienteNome;
  int64_t DevId = 0;
  int64_t IdShow = 0;
  std::string IdShowStr;

  static constexpr auto json_fields() {
    using T = TQORLicense;
    return std::make_tuple(qjson::F("clienteId", &T::ClienteId),
                           qjson::F("clientenome", &T::ClienteNome), qjson::F("id", &T::DevId),
                           qjson::F("idshow", &T::IdShow), qjson::F("idShowStr", &T::IdShowStr));
  }
};

// Apart from tick, its keys and value types match those at the start of a QORDeviceScanType
// record, so renaming one here would break that correspondence.
struct TQORDeviceScanMyId {
  int64_t Tick = 0;
  int64_t ClienteId = 0;
  int64_t Devid = 0;
  std::string IdShowStr;
  std::string App;
  std::string BuildDate;

  static constexpr auto json_fields() {
    using T = TQORDeviceScanMyId;
    return std::make_tuple(qjson::F("tick", &T::Tick), qjson::F("clienteId", &T::ClienteId),
                           qjson::F("devid", &T::Devid), qjson::F("idShowStr", &T::IdShowStr),
                           qjson::F("app", &T::App), qjson::F("builddate", &T::BuildDate));
  }
};

// Peers of the suite describe their hosts in more detail; this agent only carries these.
struct TAnyDesk {
  // A number here, whereas the Id of TTeamviewer is text; the two share the key "id" but not its
  // value form.
  int64_t Id = 0;
  static constexpr auto json_fields() { return std::make_tuple(qjson::F("id", &TAnyDesk::Id)); }
};

struct TTeamviewer {
  std::string Id;
  std::string Version;
  // An integer although it reads like a flag; making it a bool would change the value's form in
  // the JSON.
  int64_t AlwaysOnline = 0;
  static constexpr auto json_fields() {
    using T = TTeamviewer;
    return std::make_tuple(qjson::F("id", &T::Id), qjson::F("version", &T::Version),
                           qjson::F("always_online", &T::AlwaysOnline));
  }
};

struct TNetworkAddress {
  std::string Address;
  std::string Sub;
  std::string Subnet;
  static constexpr auto json_fields() {
    using T = TNetworkAddress;
    return std::make_tuple(qjson::F("address", &T::Address), qjson::F("sub", &T::Sub),
                           qjson::F("subnet", &T::Subnet));
  }
};

struct TNetworInterface {
  // The key "address" occurs at two levels: here it names the list, and inside each element it
  // names the address text. The list is not marked OmitEmpty, unlike Interfaces in the host
  // description.
  std::optional<std::vector<TNetworkAddress>> Address;
  std::string MacAddress;
  std::string Name;
  std::string Physical;
  bool Tun = false;
  bool Virtual = false;
  static constexpr auto json_fields() {
    using T = TNetworInterface;
    return std::make_tuple(qjson::F("address", &T::Address), qjson::F("macaddress", &T::MacAddress),
                           qjson::F("name", &T::Name), qjson::F("physical", &T::Physical),
                           qjson::F("tun", &T::Tun), qjson::F("virtual", &T::Virtual));
  }
};

struct TOs {
  std::string Kernel;
  // Ends up as "os" inside the host's own "os" object, so the path from the host is os.os.
  std::string OS;
  std::string Platform;
  std::string Version;
  static constexpr auto json_fields() {
    using T = TOs;
    return std::make_tuple(qjson::F("kernel", &T::Kernel), qjson::F("os", &T::OS),
                           qjson::F("platform", &T::Platform), qjson::F("version", &T::Version));
  }
};

struct TQORDeviceScanHost {
  std::string App;
  int64_t ClienteId = 0;
  // Unset means that the host gave no such description, which differs from one present with its
  // default id of 0.
  std::optional<TAnyDesk> AnyDesk;
  std::optional<TTeamviewer> Teamviewer;
  int64_t DevId = 0;
  std::string IdShowStr;
  std::optional<std::vector<TNetworInterface>> Interfaces;
  std::string Type;
  TOs OS;

  static constexpr auto json_fields() {
    using T = TQORDeviceScanHost;
    // OmitEmpty marks just the three optional members; the others have plain defaults, such as 0
    // or empty text, and their keys are not subject to omission.
    return std::make_tuple(qjson::F("app", &T::App), qjson::F("clienteId", &T::ClienteId),
                           qjson::F("anydesk", &T::AnyDesk, qjson::OmitEmpty),
                           qjson::F("teamviewer", &T::Teamviewer, qjson::OmitEmpty),
                           qjson::F("devid", &T::DevId), qjson::F("idShowStr", &T::IdShowStr),
                           qjson::F("interfaces", &T::Interfaces, qjson::OmitEmpty),
                           qjson::F("type", &T::Type), qjson::F("os", &T::OS));
  }
};
