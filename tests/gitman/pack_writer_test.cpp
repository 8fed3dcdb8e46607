// Blobs written as one pack: the git command line reads them back whole.
#include <gtest/gtest.h>

#include <git2.h>

#include <string>
#include <vector>

#include "gitman/git_handle.h"
#include "gitman/pack_writer.h"
#include "gitman_fixture.h"

namespace lorvane::gitman::testing {
namespace {

class PackWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    dir_ = MakeTempDir("pack");
    git_repository* raw = nullptr;
    ASSERT_EQ(git_repository_init(&raw, dir_.c_str(), 0), 0);
    repo_.reset(raw);
  }
  void TearDown() override {
    repo_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    git_libgit2_shutdown();
  }

  size_t PackFiles() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/.git/objects/pack")) n += e.path().extension() == ".pack";
    return n;
  }

  std::string dir_;
  detail::RepoPtr repo_;
};

TEST_F(PackWriterTest, BlobsOfEverySizeHeaderLengthReadBackWhole) {
  // Sizes around each length of the entry header's size field (4 bits, then
  // 7 bits a byte), the empty blob and a large one.
  const std::vector<size_t> sizes = {0, 1, 15, 16, 2047, 2048, 262143, 262144, 3 << 20};
  std::vector<std::string> contents;
  std::vector<std::string> entries;
  for (size_t size : sizes) {
    std::string c;
    for (size_t i = 0; i < size; ++i) c.push_back(static_cast<char>('a' + (i * 7 + size) % 26));
    auto entry = detail::BlobPackEntry(c);
    ASSERT_TRUE(entry.has_value()) << size;
    contents.push_back(std::move(c));
    entries.push_back(std::move(*entry));
  }
  std::vector<const std::string*> list;
  for (const std::string& e : entries) list.push_back(&e);
  ASSERT_TRUE(detail::WriteBlobPack(repo_.get(), list).has_value());
  EXPECT_EQ(PackFiles(), 1u);

  for (size_t k = 0; k < sizes.size(); ++k) {
    git_oid id;
    ASSERT_EQ(git_odb_hash(&id, contents[k].data(), contents[k].size(), GIT_OBJECT_BLOB), 0);
    // Through the handle that wrote the pack, at once.
    git_blob* blob = nullptr;
    ASSERT_EQ(git_blob_lookup(&blob, repo_.get(), &id), 0) << sizes[k];
    EXPECT_EQ(std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob)), contents[k]);
    git_blob_free(blob);
    // And by git itself.
    auto shown = Git(dir_, {"cat-file", "blob", detail::OidHex(id)});
    ASSERT_TRUE(shown.has_value()) << sizes[k];
    EXPECT_EQ(*shown, contents[k]) << sizes[k];
  }
  EXPECT_TRUE(Git(dir_, {"fsck", "--strict"}).has_value());
}

TEST_F(PackWriterTest, NoEntriesWriteNoPack) {
  ASSERT_TRUE(detail::WriteBlobPack(repo_.get(), {}).has_value());
  EXPECT_EQ(PackFiles(), 0u);
}

TEST_F(PackWriterTest, ABrokenEntryFailsAndLeavesNoPack) {
  auto good = detail::BlobPackEntry("content");
  ASSERT_TRUE(good.has_value());
  std::string broken = *good;
  broken.resize(broken.size() - 3);  // the deflated stream cut short
  const std::string tail = "garbage";
  std::vector<const std::string*> list = {&broken, &tail};
  EXPECT_FALSE(detail::WriteBlobPack(repo_.get(), list).has_value());
  EXPECT_EQ(PackFiles(), 0u);
}

}  // namespace
}  // namespace lorvane::gitman::testing
