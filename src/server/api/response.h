// The JSON envelope of every API answer: {"code", "data", "message"}, with
// the HTTP status always equal to "code". Paged lists carry PageData as data.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/response.h"
#include "server/api/json_writer.h"

namespace lorvane::server::api {

// {"code": code, "data": data, "message": message} in that key order.
nlohmann::ordered_json Envelope(int code, nlohmann::ordered_json data, std::string_view message);

// The paged-list payload {"items", "totalItems", "page", "perPage",
// "totalPages"}. A per_page of 0 or less becomes total, or 1 when total is
// below 1; totalPages is total / perPage rounded up.
nlohmann::ordered_json PageData(nlohmann::ordered_json items, int64_t total, int64_t page,
                                int64_t per_page);

// Serialises an envelope; invalid UTF-8 in texts becomes U+FFFD instead of
// failing.
std::string Dump(const nlohmann::ordered_json& value);

// Writes HTTP code with {"code": code, "data": null, "message": message}.
void Error(http::Response& res, int code, std::string_view message);
// Writes HTTP 200 with {"code": 200, "data": data, "message": "success"}.
void Success(http::Response& res, nlohmann::ordered_json data);
// Writes HTTP 200 with the same envelope as Success, the "data" value
// written by write_data straight into the answer's text.
void WriteSuccess(http::Response& res, const std::function<void(JsonWriter&)>& write_data);
// The text WriteSuccess answers, for an answer kept and sent again.
std::string SuccessText(const std::function<void(JsonWriter&)>& write_data);
// Writes HTTP 200 with text, an envelope that SuccessText wrote.
void SuccessWithText(http::Response& res, std::string text);
// Writes HTTP 200 with a PageData payload.
void PageSuccess(http::Response& res, nlohmann::ordered_json items, int64_t total, int64_t page,
                 int64_t per_page);
// The same answer as PageSuccess, with the "items" array's elements written
// by write_items (each element one value).
void WritePageSuccess(http::Response& res, int64_t total, int64_t page, int64_t per_page,
                      const std::function<void(JsonWriter&)>& write_items);

}  // namespace lorvane::server::api
