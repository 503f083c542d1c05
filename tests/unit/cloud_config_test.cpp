// Rules of the cloud configuration: which replies count, the quoted device ids, the accepted
// configuration, the change rule, the reset of the configuration in use, the generated VPN
// entries and the read-only database address of the cloud machines.
#include "vantad/detect/cloud_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vantad/settings.h"

namespace {

// Checks how a cloud reply becomes the configuration in use, with hand-written data and no
// network. The first tests cover parsing, the match with the client asked for and the defaults of
// an accepted configuration; the next ones merge hand-built configurations into a record and look
// at what is kept, reset and logged. The last covers the choice of the read-only database address.
// Each test builds its own records, so their order does not matter.
TEST(CloudReply, OnlyANumericIdOfTheAskedClientCounts) {
  struct Case {
    const char* body;
    int64_t asked;
    bool valid;
  } cases[] = {
      {R"({"cliente":{"id":17}})", 17, true},
      {R"({"CLIENTE":{"ID":17}})", 17, true},
      {R"({"cliente":{"id":18}})", 17, false},
      {R"({"cliente":{"id":"17"}})", 17, false},
      {R"({"cliente":{}})", 0, false},  // the empty reply is for nobody, client 0 included
      {"", 0, false},
      {"not json", 0, false},
      {R"({"cliente":{"id":0}})", 0, true},
      {R"([{"cliente":{"id":17}}])", 17, false},
  };
  // A missing id must stay distinct from a numeric 0: for client 0 the empty object fails and the
  // id 0 passes. Key names match in any letter case, but a quoted id or an array around the object
  // does not count.
  for (const auto& c : cases)
    EXPECT_EQ(ReplyIsFor(ParseCloudReply(c.body), c.asked), c.valid) << c.body;
}

TEST(CloudReply, QuotedDeviceIdsAndTheirDefaults) {
  struct Case {
    const char* text;
    int64_t value;
  } texts[] = {{"12", 12},  {"-3", -3}, {"+4", 4},
               {"", 0},     {" 12", 0}, {"12a", 0},
               {"0x10", 0}, {"-", 0},   {"99999999999999999999", 0}};
  // The whole text must be a decimal number with an optional sign. A leading space, trailing
  // letters, a hex prefix or a lone sign gives 0, and so does a number too large for 64 bits,
  // which is not clamped to the largest value.
  for (const auto& t : texts) EXPECT_EQ(GidFromText(t.text), t.value) << t.text;

  const auto r = ParseCloudReply(R"({"cliente":{"id":5,"tarsel_GID":"12","mirvo_GID":"",
      "webserver_GID":12,"pelto_GID":"7","pelto_rtsp":"8554","acesso_GID":"x",
      "timeOfThisInfo":"2020-01-01T00:00:00Z","nome":"Loja","vpns":[{"ipv4":"10.1.1.2","ip16":258}]}})");
  // A fixed instant, different from the 2020 one in the reply, so the result shows which of the
  // two was used.
  const qor::TTime now = qor::TTime::FromUnixNano(1700000000000000000, 0);
  const auto c = AcceptedConfiguration(r, now);
  EXPECT_EQ(c.Tarsel_GID, 12);
  EXPECT_EQ(c.Mirvo_GID, 12);     // empty text: 0, then the central server's
  EXPECT_EQ(c.Lusko_GID, 12);     // missing: likewise
  EXPECT_EQ(c.Webserver_GID, 0);  // a JSON number where text is expected
  EXPECT_EQ(c.Pelto_GID, 7);
  EXPECT_EQ(c.Pelto_rtsp, 8554);
  // Text that is no number gives 0 and stays 0: this id does not borrow the central server's 12 as
  // Mirvo's and Lusko's do.
  EXPECT_EQ(c.Acesso_GID, 0);
  EXPECT_EQ(c.TimeOfThisInfo, now);  // set by the agent, not taken from the reply
  EXPECT_EQ(c.Nome, "Loja");
  ASSERT_TRUE(c.Vpns.has_value());
  EXPECT_EQ(c.Vpns->size(), 1u);
}

