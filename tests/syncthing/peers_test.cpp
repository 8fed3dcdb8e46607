#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "syncthing/peers.h"

namespace lorvane::syncthing {
namespace {

TEST(Peers, SkipOwnEmptyAndRepeatedIdsAndMatchRegisteredDevices) {
  store::testing::TempDir dir;
  auto st = store::testing::OpenStore(dir.str());
  ASSERT_TRUE(st);
  auto laptop = st->Devices().CreateDevice("LAPTOP1-AAAA", "Alice", "alice@example.com", true);
  ASSERT_TRUE(laptop) << laptop.error().text();
  ASSERT_TRUE(st->Devices().CreateDevice("desk-2", "Bob", "bob@example.com", true));

  DeviceList list;
  list.my_id = "MYID-0001";
  list.devices = {{"myid0001", "this library"},   // own ID, other spelling
                  {" laptop1-aaaa ", " Alice's laptop "},  // registered upper-cased
                  {"LAPTOP1AAAA", "again"},        // repeat
                  {"  ", "blank"},
                  {"desk-2", "Bob"},               // registered as given
                  {"PHONE-3", ""}};
  auto peers = BuildPeersFromDevices(list, *st);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].device_id, "laptop1-aaaa");
  EXPECT_EQ(peers[0].name, "Alice's laptop");
  EXPECT_TRUE(peers[0].registered);
  EXPECT_EQ(peers[0].rb_record_id, laptop->Id());
  EXPECT_EQ(peers[1].device_id, "desk-2");
  EXPECT_TRUE(peers[1].registered);
  EXPECT_EQ(peers[2].device_id, "PHONE-3");
  EXPECT_FALSE(peers[2].registered);
  EXPECT_EQ(peers[2].rb_record_id, "");
  EXPECT_EQ(NormalizeSyncthingDeviceID(" ab-cd-1 "), "ABCD1");
}

}  // namespace
}  // namespace lorvane::syncthing
