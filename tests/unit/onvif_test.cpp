// The WS-Discovery Probe the ONVIF pass sends, and the reading of camera answers, over the
// answers kept in tests/fixtures/onvif: the shapes real devices and libraries write (prefixes
// of every kind, pretty-printed lists, several matches, ports, IPv6, link-local and host-name
// URLs, names in any case) and the ones that must be refused without stopping the pass.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "vantad/scan/ws_discovery.h"

namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string Fixture(const std::string& name) {
  const std::string path = std::string(VANTAD_SOURCE_DIR) + "/tests/fixtures/onvif/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view Local(std::string_view qname) {
  const size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace bound to the prefix of `qname` where element `at` stands.
std::string NamespaceOf(pugi::xml_node at, std::string_view qname) {
  const size_t colon = qname.find(':');
  const std::string attr =
      colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, colon));
  for (pugi::xml_node n = at; n; n = n.parent())
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  return {};
}

// The one child element with that local name and namespace; fails the test otherwise.
pugi::xml_node Child(pugi::xml_node parent, std::string_view local, const std::string& ns) {
  pugi::xml_node found;
  int n = 0;
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || Local(c.name()) != local) continue;
    EXPECT_EQ(NamespaceOf(c, c.name()), ns) << c.name();
    found = c;
    ++n;
  }
  EXPECT_EQ(n, 1) << local;
  return found;
}

TEST(WsDiscoveryProbe, IsAnApril2005ProbeForOnvifVideoTransmitters) {
  const auto settings = wsd::OnvifProbeSettings("eth0", std::chrono::milliseconds(1000));
  const std::string id = "uuid:" + wsd::NewUuid();
  const std::string text = wsd::BuildProbe(settings, id);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node env = doc.document_element();
  EXPECT_EQ(Local(env.name()), "Envelope");
  EXPECT_EQ(NamespaceOf(env, env.name()), "http://www.w3.org/2003/05/soap-envelope");

  const std::string soap = "http://www.w3.org/2003/05/soap-envelope";
  const std::string wsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
  const std::string disc = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
  const pugi::xml_node header = Child(env, "Header", soap);
  EXPECT_EQ(std::string(Child(header, "MessageID", wsa).child_value()), id);
  EXPECT_EQ(std::string(Child(header, "To", wsa).child_value()),
            "urn:schemas-xmlsoap-org:ws:2005:04:discovery");
  EXPECT_EQ(std::string(Child(header, "Action", wsa).child_value()),
            "http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe");

  const pugi::xml_node probe = Child(Child(env, "Body", soap), "Probe", disc);
  const pugi::xml_node types = Child(probe, "Types", disc);
  EXPECT_EQ(std::string(types.child_value()), "dn:NetworkVideoTransmitter");
  EXPECT_EQ(NamespaceOf(types, types.child_value()), "http://www.onvif.org/ver10/network/wsdl");
  EXPECT_FALSE(probe.find_child([](pugi::xml_node n) { return Local(n.name()) == "Scopes"; }))
      << "no scopes are asked for";
}

TEST(WsDiscoveryProbe, CarriesScopesAndOddCharactersAsWellFormedText) {
  wsd::TProbeSettings s;
  s.types = {"x:A&B", "y:C"};
  s.namespaces = {{"x", "urn:a?b=1&c=\"2\""}, {"y", "urn:y"}};
  s.scopes = {"onvif://www.onvif.org/name/<Lobby>", "onvif://www.onvif.org/type/video"};
  const std::string text = wsd::BuildProbe(s, "uuid:1");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(text.c_str())) << text;
  const pugi::xml_node probe = doc.document_element().first_element_by_path("soap:Body/wsd:Probe");
  ASSERT_TRUE(probe) << text;
  const pugi::xml_node types = probe.child("wsd:Types");
  EXPECT_EQ(std::string(types.child_value()), "x:A&B y:C");
  EXPECT_EQ(NamespaceOf(types, "x:A"), "urn:a?b=1&c=\"2\"");
  EXPECT_EQ(std::string(probe.child("wsd:Scopes").child_value()),
            "onvif://www.onvif.org/name/<Lobby> onvif://www.onvif.org/type/video");
}

