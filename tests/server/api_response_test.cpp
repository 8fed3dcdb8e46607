/*
 * Checks the JSON envelope that responses are written in and the paging numbers put into it.
 * Bodies are compared as whole strings, so key order is part of the contract. PageData is tested
 * alone first, then through PageSuccess.
 */
#include "server/api/response.h"

#include <gtest/gtest.h>

namespace lorvane::server::api {
namespace {

TEST(EnvelopeTest, KeysComeInOrderAndErrorCarriesNullData) {
  http::Response res;
  Error(res, 404, "file not found");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"code":404,"data":null,"message":"file not found"})");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");

  // Reuses the response of the error above, so status and body must both be replaced. b stays
  // ahead of a: data isn't sorted.
  Success(res, {{"b", 1}, {"a", 2}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"code":200,"data":{"b":1,"a":2},"message":"success"})");
}

TEST(EnvelopeTest, InvalidUtf8BecomesReplacementCharacter) {
  http::Response res;
  Success(res, std::string("ok \xff end"));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("ok \xEF\xBF\xBD end"), std::string::npos) << res.body;
}

TEST(PageDataTest, PerPageAndTotalPages) {
  struct Case {
    int64_t total, page, per_page;
    int64_t want_per_page, want_pages;
  };
  // A page size of zero or less becomes the total, but at least 1, so the division is defined even
  // for 0 items.
  const Case cases[] = {
      {0, 1, 0, 1, 0},     // nothing, no page size
      {101, 1, 50, 50, 3},  // partial last page
      {100, 2, 50, 50, 2},  // exact fit
      {7, 1, -5, 7, 1},    // no page size: one page of everything
      {1, 1, 0, 1, 1},
  };
  for (const Case& c : cases) {
    auto data = PageData(nlohmann::ordered_json::array(), c.total, c.page, c.per_page);
    EXPECT_EQ(data["perPage"], c.want_per_page) << c.total << "/" << c.per_page;
    EXPECT_EQ(data["totalPages"], c.want_pages) << c.total << "/" << c.per_page;
    EXPECT_EQ(data["page"], c.page);
  }
}

TEST(PageDataTest, PageSuccessWritesTheFullEnvelope) {
  http::Response res;
  PageSuccess(res, nlohmann::ordered_json::array({1, 2}), 101, 3, 50);
  EXPECT_EQ(res.body,
            R"({"code":200,"data":{"items":[1,2],"totalItems":101,"page":3,"perPage":50,"totalPages":3},"message":"success"})");
}

}  // namespace
}  // namespace lorvane::server::api
