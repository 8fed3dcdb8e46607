/*
 * Answers the "/devices" requests with JSON, on top of the device registry in the store and a
 * Syncthing client. The create and update bodies pass through the Read helpers into a
 * DeviceFields, then through the checks, and only then reach the store; stored records go back out
 * through DeviceRecordView. A refusal is written to the response at the point where it is found,
 * and the handler returns at once. The one piece of state shared between requests is the
 * remembered device list, which is keyed by the collection's write generation.
 */
#include "server/devices_handlers.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "http/json_body.h"
#include "logger/logger.h"
#include "server/api/response.h"
#include "store/audit.h"
#include "syncthing/credentials.h"
#include "syncthing/device_id.h"
#include "syncthing/peers.h"
#include "util/strings.h"
#include "util/timefmt.h"

namespace lorvane::server {
namespace {

using Req = const http::Request&;
using Res = http::Response&;
using json = nlohmann::json;

constexpr char kInvalidRequest[] = "invalid request";
constexpr char kCreateInvalid[] = "请求参数错误";
constexpr char kBadDeviceID[] = "Device ID 格式无效：应为 Syncthing 显示的 8 组 7 位字符（含校验位）";
constexpr char kBadEmail[] = "邮箱格式无效";

// Refuses a non-empty e-mail that is not plausible (400); empty fields are
// left to the registry's own check.
bool CheckEmail(const std::string& email, Res res) {
  // The trimmed copy serves the check alone; callers go on to hand the store the text as it was
  // sent.
  const std::string trimmed = util::TrimSpaceCopy(email);
  if (trimmed.empty() || syncthing::IsPlausibleEmail(trimmed)) return true;
  api::Error(res, 400, kBadEmail);
  return false;
}

// The body as a JSON object; nullopt for anything else, an empty body
// included.
std::optional<json> ReadObject(const std::string& body) {
  auto doc = http::ParseJsonObject(body, kSmallBodyBytes);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// A text member: absent or null reads as "", a non-text value fails.
bool ReadText(const json& body, const char* key, std::string* out) {
  auto it = body.find(key);
  // Success with *out untouched, so the caller's initial value stands for a missing member.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A boolean member: absent or null leaves *out unset, a non-boolean fails.
bool ReadBool(const json& body, const char* key, std::optional<bool>* out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// The members of a request body after type checks. A missing text is "" and a missing is_active
// stays unset, because the handlers choose different defaults for it: true on create, false on
// update.
struct DeviceFields {
  std::string device_id;
  std::string user_name;
  std::string user_email;
  std::optional<bool> is_active;
};

// One member of the wrong type rejects the whole body. With with_device_id false a "device_id" in
// the body is not looked at, so even a number there does no harm.
std::optional<DeviceFields> ReadDeviceFields(Req req, bool with_device_id) {
  auto body = ReadObject(req.body);
  if (!body) return std::nullopt;
  DeviceFields f;
  if ((with_device_id && !ReadText(*body, "device_id", &f.device_id)) ||
      !ReadText(*body, "user_name", &f.user_name) || !ReadText(*body, "user_email", &f.user_email) ||
      !ReadBool(*body, "is_active", &f.is_active)) {
    return std::nullopt;
  }
  return f;
}

// The device list's answer as last built, with the write generation of the
// devices collection it was read at: while that is unchanged the stored
// devices are too, and the answer is sent again without reading the store.
class DeviceListAnswer {
 public:
  // Fills res from the remembered answer; false when none is current.
  bool Reuse(uint64_t generation, Res res) const {
    std::shared_lock lock(mu_);
    // valid_ is needed beside the number: generation_ starts at 0, and a collection at generation
    // 0 would otherwise match the empty initial answer.
    if (!valid_ || generation != generation_) return false;
    res.status = 200;
    res.SetContent(body_, type_);
    return true;
  }
  // Call only with a finished success response, since its body is replayed with status 200.
  // Concurrent calls may store out of order: if the answer of generation 7 overwrites that of 8,
  // the next Reuse(8) misses and the list is built again.
  void Remember(uint64_t generation, const http::Response& res) {
    std::unique_lock lock(mu_);
    valid_ = true;
    generation_ = generation;
    body_ = res.body;
    type_ = res.Header("Content-Type");
  }

 private:
  mutable std::shared_mutex mu_;
  bool valid_ = false;
  uint64_t generation_ = 0;
  std::string body_;
  std::string type_;
};

void handleDeviceList(store::Store& st, DeviceListAnswer& answer, Res res) {
  // Read before the devices, so a write in between makes the next call read again.
  const uint64_t generation = st.App().WriteGeneration(store::kSyncthingDevices);
  if (answer.Reuse(generation, res)) return;
  auto devices = st.Devices().GetAllDevices();
  // Returns before Remember, so a failed read is not replayed to later callers.
  if (!devices) {
    api::Error(res, 500, devices.error().text());
    return;
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const recordbase::Record& d : *devices) items.push_back(DeviceRecordView(d));
  const auto n = static_cast<int64_t>(devices->size());
  api::PageSuccess(res, std::move(items), n, 1, n);
  // Must follow PageSuccess, which fills the body and content type copied here.
  answer.Remember(generation, res);
}

// Failing to set up the client and failing to fetch the devices both answer 502, with the error's
// own text.
void handleDeviceSyncthingPeers(store::Store& st, Res res) {
  auto client = syncthing::ResolveClient(st);
  if (!client) {
    api::Error(res, 502, client.error().text());
    return;
  }
  auto list = client->FetchDevices();
  if (!list) {
    api::Error(res, 502, list.error().text());
    return;
  }
  logger::Info("[syncthing] 从 /rest/{} 获取 {} 台设备", list->source, list->devices.size());

  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  int unregistered = 0;
  for (const syncthing::SyncthingPeer& p : syncthing::BuildPeersFromDevices(*list, st)) {
    nlohmann::ordered_json peer = nlohmann::ordered_json::object();
    peer["device_id"] = p.device_id;
    peer["name"] = p.name;
    peer["registered"] = p.registered;
    // "rb_record_id" is present only for registered peers; readers of the answer must allow for
    // its absence.
    if (p.registered) {
      peer["rb_record_id"] = p.rb_record_id;
    } else {
      unregistered++;
    }
    peers.push_back(std::move(peer));
  }
  // Taken before peers is moved into data, after which its size no longer tells the count.
  const size_t total = peers.size();
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["peers"] = std::move(peers);
  data["total"] = total;
  data["my_id"] = list->my_id;
  data["source"] = list->source;
  // The address alone: the key candidates are of no use here.
  data["api_base"] = syncthing::ResolveBaseURL(st);
  data["unregistered"] = unregistered;
  api::Success(res, std::move(data));
}

void handleDeviceCreate(store::Store& st, Req req, Res res) {
  auto f = ReadDeviceFields(req, /*with_device_id=*/true);
  if (!f) {
    api::Error(res, 400, kCreateInvalid);
    return;
  }
  // Blank fields are the registry's own refusal, reported first.
  const bool complete = !util::TrimSpaceCopy(f->device_id).empty() && !util::TrimSpaceCopy(f->user_name).empty() &&
                        !util::TrimSpaceCopy(f->user_email).empty();
  if (complete) {
    auto canonical = syncthing::CanonicalDeviceID(util::TrimSpaceCopy(f->device_id));
    if (!canonical) {
      api::Error(res, 400, kBadDeviceID);
      return;
    }
    // From here on the canonical spelling is used, so the registry is not given different
    // spellings of one id.
    f->device_id = *canonical;
    // CheckEmail has already written the 400 when it returns false.
    if (!CheckEmail(f->user_email, res)) return;
  }
  auto created = st.Devices().CreateDevice(f->device_id, f->user_name, f->user_email, f->is_active.value_or(true));
  if (!created) {
    std::string text = created.error().text();
    // The status hangs on the wording of the store's message: text containing "已登记" gives 409, any
    // other failure 400. Rewording that message in the store changes the status sent here.
    api::Error(res, text.find("已登记") != std::string::npos ? 409 : 400, text);
    return;
  }
  api::Success(res, DeviceRecordView(*created));
}

// An id that names no device answers 404; other store failures 500.
void DeviceStoreError(Res res, const util::Error& err) {
  api::Error(res, err.Is(util::ErrorKind::kNotFound) ? 404 : 500, err.text());
}

void handleDeviceUpdate(store::Store& st, Req req, Res res) {
  const std::string id = PathParam(req, 1);
  if (!IsPlainPathId(id)) {
    api::Error(res, 400, kInvalidRequest);
    return;
  }
  auto f = ReadDeviceFields(req, /*with_device_id=*/false);
  if (!f) {
    api::Error(res, 400, kInvalidRequest);
    return;
  }
  if (!CheckEmail(f->user_email, res)) return;
  // A body without is_active passes false, unlike create, so a client that only renames a device
  // must send the flag too.
  if (auto updated = st.Devices().UpdateDevice(id, f->user_name, f->user_email, f->is_active.value_or(false));
      !updated) {
    DeviceStoreError(res, updated.error());
    return;
  }
  auto device = st.App().FindRecordById(store::kSyncthingDevices, id);
  // The update has already succeeded here, so a failed read back still answers success, with just
  // the id and a flag in place of the record.
  if (!device) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["id"] = id;
    data["updated"] = true;
    api::Success(res, std::move(data));
    return;
  }
  api::Success(res, DeviceRecordView(*device));
}

// Sets the state that the body names rather than flipping the stored one, so repeating a request
// gives the same result. An object without is_active, such as {}, passes false.
void handleDeviceToggle(store::Store& st, Req req, Res res) {
  const std::string id = PathParam(req, 1);
  if (!IsPlainPathId(id)) {
    api::Error(res, 400, kInvalidRequest);
    return;
  }
  auto body = ReadObject(req.body);
  std::optional<bool> is_active;
  if (!body || !ReadBool(*body, "is_active", &is_active)) {
    api::Error(res, 400, kInvalidRequest);
    return;
  }
  const bool value = is_active.value_or(false);
  if (auto toggled = st.Devices().ToggleDevice(id, value); !toggled) {
    DeviceStoreError(res, toggled.error());
    return;
  }
  // Built from the request's own values; the record is not read back.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["id"] = id;
  data["is_active"] = value;
  api::Success(res, std::move(data));
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the answer.
nlohmann::ordered_json DeviceRecordView(const recordbase::Record& record) {
  const store::DeviceEntry device = store::DeviceEntry::FromRecord(record);
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["id"] = device.id;
  v["device_id"] = device.device_id;
  v["user_name"] = device.user_name;
  v["user_email"] = device.user_email;
  v["is_active"] = device.is_active;
  v["created"] = util::FormatRFC3339(device.created);
  v["updated"] = util::FormatRFC3339(device.updated);
  return v;
}

// The handlers hold a plain pointer to the store, but share ownership of the remembered list,
// which therefore lives as long as its route.
void RegisterDeviceRoutes(AuthedRouter& api, store::Store& st) {
  store::Store* s = &st;
  // A short read of a small collection: answered on the polling thread.
  auto answer = std::make_shared<DeviceListAnswer>();
  api.Get("/devices", [s, answer](Req, Res res) { handleDeviceList(*s, *answer, res); },
          {.answer_inline = true});
  // Registered without answer_inline: this handler waits on Syncthing, which would hold up the
  // polling thread.
  api.Get("/devices/syncthing-peers", [s](Req, Res res) { handleDeviceSyncthingPeers(*s, res); });
  // ReadObject gives the same limit to the parser.
  const http::RouteOptions small{kSmallBodyBytes};
  api.Post("/devices", [s](Req req, Res res) { handleDeviceCreate(*s, req, res); }, small);
  api.Put("/devices/:id", [s](Req req, Res res) { handleDeviceUpdate(*s, req, res); }, small);
  api.Patch("/devices/:id/toggle", [s](Req req, Res res) { handleDeviceToggle(*s, req, res); }, small);
}

}  // namespace lorvane::server