TEST(CloudMerge, GeneratedVpnEntriesOnlyForTheDashedLocalType) {
  VantaClientVpnType v;
  v.Address = "10.1.0.0/16", v.Ipv4 = "10.1.1.2", v.Devid = 7, v.Ip16 = 258, v.Vpn_id = 9;
  VantaClientVpnType none;
  none.Ipv4 = "10.1.0.9", none.Ip16 = 0;
  const auto gen = GeneratedVpns({v, none});
  // All five entries come from `v`; `none`, whose Ip16 is 0, adds nothing.
  ASSERT_EQ(gen.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(gen[k].Ipv4, "10." + std::to_string(251 + k) + ".1.2");
    EXPECT_EQ(gen[k].Address, "10." + std::to_string(251 + k) + ".1.2/16");
    EXPECT_EQ(gen[k].Devid, 7);
    EXPECT_EQ(gen[k].Ip16, 258);
    EXPECT_EQ(gen[k].Vpn_id, 0);
  }
  // The dashes are part of the type: plain "local" must not get generated entries.
  for (const std::string type : {"local-------------", "local"}) {
    VantaConnectionInfoType rec;
    VantaClientConnectionInfoType cfg;
    cfg.Id = 3, cfg.Server_type = type;
    cfg.Vpns = std::vector<VantaClientVpnType>{v};
    std::vector<std::string> lines;
    MergeAcceptedConfiguration(rec, cfg, qor::TTime::Now(), 1294, {}, lines);
    EXPECT_EQ(rec.Cliente->Vpns->size(), 1u) << type;
    // One entry of its own plus five generated make 6. They go only into the configuration in use,
    // after the original, so the last one is 251 + 4 = 255, hence 10.255.1.2. The fetched copy in
    // rec.Cliente keeps its single entry.
    EXPECT_EQ(rec.CfgInUse.Cliente->Vpns->size(), type == "local" ? 1u : 6u);
    EXPECT_EQ(rec.CfgInUse.Cliente->Vpns->back().Ipv4, type == "local" ? "10.1.1.2" : "10.255.1.2");
  }
}

TEST(CloudMerge, ChangeRuleResetsTheConfigurationInUse) {
  VantaConnectionInfoType rec;
  rec.CfgInUse.Cliente.Mutable().Server_type = "local";
  rec.CfgInUse.Cliente.Mutable().Tarsel_GID = 12;
  // Starts from a settled state: 0 here and a known address, so that a reset, which puts 3 and
  // clears the address, can be told from values left alone.
  rec.CfgInUse.Webserver_contest = 0;
  rec.CfgInUse.Webserver_Ip = "10.0.0.5";
  rec.CfgInUse.Webserver_via_vpn = true;
  VantaClientConnectionInfoType cfg;
  cfg.Id = 9, cfg.Server_type = "local", cfg.Tarsel_GID = 12, cfg.Lusko_GID = 99;
  cfg.Tarsel_ip = "10.0.0.8", cfg.Mirvo_ip = "10.0.0.9", cfg.WebserverUrl = "web.local";
  std::vector<std::string> lines;
  // Only the media server's id differs: not a change.
  EXPECT_FALSE(MergeAcceptedConfiguration(rec, cfg, qor::TTime::Now(), 1294, {}, lines));
  EXPECT_EQ(rec.CfgInUse.Webserver_contest, 0);
  EXPECT_EQ(rec.CfgInUse.Cliente->Lusko_GID, 99);  // the snapshot follows all the same
  EXPECT_TRUE(lines.empty());

  // Same record, second merge: the type goes from "local" to "nuvem1", which is a change and also
  // brings in the database choice for device 2286.
  cfg.Server_type = "nuvem1";
  cfg.Database_acesso_ip = "10.0.0.3", cfg.Database_acesso_port = 5432;
  EXPECT_TRUE(MergeAcceptedConfiguration(rec, cfg, qor::TTime::Now(), 2286,
                                         TSettings::Defaults().nuvem_database, lines));
  const auto& u = rec.CfgInUse;
  EXPECT_EQ(u.Webserver_contest, 3);
  EXPECT_EQ(u.Acesso_contest, 3);
  EXPECT_EQ(u.Tarsel_contest, 3);
  EXPECT_EQ(u.Mirvo_contest, 3);
  EXPECT_EQ(u.Pelto_contest, 3);
  // The address found earlier is dropped, while the URL is filled from the fetched configuration.
  EXPECT_EQ(u.Webserver_Ip, "");
  EXPECT_EQ(u.WebserverUrl, "web.local");
  EXPECT_EQ(u.Mirvo, "10.0.0.8");    // the central server's address
  EXPECT_TRUE(u.Webserver_via_vpn);  // via flags are not reset
  EXPECT_EQ(u.Database_acesso_ip_ro, "127.0.0.1");
  EXPECT_EQ(u.Database_acesso_port_ro, 5400);
  // Looks at the last line only, so the merge may log others before it.
  EXPECT_EQ(lines.back(), "Clienteid: 9 informações de servidor alteradas");
}

