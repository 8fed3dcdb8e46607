// The supervisor of a process's long-lived services. Each service is
// registered with a start and a stop step; the group starts them in
// registration order (a service is registered after those it depends on)
// and stops them in the reverse order, so shutdown follows from the
// registrations. Loops run on threads the group owns and joins; nothing
// outlives the objects it works on. Not safe for concurrent use: one
// thread, the composition root's, registers, starts and stops.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/stop_signal.h"

namespace lorvane::util {

class ServiceGroup {
 public:
  using StartStep = std::function<Status()>;
  using StopStep = std::function<void()>;
  using LoopBody = std::function<void(const StopSignal&)>;

  ServiceGroup() = default;
  ServiceGroup(const ServiceGroup&) = delete;
  ServiceGroup& operator=(const ServiceGroup&) = delete;
  // Stops every started service (StopAll), then joins any thread still
  // running.
  ~ServiceGroup();

  // ---- Registered services ----

  // Registers a service. start (may be empty) runs in StartAll; an error
  // means the service did not start and needs no stop. stop (may be empty)
  // runs in StopAll once start has succeeded. Neither may throw.
  void Add(std::string name, StartStep start, StopStep stop);

  // Registers a loop: StartAll runs body on a thread of the group's own,
  // with a stop signal; StopAll raises it and joins the thread. With
  // shared, the loop waits on that signal instead of one of its own (loops
  // that end together); the signal must outlive the group.
  void AddLoop(std::string name, LoopBody body, StopSignal* shared = nullptr);

  // Starts the services registered since the last StartAll, in
  // registration order. When one fails, every service already started
  // (earlier calls included) is stopped in reverse order and the error,
  // prefixed with the service's name, is returned; nothing is started
  // again afterwards.
  Status StartAll();

  // Stops the started services, the last started first. Safe to call more
  // than once; later calls do nothing.
  void StopAll();

  // The names of the started services not stopped yet, in start order.
  std::vector<std::string> Started() const;

  // ---- Plain threads ----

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
  struct Thread {
    std::string name;
    std::thread thread;
  };
  struct Registered {
    std::string name;
    StartStep start;
    StopStep stop;
  };

  std::vector<Thread> threads_;
  std::vector<Registered> registered_;
  // Indexes into registered_, in start order.
  std::vector<size_t> started_;
  size_t next_ = 0;  // the first service StartAll has not tried yet
  bool failed_ = false;
  // Own stop signals of the loops; stable addresses.
  std::vector<std::unique_ptr<StopSignal>> signals_;
};

}  // namespace lorvane::util