TEST(WsDiscoveryProbe, MessageIdsAreFreshVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = wsd::NewUuid();
    ASSERT_TRUE(std::regex_match(u, kUuid)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The receiving interface's network in the table below, and "" for an answer read without one.
constexpr const char* kLan = "192.168.1.10/24";

uint32_t Ip4(const std::string& dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
  return ntohl(a.s_addr);
}

onvif::TAnswerOrigin Origin(const std::string& net, const std::string& source) {
  onvif::TAnswerOrigin o;
  if (!net.empty()) {
    const size_t slash = net.find('/');
    o.networks.push_back(TIfAddr4{Ip4(net.substr(0, slash)), std::stoi(net.substr(slash + 1))});
  }
  if (!source.empty()) o.source = Ip4(source);
  return o;
}

struct AnswerCase {
  const char* file;
  size_t cut;          // the answer cut after this many bytes, as a short receive would; 0: whole
  const char* net;     // the receiving interface's network, or ""
  const char* source;  // the answer's source address, or "" (not known)
  onvif::TAnswer result;
  const char* ip;
  const char* url;
  const char* name;
};

TEST(OnvifAnswer, ListsEachCameraUnderItsAddressOnTheReceivingNetwork) {
  using onvif::TAnswer;
  constexpr TAnswer kListed = TAnswer::kListed;
  const AnswerCase cases[] = {
      // Cameras that name their own LAN address: the address and host part as written.
      {"one_match.xml", 0, kLan, "192.168.1.64", kListed, "192.168.1.64", "192.168.1.64", "Cam1"},
      {"one_match.xml", 0, "", "", kListed, "192.168.1.64", "192.168.1.64", "Cam1"},
      {"port.xml", 0, kLan, "192.168.1.64", kListed, "192.168.1.64", "192.168.1.64:8080", "Cam1"},
      {"several_matches.xml", 0, kLan, "192.168.1.22", kListed, "192.168.1.22", "192.168.1.22:8000",
       "Garage"},
      {"other_prefixes.xml", 0, kLan, "192.168.1.92", kListed, "192.168.1.92", "192.168.1.92:80",
       "Yard"},
      {"latin1.xml", 0, kLan, "192.168.1.94", kListed, "192.168.1.94", "192.168.1.94", "C"},
      {"no_name.xml", 0, kLan, "192.168.1.90", kListed, "192.168.1.90", "192.168.1.90", ""},
      {"many_xaddrs.xml", 0, "", "", kListed, "10.0.39.15", "10.0.39.15", "Many"},
      // Pretty-printed: the URL alone on an indented line, scopes one per line.
      {"indented_xaddrs.xml", 0, kLan, "192.168.1.80", kListed, "192.168.1.80", "192.168.1.80:8899",
       "Entrada"},
      // Several URLs apart by line breaks and tabs: the one on the receiving network wins,
      // wherever it stands; without a known network the first IPv4 one.
      {"newline_tab_urls.xml", 0, kLan, "192.168.1.81", kListed, "192.168.1.81",
       "192.168.1.81:8000", "NVR-Loja"},
      {"newline_tab_urls.xml", 0, "", "", kListed, "10.8.0.5", "10.8.0.5", "NVR-Loja"},
      {"two_urls.xml", 0, kLan, "192.168.1.70", kListed, "192.168.1.70", "192.168.1.70", "Door-2"},
      {"two_urls.xml", 0, "10.0.0.1/24", "10.0.0.70", kListed, "10.0.0.70", "10.0.0.70:8080",
       "Door-2"},
      // An IPv6 URL first: never the address; the IPv4 URL, else the source with the port.
      {"ipv6_first.xml", 0, kLan, "192.168.1.82", kListed, "192.168.1.82", "192.168.1.82", "AXIS"},
      {"ipv6_first.xml", 0, "", "", kListed, "192.168.1.82", "192.168.1.82", "AXIS"},
      {"ipv6_only.xml", 0, kLan, "192.168.1.87", kListed, "192.168.1.87", "192.168.1.87:8080",
       "Doca"},
      {"ipv6_only.xml", 0, "", "", TAnswer::kNoAddress, "", "", ""},
      // The link-local address first, the LAN address second.
      {"link_local_first.xml", 0, kLan, "192.168.1.83", kListed, "192.168.1.83", "192.168.1.83",
       "Garagem"},
      {"link_local_first.xml", 0, "", "", kListed, "192.168.1.83", "192.168.1.83", "Garagem"},
      // A URL of another network: the source, on the receiving one, is taken with the port;
      // a source off every network does not beat the URL.
      {"other_network.xml", 0, kLan, "192.168.1.84", kListed, "192.168.1.84", "192.168.1.84:8080",
       "Deposito"},
      {"other_network.xml", 0, kLan, "10.77.0.84", kListed, "192.168.0.120", "192.168.0.120:8080",
       "Deposito"},
      // A host name is no address: the source with the URL's port.
      {"host_name.xml", 0, kLan, "192.168.1.85", kListed, "192.168.1.85", "192.168.1.85:8899",
       "Recepcao"},
      {"host_name.xml", 0, "", "", TAnswer::kNoAddress, "", "", ""},
      // Names: the scope matched whatever the case of its letters; cut at a percent sign.
      {"capital_name.xml", 0, kLan, "192.168.1.86", kListed, "192.168.1.86", "192.168.1.86",
       "IPCAM"},
      {"percent_name.xml", 0, kLan, "192.168.1.91", kListed, "192.168.1.91", "192.168.1.91",
       "Front"},
      // Refused without stopping the pass.
      {"not_xml.txt", 0, kLan, "192.168.1.95", TAnswer::kNotXml, "", "", ""},
      {"no_root.xml", 0, kLan, "192.168.1.95", TAnswer::kNotXml, "", "", ""},
      {"one_match.xml", 700, kLan, "192.168.1.64", TAnswer::kNotXml, "", "", ""},
      {"short_address.xml", 0, kLan, "192.168.1.93", TAnswer::kNoAddress, "", "", ""},
      {"no_xaddrs.xml", 0, kLan, "192.168.1.95", TAnswer::kNoAddress, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.cut ? " cut" : "") + " from " + c.source + " on " +
                 c.net);
    std::string answer = Fixture(c.file);
    ASSERT_FALSE(answer.empty());
    if (c.cut) answer.resize(c.cut);
    QORDeviceScanType dev;
    dev.Mac = "left:over";  // the record starts empty whatever the caller passes
    std::string err;
    ASSERT_EQ(onvif::ReadProbeAnswer(answer, Origin(c.net, c.source), dev, &err), c.result) << err;
    EXPECT_EQ(dev.Ip, c.ip);
    EXPECT_EQ(dev.OnvifDev.URL, c.url);
    EXPECT_EQ(dev.OnvifDev.Name, c.name);
    EXPECT_EQ(dev.OnvifDev.Ip, "");
    EXPECT_EQ(dev.Mac, "");
    EXPECT_FALSE(dev.Icmp || dev.FromBroadcast || dev.Arp);
    const bool listed = c.result == TAnswer::kListed;
    EXPECT_EQ(dev.Banner, listed ? "Camera Onvif" : "");
    EXPECT_EQ(dev.Video, listed);
    EXPECT_EQ(dev.Onvif, listed);
    EXPECT_EQ(err.empty(), c.result != TAnswer::kNotXml) << err;
  }
}

TEST(OnvifAnswer, TheLastElementWithAUrlGivesTheAddresses) {
  // A word without a host part is no URL; blanks around a URL are not part of it.
  const std::string answer =
      "<e:Envelope xmlns:e='urn:e'><e:Body><d:ProbeMatches xmlns:d='urn:d'>"
      "<d:ProbeMatch><d:XAddrs>http://10.1.1.1:81/a</d:XAddrs></d:ProbeMatch>"
      "<d:ProbeMatch><d:XAddrs>device_service</d:XAddrs></d:ProbeMatch>"
      "</d:ProbeMatches></e:Body></e:Envelope>";
  QORDeviceScanType dev;
  std::string err;
  ASSERT_EQ(onvif::ReadProbeAnswer(answer, {}, dev, &err), onvif::TAnswer::kListed) << err;
  EXPECT_EQ(dev.OnvifDev.URL, "10.1.1.1:81");
  EXPECT_EQ(dev.Ip, "10.1.1.1");

  std::string later = answer;
  later.insert(later.find("</d:ProbeMatches>"),
               "<d:ProbeMatch><d:XAddrs>\r\n\t http://10.1.1.9/a \n</d:XAddrs></d:ProbeMatch>");
  ASSERT_EQ(onvif::ReadProbeAnswer(later, Origin("10.1.1.100/24", "10.1.1.1"), dev, &err),
            onvif::TAnswer::kListed)
      << err;
  EXPECT_EQ(dev.OnvifDev.URL, "10.1.1.9");
  EXPECT_EQ(dev.Ip, "10.1.1.9");
}

TEST(OnvifAnswer, ReadsOnlyTheTextBeforeAnElementsFirstChild) {
  const std::string answer =
      "<Envelope><Body><ProbeMatches><ProbeMatch>"
      "<XAddrs>http://10.2.2.2/x<!-- -->y<b>http://10.9.9.9/</b>z</XAddrs>"
      "<Scopes>onvif://www.onvif.org/type/x<i/>onvif://www.onvif.org/name/Zz</Scopes>"
      "</ProbeMatch><ProbeMatch>"
      "<XAddrs><b/>http://10.9.9.9/</XAddrs>"
      "<Scopes><i/>onvif://www.onvif.org/name/Late</Scopes>"
      "</ProbeMatch></ProbeMatches></Body></Envelope>";
  QORDeviceScanType dev;
  std::string err;
  ASSERT_EQ(onvif::ReadProbeAnswer(answer, {}, dev, &err), onvif::TAnswer::kListed) << err;
  EXPECT_EQ(dev.OnvifDev.URL, "10.2.2.2");
  EXPECT_EQ(dev.OnvifDev.Name, "");
}

}  // namespace
