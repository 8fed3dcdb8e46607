// The background loops of a process, each on a thread of its own that this
// group owns: started by name, joined by name or all together (the last
// started first), and joined at the latest when the group is destroyed, so
// no loop outlives the objects it works on. The loops end through their own
// stop signals; the group only waits. Not safe for concurrent use: one
// thread, the composition root's, starts and joins.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lorvane::util {

class ServiceGroup {
 public:
  ServiceGroup() = default;
  ServiceGroup(const ServiceGroup&) = delete;
  ServiceGroup& operator=(const ServiceGroup&) = delete;
  // Joins every thread still running.
  ~ServiceGroup();

  // Runs body on a new thread; name (its first 15 bytes) also names the
  // thread for debuggers. body must not throw.
  void Start(std::string name, std::function<void()> body);

  // Waits until every thread started under name has ended. Nothing when
  // none runs.
  void Join(std::string_view name);

  // Waits until every thread has ended, the last started first.
  void JoinAll();

  // The names of the threads not joined yet, in start order.
  std::vector<std::string> Running() const;

 private:
  struct Service {
    std::string name;
    std::thread thread;
  };
  std::vector<Service> services_;
};

}  // namespace lorvane::util
