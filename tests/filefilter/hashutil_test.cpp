/*
 * Checks that FileSHA256 returns the lowercase hex digest of a file's content and reports an error
 * where there is no regular file to read. Short inputs are compared with fixed digests, a
 * multi-megabyte one with OpenSSL's one-shot SHA256 over the same bytes in memory.
 */
#include "filefilter/hashutil.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "temp_dir.h"

namespace lorvane::filefilter {
namespace {

// Hashes data in one call and writes each byte as two hex digits, high half first: 0xba becomes
// "ba".
std::string OneShotHex(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

TEST(FileSHA256, MatchesKnownDigests) {
  TempDir dir;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, want] : cases) {
    auto r = FileSHA256(dir.Write("f", content));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want) << "size " << content.size();
  }
}

// Larger than one read buffer, with a length that leaves a partial last read.
TEST(FileSHA256, StreamsFilesLargerThanItsBuffer) {
  TempDir dir;
  std::string data(3 * 1024 * 1024 + 12345, '\0');
  // Bytes that vary with position let buffers hashed in the wrong order show up in the digest; a
  // file of one repeated byte would hide that.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  EXPECT_EQ(FileSHA256(dir.Write("big.bin", data)).value(), OneShotHex(data));
}

TEST(FileSHA256, FollowsSymlinks) {
  TempDir dir;
  std::filesystem::create_symlink(dir.Write("a.md", "abc"), dir.Path("link.md"));
  // This is the digest of "abc", so the target's content is hashed and not the link's own path
  // text.
  EXPECT_EQ(FileSHA256(dir.Path("link.md")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileSHA256, VanishedFileIsNotFound) {
  TempDir dir;
  const std::string p = dir.Write("a.md", "abc");
  std::filesystem::remove(p);
  auto r = FileSHA256(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(util::ErrorKind::kNotFound));
  EXPECT_NE(r.error().text().find("a.md"), std::string::npos) << r.error().text();
}

TEST(FileSHA256, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path("sub"));
  ASSERT_EQ(mkfifo(dir.Path("pipe").c_str(), 0600), 0);
  // The last path has a NUL after the name of an existing file. Passed on as a C string it would
  // open "a" and hash it, so the refusal must come from checking the whole string.
  for (const std::string& p : {dir.Path("sub"), dir.Path("pipe"), std::string("/dev/zero"),
                              dir.Write("a", "abc") + std::string("\0", 1)}) {
    auto r = FileSHA256(p);
    EXPECT_FALSE(r.has_value()) << p;  // and returns rather than blocking or reading forever
  }
}

}  // namespace
}  // namespace lorvane::filefilter
