/*
 * Checks the pure text rules that turn ledger paths into upload names, tidy API keys and pull a
 * document id out of an error text. The tests are mostly tables of input and wanted output, and no
 * service is needed.
 */
#include "lightrag/names.h"

#include <gtest/gtest.h>

#include "util/crypto.h"

namespace lorvane::lightrag {
namespace {

// The path is cleaned before it is flattened: a/x/../b.md becomes a/b.md and then a__b.md. A
// backslash separates like a slash, and a path with nothing left becomes document.md.
TEST(UploadNameTest, FlattensFoldersOfACleanPath) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"docs/team/a.md", "docs__team__a.md"},
      {"a/b/c.md", "a__b__c.md"},
      {"./x.md", "x.md"},
      {"/x.md", "x.md"},
      {"a//b/./c.md", "a__b__c.md"},
      {"a/x/../b.md", "a__b.md"},
      {"a\\b.md", "a__b.md"},
      {"", "document.md"},
      {".", "document.md"},
      {"plain.md", "plain.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadName(c.path), c.want) << c.path;
}

TEST(UploadNameTest, VersionedNamePutsTheContentHashBeforeTheExtension) {
  // Only the first 12 hex digits of the hash are used; a name without an extension gets them at
  // its end.
  const std::string want = "a__b__" + util::Sha256Hex("hello").substr(0, 12) + ".md";
  EXPECT_EQ(VersionedUploadName("a/b.md", "hello"), want);
  EXPECT_TRUE(IsVersionedUploadName(want, "a/b.md"));
  EXPECT_NE(VersionedUploadName("a/b.md", "hello"), VersionedUploadName("a/b.md", "hello!"));
  EXPECT_EQ(VersionedUploadName("notes", "x"), "notes__" + util::Sha256Hex("x").substr(0, 12));

  EXPECT_FALSE(IsVersionedUploadName("a__b.md", "a/b.md"));
  // The suffix has the right length, but X, Y and Z are no hex digits.
  EXPECT_FALSE(IsVersionedUploadName("a__b__XYZXYZXYZXYZ.md", "a/b.md"));
  EXPECT_FALSE(IsVersionedUploadName(want, "c/b.md"));
}

// The prefix counts only when a blank follows it, so "Bearerk1" stays whole.
TEST(APIKeyTest, DropsEveryBearerPrefixInAnyCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"k1", "k1"},
      {"  k1  ", "k1"},
      {"Bearer k1", "k1"},
      {"bearer   BEARER  k1 ", "k1"},
      {"bEaReR bearer k1", "k1"},
      {"Bearerk1", "Bearerk1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeAPIKey(c.in), c.want) << c.in;
}

// A known id wins over the text. Otherwise an id is taken only when the text speaks of a
// duplicate, so "doc-abc is fine" yields nothing.
TEST(DuplicateDocIDTest, TakesTheKnownIDThenTheTextsOwn) {
  struct Case {
    const char* text;
    const char* known;
    const char* want;
  } cases[] = {
      {"anything", "doc-known", "doc-known"},
      {"Content already exists. Original doc_id: doc-abc_12, Status: processed", "", "doc-abc_12"},
      {"is_duplicate: {\"original_doc_id\": \" x9 \"}", "", "x9"},
      {"already exists {\"id\": \"y7\"}", "", "y7"},
      {"already exists, nothing named", "", ""},
      {"doc-abc is fine", "", ""},
      {"LightRAG insert failed (500): boom", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractDuplicateDocID(util::Error(c.text), c.known), c.want) << c.text;
  }
  // A wrapped error is read by its whole text.
  util::Error wrapped = util::Wrapf(util::Error("already exists: doc-w1"), "insert");
  EXPECT_EQ(ExtractDuplicateDocID(wrapped), "doc-w1");
}

}  // namespace
}  // namespace lorvane::lightrag
