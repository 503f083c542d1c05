// A small WS-Discovery client (the April 2005 version that ONVIF cameras speak): the Probe
// text, the multicast send on one named interface and the collection of the answers that
// arrive within a bounded wait. Also declares the reading of an ONVIF camera's answer, which
// lives with the ONVIF pass in onvif.cpp, so that both can be tried without a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorlibs/vanta_device.h"
#include "vantad/scan/interfaces.h"

namespace wsd {

inline constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char* kAddressingNs = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr const char* kDiscoveryNs = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr const char* kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
inline constexpr const char* kProbeAction = "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe";
inline constexpr const char* kGroup = "239.255.255.250";
inline constexpr int kPort = 3702;
inline constexpr int kMulticastTtl = 2;
// The largest answer read; the rest of a longer datagram is dropped by the receive.
inline constexpr size_t kMaxAnswer = 8192;

// What one Probe asks for.
struct TProbeSettings {
  std::string ifname;  // the interface's system name
  // Qualified names, such as "dn:NetworkVideoTransmitter"; their prefixes are bound in
  // `namespaces`. The prefixes "soap", "wsa" and "wsd" are the envelope's own.
  std::vector<std::string> types;
  std::vector<std::pair<std::string, std::string>> namespaces;  // prefix, namespace name
  std::vector<std::string> scopes;                              // scope URIs; none: no Scopes
  std::chrono::milliseconds wait{1000};  // answers are collected this long after the send
};

// The probe ONVIF asks for: network video transmitters, no scopes.
TProbeSettings OnvifProbeSettings(const std::string& ifname, std::chrono::milliseconds wait);

// A fresh random (version 4) UUID in its lower-case 8-4-4-4-12 form, from the kernel's
// random source. Throws std::system_error when that source cannot be read.
std::string NewUuid();

// The Probe message: a SOAP 1.2 envelope with the WS-Addressing headers, MessageID
// `message_id` (such as "uuid:" + NewUuid()).
std::string BuildProbe(const TProbeSettings& s, const std::string& message_id);

// One datagram that answered a Probe, with the IPv4 address it came from (host order).
struct TDatagram {
  std::string text;
  uint32_t source = 0;
};

// Sends one Probe with a fresh message id from an IPv4 UDP socket on an ephemeral port to the
// WS-Discovery group on the named interface, and returns every datagram that reached the
// socket within `wait` of the send, in arrival order, each cut at kMaxAnswer bytes. False with
// the error text in *err when the socket, the interface, the group join, the send or a receive
// fails; the datagrams read so far are then dropped.
bool Probe(const TProbeSettings& s, std::vector<TDatagram>& answers, std::string* err);

}  // namespace wsd

namespace onvif {

enum class TAnswer {
  kListed,     // `dev` holds the camera's record
  kNotXml,     // not an XML document (no root element included); *err says why
  kNoAddress,  // XML, but no service address with a host part: nothing to list it under
};

// Where an answer was heard: the IPv4 networks of the interface it arrived on, and the address
// it came from (host order; 0 when not known).
struct TAnswerOrigin {
  std::vector<TIfAddr4> networks;
  uint32_t source = 0;
};

// Reads one WS-Discovery answer of an ONVIF camera, its bytes taken as they are whatever
// character set it declares. The service addresses are the URLs of the last ProbeMatch XAddrs
// element that has one with a host part; the camera is listed under the first of them whose
// host is an IPv4 address on one of the origin's networks, else under the answer's source when
// that is on one of them, else under the first IPv4 host outside 169.254.0.0/16, else under
// the source. The name is that of the last ONVIF name scope; the marks are a video camera's.
TAnswer ReadProbeAnswer(std::string_view answer, const TAnswerOrigin& origin,
                        QORDeviceScanType& dev, std::string* err);

// Logs "error <why>" for an answer ReadProbeAnswer could not read. Any host on the LAN can
// answer a probe with junk, as often as it likes: at most ten such lines a minute.
void LogUnreadableAnswer(std::string_view why);

}  // namespace onvif
