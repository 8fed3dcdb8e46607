// Commit identities: the fallback identity of the master account and the
// person behind a Syncthing device.
#include <cctype>

#include "gitman/gitman.h"
#include "logger/logger.h"
#include "store/store.h"
#include "util/strings.h"

namespace lorvane::gitman {
namespace {

// Upper case without "-", the form in which device IDs are compared.
std::string DeviceKey(std::string_view id) {
  std::string out;
  for (char c : id) {
    // Spaces go as well as dashes, so "abcd-ef 1" and "ABCDEF1" both give "ABCDEF1". The casts
    // matter because isspace and toupper are undefined for negative char values.
    if (c == '-' || std::isspace(static_cast<unsigned char>(c))) continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

// The registered device of device_id: an exact match, else the only device
// whose ID starts with the given (short) ID. kNotFound otherwise.
util::Result<recordbase::Record> FindDevice(store::Store& st, std::string_view device_id) {
  auto exact = st.Devices().GetDeviceByDeviceID(device_id);
  if (exact) return exact;
  const std::string want = DeviceKey(device_id);
  // An ID made only of dashes or spaces gives an empty key, and every string starts with that.
  // Without this return, a sole registered device would match it.
  if (want.empty()) return exact;
  auto all = st.Devices().GetAllDevices();
  if (!all) return util::Fail(all.error());
  const recordbase::Record* match = nullptr;
  int count = 0;
  for (const recordbase::Record& r : *all) {
    if (DeviceKey(store::DeviceEntry::FromRecord(r).device_id).starts_with(want)) {
      // Points into *all, which lives until the function returns; the return below copies the
      // record out.
      match = &r;
      ++count;
    }
  }
  if (count == 1) return *match;
  if (count > 1) {
    return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "device id {} is ambiguous", device_id));
  }
  return util::Fail(util::Errorf(util::ErrorKind::kNotFound, "device {} not found", device_id));
}

// Asks for name and e-mail together, so a commit never pairs a device's name with a fallback
// address.
bool UsableDevice(const store::DeviceEntry& d) {
  return d.is_active && !util::TrimSpace(d.user_name).empty() && !util::TrimSpace(d.user_email).empty();
}

}  // namespace

Identity NormalizeAuthor(std::string_view name, std::string_view email) {
  Identity id{util::TrimSpaceCopy(name), util::TrimSpaceCopy(email)};
  // Each part falls back on its own: " Ann " with a blank e-mail gives "Ann" and
  // kFallbackAuthorEmail.
  if (id.name.empty()) id.name = kFallbackAuthorName;
  if (id.email.empty()) id.email = kFallbackAuthorEmail;
  return id;
}

Identity GitMan::ResolveMasterAuthor(store::Store* store, std::string_view master_email) {
  std::string email = util::TrimSpaceCopy(master_email);
  // The fallback address then goes through the same device lookup as a configured one.
  if (email.empty()) email = kFallbackAuthorEmail;
  if (store != nullptr) {
    auto dev = store->Devices().GetDeviceByUserEmail(email);
    if (!dev) {
      logger::Warn("[gitman] 团队设备未找到总账号邮箱 {}，使用邮箱作为 Git 身份", email);
    } else if (const auto d = store::DeviceEntry::FromRecord(*dev); UsableDevice(d)) {
      return NormalizeAuthor(d.user_name, d.user_email);
    } else {
      logger::Warn("[gitman] 总账号设备记录未启用或信息不全: {}", email);
    }
  }
  const size_t at = email.find('@');
  std::string name = (at != std::string::npos && at >= 1) ? email.substr(0, at) : email;
  return Identity{name, email};
}

void GitMan::ConfigureCommitIdentity(store::Store* store, std::string_view master_email) {
  // Resolved before the lock is taken, so identity_mu_ is not held during the store lookup.
  Identity id = ResolveMasterAuthor(store, master_email);
  {
    std::lock_guard<std::mutex> lock(identity_mu_);
    commit_author_ = id.name;
    commit_email_ = id.email;
  }
  logger::Info("[gitman] Git 回退提交身份: {} <{}>（日常按 syncthing_devices 映射）", id.name, id.email);
}

Identity GitMan::CommitIdentity() const {
  std::lock_guard<std::mutex> lock(identity_mu_);
  // A blank author means ConfigureCommitIdentity has not run yet; the built-in constants then
  // serve as the identity.
  if (!util::TrimSpace(commit_author_).empty()) return Identity{commit_author_, commit_email_};
  return NormalizeAuthor("", "");
}

Identity GitMan::ResolveAuthor(std::string_view device_id) {
  const std::string id = util::TrimSpaceCopy(device_id);
  store::Store* st = store();
  if (!id.empty() && st != nullptr) {
    // Unlike the master lookup, this goes by device ID and accepts short ones. Not found and
    // ambiguous both arrive here as errors and end in CommitIdentity().
    auto dev = FindDevice(*st, id);
    if (!dev) {
      logger::Warn("[gitman] 未找到 Syncthing 设备 {}，使用回退 Git 身份", id);
    } else if (const auto d = store::DeviceEntry::FromRecord(*dev); UsableDevice(d)) {
      return NormalizeAuthor(d.user_name, d.user_email);
    } else {
      logger::Warn("[gitman] 设备 {} 未启用或信息不全，使用回退身份", id);
    }
  }
  return CommitIdentity();
}

void GitMan::applyCommitIdentity(CommitTask& task) const {
  // Author and e-mail are replaced as a pair: a task with only one of them set loses that one too.
  if (util::TrimSpace(task.Author).empty() || util::TrimSpace(task.Email).empty()) {
    Identity id = CommitIdentity();
    task.Author = id.name;
    task.Email = id.email;
  }
}

}  // namespace lorvane::gitman
