// Start-up, liveness and stop reports to the service manager (systemd's
// sd_notify). Every call is a no-op when the process was not started with a
// notification socket. Safe from any thread.
#pragma once

#include <chrono>
#include <optional>

namespace lorvane::util {

// "READY=1": start-up is done.
void NotifyReady();
// "STOPPING=1": shutdown has begun.
void NotifyStopping();
// "WATCHDOG=1": the main loop is alive.
void NotifyWatchdog();
// How often the watchdog expects a ping (half its timeout), or nullopt when
// the service manager keeps no watchdog on this process.
std::optional<std::chrono::milliseconds> WatchdogPingInterval();

}  // namespace lorvane::util
