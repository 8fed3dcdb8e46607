/*
 * Builds the answer bodies of the API in two ways that must give the same text. Error, Success and
 * PageSuccess build a JSON tree through Envelope and serialise it with Dump; WriteSuccess and
 * WritePageSuccess let a callback write the data through a JsonWriter between a fixed head and
 * tail. PageShape works out the paging numbers for both, so a change to keys or their order has to
 * be made on both sides.
 */
#include "server/api/response.h"

#include <tuple>
#include <utility>

namespace lorvane::server::api {

namespace {
constexpr char kJsonType[] = "application/json; charset=utf-8";
}  // namespace

nlohmann::ordered_json Envelope(int code, nlohmann::ordered_json data, std::string_view message) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = code;
  out["data"] = std::move(data);
  out["message"] = std::string(message);
  return out;
}

namespace {

// perPage and totalPages as PageData states them.
std::pair<int64_t, int64_t> PageShape(int64_t total, int64_t per_page) {
  // With total 45, a per_page of 20 gives (45 + 19) / 20 = 3 pages, and a per_page of 0 gives one
  // page of 45. An empty list with per_page 0 shows 1 per page and 0 pages; the 1 also keeps the
  // division from being by zero.
  if (per_page <= 0) per_page = total < 1 ? 1 : total;
  return {per_page, total <= 0 ? 0 : (total + per_page - 1) / per_page};
}

}  // namespace

nlohmann::ordered_json PageData(nlohmann::ordered_json items, int64_t total, int64_t page,
                                int64_t per_page) {
  int64_t total_pages;
  std::tie(per_page, total_pages) = PageShape(total, per_page);
  // Anything but an array, such as null for no rows, is sent as [] so that clients can always
  // iterate over it.
  if (!items.is_array()) items = nlohmann::ordered_json::array();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["totalItems"] = total;
  out["page"] = page;
  out["perPage"] = per_page;
  out["totalPages"] = total_pages;
  return out;
}

std::string Dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Error(http::Response& res, int code, std::string_view message) {
  res.status = code;
  res.SetContent(Dump(Envelope(code, nullptr, message)), kJsonType);
}

void Success(http::Response& res, nlohmann::ordered_json data) {
  res.status = 200;
  res.SetContent(Dump(Envelope(200, std::move(data), "success")), kJsonType);
}

std::string SuccessText(const std::function<void(JsonWriter&)>& write_data) {
  std::string text = "{\"code\":200,\"data\":";
  // The new writer has no comma pending, so the first value follows the colon directly. write_data
  // must write exactly one value, or the envelope is not valid JSON.
  JsonWriter w(text);
  write_data(w);
  text += ",\"message\":\"success\"}";
  return text;
}

void SuccessWithText(http::Response& res, std::string text) {
  res.status = 200;
  res.SetContent(std::move(text), kJsonType);
}

void WriteSuccess(http::Response& res, const std::function<void(JsonWriter&)>& write_data) {
  SuccessWithText(res, SuccessText(write_data));
}

void PageSuccess(http::Response& res, nlohmann::ordered_json items, int64_t total, int64_t page,
                 int64_t per_page) {
  Success(res, PageData(std::move(items), total, page, per_page));
}

void WritePageSuccess(http::Response& res, int64_t total, int64_t page, int64_t per_page,
                      const std::function<void(JsonWriter&)>& write_items) {
  const auto [shown_per_page, total_pages] = PageShape(total, per_page);
  WriteSuccess(res, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("items");
    w.BeginArray();
    write_items(w);
    w.EndArray();
    w.Field("totalItems", total);
    w.Field("page", page);
    w.Field("perPage", shown_per_page);
    w.Field("totalPages", total_pages);
    w.EndObject();
  });
}

}  // namespace lorvane::server::api
