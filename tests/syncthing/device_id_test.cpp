// Device IDs in Syncthing's printed form and the e-mail check of the device
// registry.
#include "syncthing/device_id.h"

#include <gtest/gtest.h>

namespace lorvane::syncthing {
namespace {

constexpr char kValid[] = "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD";

TEST(DeviceIDTest, TypedFormsOfAValidIDReadAsTheCanonicalForm) {
  const char* typed[] = {
      kValid,
      "mfzwi3d-bonsgyc-yltmrwg-c43enr5-qxgzdmm-fzwi3dp-bonsgyy-ltmrwad",
      "MFZWI3DBONSGYCYLTMRWGC43ENR5QXGZDMMFZWI3DPBONSGYYLTMRWAD",
      "  MFZWI3D BONSGYC YLTMRWG C43ENR5 QXGZDMM FZWI3DP BONSGYY LTMRWAD ",
      "MFZWI3D-B0NSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD",  // 0 read as O
  };
  for (const char* t : typed) {
    auto id = CanonicalDeviceID(t);
    ASSERT_TRUE(id) << t << ": " << id.error().text();
    EXPECT_EQ(*id, kValid) << t;
  }
}

TEST(DeviceIDTest, MalformedIDsAreRefused) {
  const char* refused[] = {
      "",
      "not-a-device-id",
      "AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG-HHHHHHH",  // check characters wrong
      "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAE",  // last check character off by one
      "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY",          // a group short
      "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWA9",  // 9 is not base32
  };
  for (const char* t : refused) {
    auto id = CanonicalDeviceID(t);
    EXPECT_FALSE(id) << t;
    if (!id) {
      EXPECT_TRUE(id.error().Is(util::ErrorKind::kInvalid)) << t;
    }
  }
}

TEST(DeviceIDTest, EmailPlausibility) {
  const std::pair<const char*, bool> cases[] = {
      {"zoe@example.com", true},     {"a.b+tag@mail.example.org", true},
      {"not-an-email", false},       {"@example.com", false},
      {"zoe@", false},               {"zoe@localhost", false},
      {"zoe@example..com", false},   {"zoe@.example.com", false},
      {"zoe @example.com", false},   {"zoe@example.com.", false},
      {"a@b@example.com", false},    {"", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsPlausibleEmail(text), ok) << text;
}

}  // namespace
}  // namespace lorvane::syncthing
