/*
 * Runs services as pairs of start and stop steps, with the threads they need. Add and AddLoop only
 * record steps in registered_; StartAll walks that list from next_ and pushes each success onto
 * started_, which StopAll pops from the back. A loop is an ordinary service whose start step calls
 * Start and whose stop step raises its signal and calls Join, so threads_ holds both loop threads
 * and plain ones.
 */
#include "util/service_group.h"

#include <pthread.h>

#include <algorithm>
#include <memory>

namespace lorvane::util {

// Both steps finish before any member is destroyed, so a loop can use its signal in signals_ until
// it returns.
ServiceGroup::~ServiceGroup() {
  StopAll();
  JoinAll();
}

void ServiceGroup::Add(std::string name, StartStep start, StopStep stop) {
  registered_.push_back(Registered{std::move(name), std::move(start), std::move(stop)});
}

void ServiceGroup::AddLoop(std::string name, LoopBody body, StopSignal* shared) {
  StopSignal* signal = shared;
  if (signal == nullptr) {
    // The steps below keep the raw pointer, so each signal is allocated on its own and stays put
    // when signals_ grows.
    signals_.push_back(std::make_unique<StopSignal>());
    signal = signals_.back().get();
  }
  // Both steps need the name after it has been moved into Add, so they capture this copy.
  std::string thread_name = name;
  Add(
      std::move(name),
      [this, thread_name, signal, body = std::move(body)]() -> Status {
        Start(thread_name, [signal, body] { body(*signal); });
        return {};
      },
      [this, thread_name, signal] {
        signal->Raise();
        Join(thread_name);
      });
}

Status ServiceGroup::StartAll() {
  if (failed_) return Fail("services stopped after a failed start");
  while (next_ < registered_.size()) {
    const size_t index = next_++;
    Registered& service = registered_[index];
    Status started = service.start ? service.start() : Status{};
    if (!started) {
      // With A, B and C registered and B failing, only A's stop step runs: B never reached
      // started_, and C is never tried.
      failed_ = true;
      next_ = registered_.size();
      StopAll();
      return Fail(Error::Wrap(service.name, started.error()));
    }
    started_.push_back(index);
  }
  return {};
}

void ServiceGroup::StopAll() {
  while (!started_.empty()) {
    const size_t index = started_.back();
    // Popped before its stop step runs, so a repeated StopAll cannot stop the same service twice.
    started_.pop_back();
    if (registered_[index].stop) registered_[index].stop();
  }
}

std::vector<std::string> ServiceGroup::Started() const {
  std::vector<std::string> out;
  for (size_t index : started_) out.push_back(registered_[index].name);
  return out;
}

void ServiceGroup::Start(std::string name, std::function<void()> body) {
  std::thread thread(std::move(body));
  ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  threads_.push_back(Thread{std::move(name), std::move(thread)});
}

void ServiceGroup::Join(std::string_view name) {
  for (Thread& t : threads_) {
    if (t.name == name && t.thread.joinable()) t.thread.join();
  }
  std::erase_if(threads_, [](const Thread& t) { return !t.thread.joinable(); });
}

void ServiceGroup::JoinAll() {
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (it->thread.joinable()) it->thread.join();
  }
  threads_.clear();
}

std::vector<std::string> ServiceGroup::Running() const {
  std::vector<std::string> out;
  for (const Thread& t : threads_) out.push_back(t.name);
  return out;
}

}  // namespace lorvane::util
