#include "watcher/events.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "store/ledger.h"

namespace lorvane::watcher {
namespace {

std::string Text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

util::Result<std::vector<SyncthingEvent>> ParseEvents(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return util::Fail(util::Error(e.what(), util::ErrorKind::kInvalid));
  }
  if (!doc.is_array()) return util::Fail("events body is not an array", util::ErrorKind::kInvalid);
  std::vector<SyncthingEvent> out;
  out.reserve(doc.size());
  for (const auto& e : doc) {
    if (!e.is_object()) return util::Fail("event is not an object", util::ErrorKind::kInvalid);
    auto id = e.find("id");
    if (id == e.end() || !id->is_number_integer()) {
      return util::Fail("event without an integer id", util::ErrorKind::kInvalid);
    }
    SyncthingEvent ev;
    ev.id = id->get<int64_t>();
    ev.type = Text(e, "type");
    ev.time = Text(e, "time");
    if (ev.type == "ItemFinished") {
      auto data = e.find("data");
      if (data != e.end() && data->is_object()) {
        ev.data.action = Text(*data, "action");
        ev.data.item = Text(*data, "item");
        ev.data.folder = Text(*data, "folder");
        ev.data.modified_by = Text(*data, "modifiedBy");
        ev.data.type = Text(*data, "type");
        ev.data.error = Text(*data, "error");
      }
    }
    out.push_back(std::move(ev));
  }
  return out;
}

std::string_view MapAction(std::string_view syncthing_action) {
  if (syncthing_action == "delete") return store::kActionDeleted;
  if (syncthing_action == "update") return store::kActionModified;
  return store::kActionAdded;
}

}  // namespace lorvane::watcher
