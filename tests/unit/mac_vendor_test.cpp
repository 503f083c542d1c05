// The MAC vendor table: the file's lines, the lookup's key, and the load with its download
// from a real HTTPS server (certificate of the test CA): a failed, refused or stalled
// download leaves no file behind.
#include "vantad/scan/mac_vendor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qorlibs/files.h"
#include "qorlibs/license.h"
#include "qorlibs/paths.h"
#include "tests/support/https_server.h"
#include "tests/support/logged_dir.h"
#include "vantad/scan/devscan.h"

namespace {

using testsupport::HttpsReply;
using testsupport::HttpsServer;
using namespace std::chrono_literals;

TEST(MacVendors, LinesAndLookups) {
  testsupport::LoggedDir dir;
  const std::string path = dir.Dir() + "/mac-vendor.txt";
  std::string text =
      "0013A9 Sony Corporation\r\n"
      "0013a9 Second Of The Same Prefix\n"
      "00AABB\tTabbed Vendor  \n"
      "short\n"
      "\n"
      "FFEEDD \x01\xfe binary\n" +
      std::string(70000, 'x') + "\n" + "112233 After The Long Line\n";
  std::ofstream(path, std::ios::binary) << text;
  TMacVendors v;
  EXPECT_EQ(v.MacVendorInfo("00:13:A9:00:00:01"), "");  // nothing before the load
  ASSERT_EQ(v.Load(path, nullptr), 0);
  struct Case {
    const char* mac;
    const char* vendor;
  } const cases[] = {
      {"00:13:a9:12:34:56", "Sony Corporation"},  // the first of two entries
      {"0013A9123456", "Sony Corporation"},
      {"00-13-A9-12-34-56", ""},  // only colons are removed
      {"00:aa:bb:00:00:00", "Tabbed Vendor"},
      {"FF:EE:DD:01:02:03", "\x01\xfe binary"},
      {"11:22:33:44:55:66", ""},  // behind a line longer than 64 KiB: not read
      {"00:13", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(v.MacVendorInfo(c.mac), c.vendor) << c.mac;
  EXPECT_EQ(v.Load(dir.Dir() + "/missing.txt", nullptr), 1);
}

struct Scanner {
  Scanner() {
    paths::SetRoot(dir.Dir());
    std::filesystem::create_directories(paths::PublicData());
  }
  std::string File() const { return paths::PublicData() + "/mac-vendor.txt"; }
  testsupport::LoggedDir dir;
  qor::TPublished<TQORLicense> me{DefaultLicense()};
  qor::TPublished<TQORDeviceScanMyId> myid;
  QORDevScan scan{me, myid};
};

TEST(MacVendors, DownloadWhenMissingAndNothingLeftBehindOnFailure) {
  std::atomic<int> status{404};  // before the server, which reads it until it stops
  HttpsServer update("127.0.0.110", 8443);
  update.UseCaSignedCertificate(true);
  update.SetHandler([&](const std::string&, const std::map<std::string, std::string>&) {
    return HttpsReply{status.load(), "0013A9 Sony Corporation\n", {}, 0ms};
  });
  ASSERT_TRUE(update.Start());
  Scanner s;
  TScanSettings st;
  st.mac_vendors_download_url = update.Url("/versoes/sys/mac-vendor.txt");
  st.tls_ca_file = HttpsServer::CaFile();
  st.mac_vendors_download_timeout_ms = 1000;
  s.scan.SetScanSettings(st);

  // Not found: the status is logged, no file stays, the table stays empty.
  EXPECT_EQ(s.scan.load_mac_vendors(), 1);
  EXPECT_TRUE(s.dir.Logged("Fazendo download do arquivo mac-vendor.txt"));
  EXPECT_TRUE(s.dir.Logged("Downloaded a file " + s.File() + " error: statuscode 404"));
  EXPECT_TRUE(s.dir.Logged("O arquivo mac-vendor.txt nao existe"));
  EXPECT_FALSE(files::Exists(s.File()));
  EXPECT_FALSE(files::Exists(s.File() + ".part"));

  // A server that stops answering is abandoned at the time limit.
  update.SetMode(testsupport::Mode::kHang);
  EXPECT_EQ(s.scan.load_mac_vendors(), 1);
  EXPECT_FALSE(files::Exists(s.File()));

  // A certificate that the trusted CAs did not sign is refused.
  update.SetMode(testsupport::Mode::kAnswer);
  status = 200;
  st.tls_ca_file.clear();
  s.scan.SetScanSettings(st);
  EXPECT_EQ(s.scan.load_mac_vendors(), 1);
  EXPECT_FALSE(files::Exists(s.File()));

  // Then it succeeds: the file is kept and the table loaded.
  st.tls_ca_file = HttpsServer::CaFile();
  s.scan.SetScanSettings(st);
  EXPECT_EQ(s.scan.load_mac_vendors(), 0);
  EXPECT_TRUE(files::Exists(s.File()));
  EXPECT_TRUE(s.dir.Logged("Downloaded a file " + s.File() + " with size 24"));
  EXPECT_EQ(s.scan.MacVendorInfo("00:13:A9:01:02:03"), "Sony Corporation");
  // The merge names the vendor from a device's second sighting on.
  for (int i = 0; i < 2; ++i) {
    QORDeviceScanType d;
    d.Ip = "10.0.0.9";
    d.Mac = "00:13:a9:01:02:03";
    s.scan.InsertDev(d);
  }
  EXPECT_EQ((*s.scan.CopyDevices())[0].Mac_info, "Sony Corporation");
  const size_t asked = update.Requests();

  // An empty file on disk is a loaded, empty table: nothing is downloaded.
  Scanner again;
  std::ofstream(again.File()).close();
  again.scan.SetScanSettings(st);
  EXPECT_EQ(again.scan.load_mac_vendors(), 0);
  EXPECT_EQ(update.Requests(), asked);
}

}  // namespace
