/*
 * Encodes blobs as pack entries and streams a list of them through libgit2's pack writer.
 * BlobPackEntry works on memory alone, so entries can be built beforehand; WriteBlobPack then
 * sends the pack header, the entries and the SHA-1 trailer through one PackStream. Commit comes
 * last, once every byte has been appended.
 */
#include "gitman/pack_writer.h"

#include <git2/odb_backend.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <memory>

#include "gitman/git_handle.h"

namespace lorvane::gitman::detail {
namespace {

constexpr int kBlobType = 3;  // OBJ_BLOB in a pack entry's header
constexpr size_t kAppendChunk = 1 << 20;

struct OdbFree {
  void operator()(git_odb* o) const { git_odb_free(o); }
};
struct WritepackFree {
  // The writepack carries its own free function, which has to be given the writepack itself.
  void operator()(git_odb_writepack* w) const { w->free(w); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Pack header numbers are big-endian: 2 becomes the bytes 00 00 00 02.
void PutBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Feeds bytes to the indexer in large appends and keeps the pack's SHA-1.
class PackStream {
 public:
  PackStream(git_odb_writepack* wp, EVP_MD_CTX* sha) : wp_(wp), sha_(sha) { buf_.reserve(kAppendChunk); }

  // Bytes are hashed on arrival, before buffering, so the sum follows the order of the Add calls.
  // With 700000 bytes buffered, adding 400000 would pass 1048576, so the buffer is flushed first.
  // A piece of a full chunk or more finds the buffer empty here and goes straight to the indexer,
  // which keeps the order.
  util::Status Add(std::string_view bytes) {
    if (EVP_DigestUpdate(sha_, bytes.data(), bytes.size()) != 1) return util::Fail("pack: sha1 update failed");
    if (buf_.size() + bytes.size() > kAppendChunk) {
      if (auto ok = Flush(); !ok) return ok;
    }
    if (bytes.size() >= kAppendChunk) return append(bytes);
    buf_.append(bytes);
    return util::Ok();
  }

  util::Status Flush() {
    if (buf_.empty()) return util::Ok();
    auto ok = append(buf_);
    buf_.clear();
    return ok;
  }

  // The trailer: the SHA-1 of everything before it, not part of its own sum.
  util::Status Finish() {
    // Call it once, after the last Add: the digest context is finalised here. Bytes still in the
    // buffer are already in the sum but must reach the indexer before the trailer.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(sha_, digest, &len) != 1) return util::Fail("pack: sha1 final failed");
    if (auto ok = Flush(); !ok) return ok;
    return append(std::string_view(reinterpret_cast<const char*>(digest), len));
  }

  // Commit needs the same progress record that the appends filled.
  git_indexer_progress& stats() { return stats_; }

 private:
  util::Status append(std::string_view bytes) {
    if (int rc = wp_->append(wp_, bytes.data(), bytes.size(), &stats_); rc < 0) {
      return util::Fail(util::Wrapf(LastGitError(rc), "write pack"));
    }
    return util::Ok();
  }

  // Both pointers are borrowed and must outlive the stream.
  git_odb_writepack* wp_;
  EVP_MD_CTX* sha_;
  std::string buf_;
  git_indexer_progress stats_{};
};

}  // namespace

util::Result<std::string> BlobPackEntry(std::string_view data) {
  std::string out;
  uint64_t size = data.size();
  // The first byte holds the type and the low 4 bits of the size, later bytes 7 bits each, and
  // 0x80 says that another follows. For 300 bytes, c starts as 0x3c with 18 left over, giving bc
  // 12. An empty blob gets the single byte 30.
  unsigned char c = static_cast<unsigned char>((kBlobType << 4) | (size & 0x0f));
  size >>= 4;
  while (size != 0) {
    out.push_back(static_cast<char>(c | 0x80));
    c = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out.push_back(static_cast<char>(c));

  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return util::Fail("deflate init failed");
  const size_t head = out.size();
  out.resize(head + deflateBound(&z, static_cast<uLong>(data.size())) + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  // Taken only after the resize, which may move the string's memory.
  z.next_out = reinterpret_cast<Bytef*>(out.data() + head);
  z.avail_out = static_cast<uInt>(out.size() - head);
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = out.size() - head - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return util::Fail("deflate failed");
  out.resize(head + produced);
  return out;
}

util::Status WriteBlobPack(git_repository* repo, const std::vector<const std::string*>& entries) {
  if (entries.empty()) return util::Ok();
  git_odb* raw_odb = nullptr;
  if (int rc = git_repository_odb(&raw_odb, repo); rc < 0) return util::Fail(util::Wrapf(LastGitError(rc), "write pack"));
  std::unique_ptr<git_odb, OdbFree> odb(raw_odb);
  git_odb_writepack* raw_wp = nullptr;
  if (int rc = git_odb_write_pack(&raw_wp, odb.get(), nullptr, nullptr); rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "write pack"));
  }
  // Declared after odb, so it is freed before the database it writes to.
  std::unique_ptr<git_odb_writepack, WritepackFree> wp(raw_wp);
  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha1(), nullptr) != 1) return util::Fail("pack: sha1 init failed");

  PackStream stream(wp.get(), sha.get());
  std::string header = "PACK";
  PutBE32(header, 2);
  // The count precedes the entries, so it must equal the number streamed below.
  PutBE32(header, static_cast<uint32_t>(entries.size()));
  if (auto ok = stream.Add(header); !ok) return ok;
  for (const std::string* entry : entries) {
    if (auto ok = stream.Add(*entry); !ok) return ok;
  }
  if (auto ok = stream.Finish(); !ok) return ok;
  if (int rc = wp->commit(wp.get(), &stream.stats()); rc < 0) {
    return util::Fail(util::Wrapf(LastGitError(rc), "write pack"));
  }
  // The new pack is looked for at once, not on the first object missed.
  if (int rc = git_odb_refresh(odb.get()); rc < 0) return util::Fail(util::Wrapf(LastGitError(rc), "write pack"));
  return util::Ok();
}

}  // namespace lorvane::gitman::detail
