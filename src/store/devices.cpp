// The registry of Syncthing devices and the people behind them.
#include "store/audit.h"
#include "store/device_store.h"
#include "util/strings.h"

namespace lorvane::store {

// Keeps the device registry, each method working directly on the record store behind App().
// CreateDevice normalises its texts, uses GetDeviceByDeviceID to detect a known id and only then
// builds and saves a record. The update methods follow one pattern: load by record id, change
// fields on the loaded copy, save it. Nothing is stored until Save succeeds, and lookup and save
// errors go back to the caller.
Result<Record> DeviceStore::CreateDevice(std::string_view device_id, std::string_view user_name,
                                   std::string_view user_email, bool is_active) {
  device_id = util::TrimSpace(device_id);
  user_name = util::TrimSpace(user_name);
  user_email = util::TrimSpace(user_email);
  if (device_id.empty() || user_name.empty() || user_email.empty()) {
    return util::Fail("device_id、user_name、user_email 不能为空", util::ErrorKind::kInvalid);
  }
  // Runs after trimming, so " ABC " is compared, and later stored, as "ABC" and cannot register
  // the same device twice under different padding.
  if (GetDeviceByDeviceID(device_id)) {
    return util::Fail(util::Errorf(util::ErrorKind::kConflict, "该 Device ID 已登记: {}", device_id));
  }
  auto rec = App().NewRecord(kSyncthingDevices);
  if (!rec) return util::Fail(util::Wrapf(rec.error(), "collection syncthing_devices not found"));
  rec->Set("device_id", device_id);
  rec->Set("user_name", user_name);
  rec->Set("user_email", user_email);
  rec->SetBool("is_active", is_active);
  if (auto st = App().Save(*rec); !st) {
    return util::Fail(util::Wrapf(st.error(), "save syncthing_device"));
  }
  // rec is a Result around the record, so the record is moved out of it to become the return
  // value.
  return std::move(*rec);
}

Status DeviceStore::UpdateDevice(std::string_view id, std::string_view user_name,
                           std::string_view user_email, bool is_active) {
  auto rec = App().FindRecordById(kSyncthingDevices, id);
  if (!rec) return util::Fail(rec.error());
  rec->Set("user_name", user_name);
  rec->Set("user_email", user_email);
  rec->SetBool("is_active", is_active);
  return App().Save(*rec);
}

// Sets the state it is given rather than flipping the stored one, so repeating a call leaves the
// same state.
Status DeviceStore::ToggleDevice(std::string_view id, bool is_active) {
  auto rec = App().FindRecordById(kSyncthingDevices, id);
  if (!rec) return util::Fail(rec.error());
  rec->SetBool("is_active", is_active);
  return App().Save(*rec);
}

// Compares the id exactly as passed, without trimming, unlike the lookup by email.
Result<Record> DeviceStore::GetDeviceByDeviceID(std::string_view device_id) {
  return App().FindFirstRecordByFilter(kSyncthingDevices, "device_id = {:id}",
                                       Params{{"id", device_id}});
}

Result<Record> DeviceStore::GetDeviceByUserEmail(std::string_view user_email) {
  user_email = util::TrimSpace(user_email);
  if (user_email.empty()) return util::Fail("user_email is empty", util::ErrorKind::kInvalid);
  return App().FindFirstRecordByFilter(kSyncthingDevices, "user_email = {:email}",
                                       Params{{"email", user_email}});
}

Result<std::vector<Record>> DeviceStore::GetAllDevices() {
  // The condition holds for every record, so inactive devices are listed too.
  return App().FindRecordsByFilter(kSyncthingDevices, "1=1", "device_id", 0, 0);
}

}  // namespace lorvane::store