// Changes one field per row against the same settled record, so a result can be pinned on that
// field. The ids 11 to 18 are distinct and not 0, so comparing the wrong pair would show up as a
// false change in the "nothing" row.
TEST(CloudMerge, ChangeRuleOverEveryDeviceId) {
  using C = VantaClientConnectionInfoType;
  VantaConnectionInfoType settled;
  C& was = settled.CfgInUse.Cliente.Mutable();
  was.Id = 9, was.Server_type = "local", was.WebserverUrl = "web.local";
  was.Acesso_GID = 11, was.Tarsel_GID = 12, was.Mirvo_GID = 13, was.Lusko_GID = 14;
  was.Pelto_GID = 15, was.Webserver_GID = 16, was.Database_acesso_GID = 17;
  was.Database_tarsel_GID = 18;
  // Both start at 0 so that a reset to 3 is visible.
  settled.CfgInUse.Webserver_contest = 0;
  settled.CfgInUse.Pelto_contest = 0;
  // One field of the fetched configuration differs from the snapshot in use; every device id
  // of a client is here, watched or not.
  const struct {
    const char* field;
    std::function<void(C&)> change;
    bool changed;
  } rows[] = {
      {"Acesso_GID", [](C& c) { c.Acesso_GID = 21; }, true},
      {"Tarsel_GID", [](C& c) { c.Tarsel_GID = 22; }, true},
      {"Mirvo_GID", [](C& c) { c.Mirvo_GID = 23; }, true},
      {"Lusko_GID", [](C& c) { c.Lusko_GID = 24; }, false},  // the media server's is not watched
      {"Pelto_GID", [](C& c) { c.Pelto_GID = 25; }, true},
      {"Webserver_GID", [](C& c) { c.Webserver_GID = 26; }, true},
      {"Webserver_GID to 0", [](C& c) { c.Webserver_GID = 0; }, true},
      {"Database_acesso_GID", [](C& c) { c.Database_acesso_GID = 27; }, true},
      {"Database_tarsel_GID", [](C& c) { c.Database_tarsel_GID = 28; }, true},
      {"Server_type, letter case only", [](C& c) { c.Server_type = "Local"; }, true},
      {"an address only", [](C& c) { c.WebserverUrl = "web2.local"; }, false},
      {"nothing", [](C&) {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.field);
    // A fresh copy for each row, so changes do not add up.
    C fetched = *settled.CfgInUse.Cliente;
    row.change(fetched);
    // The comparison is checked by itself first, then through the merge, which has to come to the
    // same verdict.
    EXPECT_EQ(ConfigurationChanged(*settled.CfgInUse.Cliente, fetched), row.changed);
    // And as the refresh applies it: a change resets the tests in use, no change keeps them.
    VantaConnectionInfoType rec = settled;
    std::vector<std::string> lines;
    EXPECT_EQ(MergeAcceptedConfiguration(rec, fetched, qor::TTime::Now(), 1294, {}, lines),
              row.changed);
    EXPECT_EQ(rec.CfgInUse.Webserver_contest, row.changed ? 3 : 0);
    EXPECT_EQ(rec.CfgInUse.Pelto_contest, row.changed ? 3 : 0);
    // One line for a change and none without: a merge that changes nothing stays silent in the
    // log.
    EXPECT_EQ(lines.size(), row.changed ? 1u : 0u);
    EXPECT_EQ(*rec.CfgInUse.Cliente, fetched);  // the snapshot follows either way
  }
}

// Devices 2286 and 1294 have a row in the default settings and get that row's address. The other
// two have none and fall back to the ordinary database address, with a warning in the log.
TEST(CloudDatabase, ReadOnlyAddressByTheMachinesDeviceId) {
  const auto rows = TSettings::Defaults().nuvem_database;
  struct Case {
    int64_t devid;
    std::string ip;
    int64_t port;
    bool row;
  } cases[] = {{2286, "127.0.0.1", 5400, true},
               {1294, "192.168.0.7", 5401, true},
               {11067, "10.9.9.9", 6000, false},
               {5, "10.9.9.9", 6000, false}};
  for (const auto& c : cases) {
    VantaClientCfgInUseType u;
    // Differs from the addresses in the rows, so the result tells which source was used.
    u.Database_acesso_ip = "10.9.9.9", u.Database_acesso_port = 6000;
    std::vector<std::string> lines;
    Detect_Connection_Nuvem1_Database(u, c.devid, rows, &lines);
    EXPECT_EQ(u.Database_acesso_ip_ro, c.ip) << c.devid;
    EXPECT_EQ(u.Database_acesso_port_ro, c.port) << c.devid;
    // ASSERT, not EXPECT, because the lines are indexed next. Two lines are expected with or
    // without a row, but the second one's text is checked only for the warning.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "NUVEM1 Database licdevid: " + std::to_string(c.devid));
    if (!c.row) {
      EXPECT_EQ(lines[1], "verifique a configuracao. servidor nuvem1 nao identificado");
    }
  }
  // With neither a row nor an ordinary address, the fallback copies the unset values: no address
  // and port 0.
  VantaClientCfgInUseType zero;
  std::vector<std::string> lines;
  Detect_Connection_Nuvem1_Database(zero, 5, rows, &lines);
  EXPECT_EQ(zero.Database_acesso_ip_ro, "");
  EXPECT_EQ(zero.Database_acesso_port_ro, 0);
}

}  // namespace
