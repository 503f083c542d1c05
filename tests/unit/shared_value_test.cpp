// A record's configuration shared by its copies: a change through one holder never shows in
// another, reading JSON into a copy leaves the original alone, and the table keeps one copy of
// a client's configuration while the fetched one and the one in use are equal.
#include "qorlibs/shared_value.h"

#include <gtest/gtest.h>

#include "qorlibs/json.h"
#include "qorlibs/license.h"
#include "qorlibs/vanta_connection.h"
#include "tests/support/logged_dir.h"
#include "tests/support/real_services.h"
#include "vantad/detect/connections.h"

namespace {

VantaClientConnectionInfoType Configured(int64_t id) {
  VantaClientConnectionInfoType c;
  c.Id = id, c.Nome = "Condominio Residencial das Flores", c.Server_type = "local";
  c.WebserverUrl = "192.168.10.5", c.Webserver_GID = 3310;
  c.Vpns = std::vector<VantaClientVpnType>{{"10.20.0.0/16", "10.20.1.5", 3310, 0, 261, 7, 1}};
  return c;
}

TEST(SharedValue, AChangeThroughOneHolderNeverShowsInAnother) {
  qor::TShared<VantaClientConnectionInfoType> a(Configured(5)), b;
  EXPECT_EQ(b->Id, 0);  // the default value, shared by every default holder
  b = a;
  EXPECT_TRUE(b.SharesWith(a));
  b.Mutable().WebserverUrl = "10.0.0.9";
  b.Mutable().Vpns->push_back({"x", "10.20.1.6", 1, 0, 0, 0, 0});
  EXPECT_FALSE(b.SharesWith(a));
  EXPECT_EQ(a->WebserverUrl, "192.168.10.5");
  EXPECT_EQ(a->Vpns->size(), 1u);
  EXPECT_EQ(b->WebserverUrl, "10.0.0.9");
  qor::TShared<VantaClientConnectionInfoType> fresh;
  fresh.Mutable().Id = 7;  // the shared default stays the default
  EXPECT_EQ(qor::TShared<VantaClientConnectionInfoType>()->Id, 0);

  // Reading JSON into a copy of a record makes its configurations its own first.
  VantaConnectionInfoType rec;
  rec.Cliente = Configured(5);
  rec.CfgInUse.Cliente.ShareWith(rec.Cliente);
  VantaConnectionInfoType copy = rec;
  ASSERT_TRUE(qjson::Read(R"({"cliente":{"nome":"Outro"},"cfginuse":{"cliente":{"id":9}}})", copy));
  EXPECT_EQ(copy.Cliente->Nome, "Outro");
  EXPECT_EQ(copy.CfgInUse.Cliente->Id, 9);
  EXPECT_EQ(copy.CfgInUse.Cliente->Nome, "Condominio Residencial das Flores");
  EXPECT_EQ(rec.Cliente->Nome, "Condominio Residencial das Flores");
  EXPECT_EQ(rec.CfgInUse.Cliente->Id, 5);
  // Both configurations are written out whole, shared or not.
  VantaConnectionInfoType apart = rec;
  apart.CfgInUse.Cliente = Configured(5);
  EXPECT_EQ(qjson::Marshal(apart), qjson::Marshal(rec));
}

TEST(SharedValue, TheTableKeepsOneCopyWhileBothConfigurationsAreEqual) {
  testsupport::LoggedDir dir;
  const qor::TPublished<TQORLicense> me{DefaultLicense()};
  VantaConnectionsType table(
      me, [](std::function<void()>) {}, testsupport::RealServices());

  // As loaded from a store: two equal configurations decoded apart.
  VantaConnectionInfoType loaded;
  ASSERT_TRUE(qjson::Read(
      R"({"cliente":{"id":5,"nome":"Condominio Residencial das Flores","vpns":[{"ipv4":"10.20.1.5"}]},)"
      R"("cfginuse":{"nome":"Condominio Residencial das Flores",)"
      R"("cliente":{"id":5,"nome":"Condominio Residencial das Flores","vpns":[{"ipv4":"10.20.1.5"}]}}})",
      loaded));
  ASSERT_FALSE(loaded.CfgInUse.Cliente.SharesWith(loaded.Cliente));
  const std::string before = qjson::Marshal(loaded);
  table.Connection_Append(loaded);
  const int64_t idx = table.Get_Connection_Index(5);
  ASSERT_GE(idx, 0);
  const auto check = [&](bool shared) {
    table.WithRecord(idx, [&](VantaConnectionInfoType& rec) {
      EXPECT_EQ(rec.CfgInUse.Cliente.SharesWith(rec.Cliente), shared);
      EXPECT_EQ(rec.CfgInUse.Nome.data(), rec.Cliente->Nome.data());  // the name too
    });
  };
  check(true);
  VantaConnectionInfoType rec;
  ASSERT_TRUE(table.CopyRecord(idx, rec));
  StampIdentity(loaded, *me.Get());
  EXPECT_EQ(qjson::Marshal(rec), qjson::Marshal(loaded)) << before;

  // A new configuration fetched: the two differ, each is kept; equal again, one copy.
  table.WithRecord(idx, [](VantaConnectionInfoType& r) { r.Cliente.Mutable().Webserver_GID = 77; });
  check(false);
  ASSERT_TRUE(table.CopyRecord(idx, rec));
  EXPECT_EQ(rec.Cliente->Webserver_GID, 77);
  EXPECT_EQ(rec.CfgInUse.Cliente->Webserver_GID, 0);
  table.WithRecord(idx, [](VantaConnectionInfoType& r) { r.CfgInUse.Cliente = *r.Cliente; });
  check(true);
}

}  // namespace
