// Commit identities from the device registry.
#include <gtest/gtest.h>

#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

TEST_F(GitManTest, ResolveAuthorMatchesFullAndShortDeviceIDs) {
  git_->ConfigureCommitIdentity(store_.get(), "master@example.com");
  const Identity fallback{"master", "master@example.com"};
  AddDevice("MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", "Alice", "alice@example.com");
  // Shares the first group MFZWI3D with Alice and differs from the second group on. One group is
  // therefore ambiguous, while MFZWI3DBONSGYC fits Alice alone.
  AddDevice("MFZWI3D-BOXXXXX-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", "Twin", "twin@example.com");
  AddDevice("P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2", "Bob", "bob@example.com");
  AddDevice("INACTIV-E000000-0000000-0000000-0000000-0000000-0000000-0000000", "Ina", "ina@example.com", false);

  struct Case {
    const char* device;
    Identity want;
  } cases[] = {
      {"MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD", {"Alice", "alice@example.com"}},
      {"  P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2 ", {"Bob", "bob@example.com"}},
      {"P56IOI7", {"Bob", "bob@example.com"}},           // short ID as Syncthing reports it
      {"p56ioi7-mzj", {"Bob", "bob@example.com"}},       // case and "-" do not matter
      {"MFZWI3DBONSGYC", {"Alice", "alice@example.com"}},
      {"MFZWI3D", fallback},                            // two devices start with it
      {"ZZZZZZZ", fallback},                            // unknown
      {"INACTIV", fallback},                            // registered but inactive
      {"", fallback},
  };
  for (const Case& c : cases) {
    // Blanks around the ID, letter case and dashes must not affect the match, and a prefix counts
    // only if exactly one device has it. Anything else gives the configured fallback, never a
    // guess between two devices.
    EXPECT_EQ(git_->ResolveAuthor(c.device), c.want) << c.device;
  }
}

TEST_F(GitManTest, IncompleteDeviceGivesTheFallback) {
  AddDevice("DEV1", "Carol", "carol@example.com");
  auto dev = store_->Devices().GetDeviceByDeviceID("DEV1");
  ASSERT_TRUE(dev.has_value());
  // The name becomes two blanks while the address stays valid. The expected result is the complete
  // fallback, so a usable address is not combined with a substitute name.
  ASSERT_TRUE(store_->Devices().UpdateDevice(dev->Id(), "  ", "carol@example.com", true).has_value());
  EXPECT_EQ(git_->ResolveAuthor("DEV1"), NormalizeAuthor("", ""));
}

TEST_F(GitManTest, MasterAuthorComesFromItsDeviceOrFromTheAddress) {
  AddDevice("MASTER1", "Boss", "boss@example.com");
  AddDevice("OFF1", "Off", "off@example.com", false);
  struct Case {
    const char* email;
    Identity want;
  } cases[] = {
      {"boss@example.com", {"Boss", "boss@example.com"}},
      {"off@example.com", {"off", "off@example.com"}},        // device inactive
      {" someone@example.com ", {"someone", "someone@example.com"}},
      {"no-at-sign", {"no-at-sign", "no-at-sign"}},
      {"@leading", {"@leading", "@leading"}},
      {"", {std::string(kFallbackAuthorEmail).substr(0, std::string(kFallbackAuthorEmail).find('@')),
            std::string(kFallbackAuthorEmail)}},
  };
  for (const Case& c : cases) {
    // The name is the part before the @ unless an active device owns the address. For "@leading"
    // that part would be empty, so the whole text serves as both name and address, as it does
    // without any @.
    EXPECT_EQ(GitMan::ResolveMasterAuthor(store_.get(), c.email), c.want) << c.email;
  }
  // Without a store there are no devices to search, and the address alone decides: x@y gives x.
  EXPECT_EQ(GitMan::ResolveMasterAuthor(nullptr, "x@y"), (Identity{"x", "x@y"}));
}

TEST_F(GitManTest, CommitIdentityBeforeConfigurationIsTheBuiltInOne) {
  // SetUp does not configure an identity, so this sees the state of a newly built GitMan.
  EXPECT_EQ(git_->CommitIdentity(), (Identity{std::string(kFallbackAuthorName), std::string(kFallbackAuthorEmail)}));
  git_->ConfigureCommitIdentity(store_.get(), "ops@example.com");
  EXPECT_EQ(git_->CommitIdentity(), (Identity{"ops", "ops@example.com"}));
}

TEST_F(GitManTest, AuthorNamesWithAngleBracketsStillCommit) {
  Open();
  Write("a.md", "x");
  // Git writes an author as name <address> on one line, so brackets in the name or a newline in
  // the address would break that form. Both are removed: "Eve <evil>" becomes "Eve evil".
  git_->EnqueueCommit({"a.md", "", "added", "Eve <evil>", "eve@example.com\n"});
  git_->Flush();
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log().front(), "Eve evil <eve@example.com>|[norrik] added: a.md");
}

}  // namespace
}  // namespace lorvane::gitman::testing
