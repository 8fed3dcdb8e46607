// Shared helpers of the record store tests: a temporary data directory per
// test and a small collection with one field of every type.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "recordbase/app.h"

namespace lorvane::recordbase::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rbtest-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline Field MakeField(std::string name, FieldType type, bool required = false,
                       std::vector<std::string> values = {}) {
  Field f;
  f.name = std::move(name);
  f.type = type;
  f.required = required;
  f.values = std::move(values);
  return f;
}

// "docs": rel_path (text, required, unique), title, size (number), ok (bool),
// status (select), at (date), meta (json).
inline Collection DocsCollection() {
  Collection c;
  c.name = "docs";
  c.fields = {MakeField("rel_path", FieldType::kText, true),
              MakeField("title", FieldType::kText),
              MakeField("size", FieldType::kNumber),
              MakeField("ok", FieldType::kBool),
              MakeField("status", FieldType::kSelect, false, {"pending", "synced", "failed"}),
              MakeField("at", FieldType::kDate),
              MakeField("meta", FieldType::kJson)};
  c.indexes = {{"idx_docs_rel_path", {"rel_path"}, true}, {"idx_docs_status", {"status"}, false}};
  return c;
}

// An App on a fresh directory with the docs collection saved.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = App::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    app_ = std::move(*opened);
    Collection docs = DocsCollection();
    auto saved = app_->SaveCollection(docs);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  void Reopen() {
    app_.reset();
    auto opened = App::Open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    app_ = std::move(*opened);
  }

  Record MustSave(std::string_view rel_path) {
    auto r = app_->NewRecord("docs");
    EXPECT_TRUE(r.has_value());
    r->Set("rel_path", rel_path);
    auto st = app_->Save(*r);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return *r;
  }

  TempDir dir_;
  std::unique_ptr<App> app_;
};

}  // namespace lorvane::recordbase::testing
