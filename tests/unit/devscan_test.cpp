// The device list's merge of sightings and the address lookup by device id.
#include "vantad/scan/devscan.h"

#include <gtest/gtest.h>

#include <thread>

#include "qorlibs/license.h"

namespace {

QORDeviceScanType Sighting(const std::string& ip, const std::string& mac = "") {
  QORDeviceScanType d;
  d.Ip = ip;
  d.Mac = mac;
  return d;
}

TEST(DeviceList, ASecondSightingReplacesAllButFirstSightMacAndStickyMarks) {
  const TQORLicense me = DefaultLicense();
  const TQORDeviceScanMyId myid;
  QORDevScan scan(me, myid);
  EXPECT_FALSE(scan.CopyDevices().has_value());

  auto first = Sighting(" 10.0.0.5\t", " aa:bb:cc:00:11:22 ");
  first.Devid = 40;
  first.App = "vantad";
  first.FromBroadcast = true;
  first.Onvif = true;
  scan.InsertDev(first);
  auto list = scan.CopyDevices();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].Ip, "10.0.0.5");
  EXPECT_EQ((*list)[0].Mac, "aa:bb:cc:00:11:22");  // a new address keeps its MAC as written
  EXPECT_EQ((*list)[0].Mac_info, "");
  const auto dt = (*list)[0].Dt;

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto second = Sighting("10.0.0.5", "11:11:11:11:11:11");  // an ICMP sighting
  second.Icmp = true;
  second.Banner = "camera";
  second.Video = true;
  scan.InsertDev(second);
  list = scan.CopyDevices();
  ASSERT_TRUE(list && list->size() == 1);
  const auto& d = (*list)[0];
  EXPECT_EQ(d.Mac, "AA:BB:CC:00:11:22");  // the first MAC stays, upper-cased
  EXPECT_EQ(d.Dt.UnixNano(), dt.UnixNano());
  EXPECT_GT(d.LastSeen.UnixNano(), dt.UnixNano());
  EXPECT_TRUE(d.Onvif);  // sticky from the first sighting
  EXPECT_TRUE(d.Video);
  EXPECT_TRUE(d.Icmp);
  EXPECT_EQ(d.Banner, "camera");
  EXPECT_EQ(d.Devid, 0);  // the identity of the protocol reply is gone
  EXPECT_EQ(d.App, "");
  EXPECT_FALSE(d.FromBroadcast);

  auto other = Sighting("10.0.0.6");
  scan.InsertDev(other);
  list = scan.CopyDevices();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Ip, "10.0.0.6");  // a new address is appended
}

TEST(DeviceList, AddressByDeviceId) {
  const TQORLicense me = DefaultLicense();
  const TQORDeviceScanMyId myid;
  QORDevScan scan(me, myid);
  for (auto [ip, devid] : {std::pair<const char*, int64_t>{"10.0.0.7", 12},
                           {"10.0.0.8", 12},
                           {"10.0.0.9", me.DevId}}) {
    auto s = Sighting(ip);
    s.Devid = devid;
    scan.InsertDev(s);
  }
  EXPECT_EQ(scan.getDevIp_FromDevId(12), "10.0.0.7");  // the first listed
  EXPECT_EQ(scan.getDevIp_FromDevId(me.DevId), "127.0.0.1");
  EXPECT_EQ(scan.getDevIp_FromDevId(13), "");
}

}  // namespace
