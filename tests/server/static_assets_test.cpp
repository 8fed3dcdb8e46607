/*
 * Checks the lookup of the files embedded for the console: the content type chosen from a name,
 * the cut of a path to its last element, and the search for an embedded file by its exact name.
 * The last test ties page and build together by reading the embedded index page and looking up
 * each asset it refers to. The functions are called directly, with no server and no files on disk.
 */
#include "server/static_assets.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace lorvane::server {
namespace {

TEST(StaticAssetsTest, ContentTypeByEndingInExactCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Only the ending counts, so "marked.min.js" is a script. An ending in another case or one that
  // is not known falls back to plain bytes.
  const Case cases[] = {
      {"app.css", "text/css; charset=utf-8"},
      {"app.js", "application/javascript; charset=utf-8"},
      {"marked.min.js", "application/javascript; charset=utf-8"},
      {"index.html", "text/html; charset=utf-8"},
      {"logo.png", "image/png"},
      {"icon.svg", "image/svg+xml"},
      {"APP.JS", "application/octet-stream"},
      {"data.json", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetContentType(c.name), c.type) << c.name;
}

TEST(StaticAssetsTest, LastPathElement) {
  EXPECT_EQ(LastPathElement("app.js"), "app.js");
  EXPECT_EQ(LastPathElement("../../etc/app.js"), "app.js");
  // A trailing slash is dropped before the cut, so "a/b/" gives "b" and not an empty name.
  EXPECT_EQ(LastPathElement("a/b/"), "b");
  // ".." is returned as it is; it does no harm, as the lookup goes by exact name.
  EXPECT_EQ(LastPathElement(".."), "..");
  EXPECT_EQ(LastPathElement(""), "");
}

TEST(StaticAssetsTest, ConsoleFilesAndLibrariesAreEmbedded) {
  for (const char* name : {"index.html", "app.js", "app.css", "devices.js", "assetops.js", "rowwindow.js",
                           "dashboard.js", "ledger.js", "fileflow.js", "marked.min.js", "purify.min.js"}) {
    auto file = FindStaticFile(name);
    ASSERT_TRUE(file) << name;
    // A size floor, so that an empty or stub file does not pass as embedded.
    EXPECT_GT(file->size(), 100u) << name;
  }
  EXPECT_NE(FindStaticFile("index.html")->find("<title>Norrik Lorvane</title>"), std::string_view::npos);
  EXPECT_NE(FindStaticFile("purify.min.js")->find("DOMPurify"), std::string_view::npos);
  EXPECT_NE(FindStaticFile("marked.min.js")->find("marked"), std::string_view::npos);
  // Names are matched in exact case and carry no folder.
  EXPECT_FALSE(FindStaticFile("APP.JS"));
  EXPECT_FALSE(FindStaticFile("static/app.js"));
}

// A script or style sheet that the page loads but the build does not embed
// would answer 404 and leave its page blank.
TEST(StaticAssetsTest, EveryAssetTheIndexPageLoadsIsEmbedded) {
  // The view is taken from the lookup's result; the earlier test already checks that this page
  // exists.
  const std::string_view index = *FindStaticFile("index.html");
  constexpr std::string_view kPrefix = "/assets/";
  int found = 0;
  // Finds each "/assets/" and takes the text up to the closing quote: src="/assets/app.js" gives
  // "app.js". Searching on from at + 1 moves past the current match.
  for (size_t at = index.find(kPrefix); at != std::string_view::npos; at = index.find(kPrefix, at + 1)) {
    const size_t start = at + kPrefix.size();
    const size_t end = index.find('"', start);
    ASSERT_NE(end, std::string_view::npos);
    const std::string name(index.substr(start, end - start));
    EXPECT_TRUE(FindStaticFile(name)) << name;
    ++found;
  }
  // Guards the loop itself: if the page wrote its links in another form, nothing would be found
  // and the test would pass without checking anything.
  EXPECT_GE(found, 8);
}

}  // namespace
}  // namespace lorvane::server
