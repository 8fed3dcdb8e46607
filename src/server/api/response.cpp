#include "server/api/response.h"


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

nlohmann::ordered_json PageData(nlohmann::ordered_json items, int64_t total, int64_t page,
                                int64_t per_page) {
  if (per_page <= 0) per_page = total < 1 ? 1 : total;
  int64_t total_pages = total <= 0 ? 0 : (total + per_page - 1) / per_page;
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

void PageSuccess(http::Response& res, nlohmann::ordered_json items, int64_t total, int64_t page,
                 int64_t per_page) {
  Success(res, PageData(std::move(items), total, page, per_page));
}

}  // namespace lorvane::server::api
