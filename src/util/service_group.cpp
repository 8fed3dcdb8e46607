#include "util/service_group.h"

#include <pthread.h>

#include <algorithm>

namespace lorvane::util {

ServiceGroup::~ServiceGroup() { JoinAll(); }

void ServiceGroup::Start(std::string name, std::function<void()> body) {
  std::thread thread(std::move(body));
  ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  services_.push_back(Service{std::move(name), std::move(thread)});
}

void ServiceGroup::Join(std::string_view name) {
  for (Service& s : services_) {
    if (s.name == name && s.thread.joinable()) s.thread.join();
  }
  std::erase_if(services_, [](const Service& s) { return !s.thread.joinable(); });
}

void ServiceGroup::JoinAll() {
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    if (it->thread.joinable()) it->thread.join();
  }
  services_.clear();
}

std::vector<std::string> ServiceGroup::Running() const {
  std::vector<std::string> out;
  for (const Service& s : services_) out.push_back(s.name);
  return out;
}

}  // namespace lorvane::util
