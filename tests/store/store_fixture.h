// A Store on a fresh temporary data directory, removed after the test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "recordbase/app.h"
#include "store/store.h"

// Asserts that a Status/Result holds a value, printing the error otherwise.
#define ASSERT_OK(expr)                                                   \
  do {                                                                    \
    auto&& ok_result_ = (expr);                                           \
    ASSERT_TRUE(ok_result_.has_value()) << ok_result_.error().text();     \
  } while (0)

namespace lorvane::store::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("lv_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
             std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Opens a store on dir; with schema, the collections and the catalog are
// created as at start-up.
inline std::unique_ptr<Store> OpenStore(const std::string& dir, bool schema = true) {
  std::filesystem::create_directories(dir);
  auto app = recordbase::App::Open(dir);
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().text());
  if (!app) return nullptr;
  auto st = std::make_unique<Store>(std::move(*app));
  if (schema) st->EnsureSchema();
  return st;
}

}  // namespace lorvane::store::testing
