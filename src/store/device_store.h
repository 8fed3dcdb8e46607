// DeviceStore: the registry of Syncthing devices and the people behind them
// (`syncthing_devices`). Safe to use from several threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "recordbase/app.h"
#include "recordbase/record.h"
#include "store/audit.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::store {

using recordbase::Params;
using recordbase::Record;
using util::Result;
using util::Status;

class DeviceStore {
 public:
  explicit DeviceStore(recordbase::App& app) : app_(app) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Registers a device; the three texts are trimmed and must be non-empty
  // ("device_id、user_name、user_email 不能为空"); a known device id fails
  // with "该 Device ID 已登记: <id>" (kConflict).
  util::Result<recordbase::Record> CreateDevice(std::string_view device_id, std::string_view user_name,
                                                std::string_view user_email, bool is_active);
  // By record id; the device id cannot change.
  util::Status UpdateDevice(std::string_view id, std::string_view user_name, std::string_view user_email,
                            bool is_active);
  util::Status ToggleDevice(std::string_view id, bool is_active);
  util::Result<recordbase::Record> GetDeviceByDeviceID(std::string_view device_id);
  // Trimmed; error "user_email is empty" (kInvalid).
  util::Result<recordbase::Record> GetDeviceByUserEmail(std::string_view user_email);
  // By device_id.
  util::Result<std::vector<recordbase::Record>> GetAllDevices();

 private:
  recordbase::App& App() const { return app_; }
  recordbase::App& app_;
};

}  // namespace lorvane::store
