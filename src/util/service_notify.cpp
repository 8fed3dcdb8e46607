/*
 * Sends state messages through sd_notify, ignoring the results, and derives a ping interval from
 * the watchdog timeout.
 */
#include "util/service_notify.h"

#include <systemd/sd-daemon.h>

namespace lorvane::util {

void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

void NotifyWatchdog() { (void)sd_notify(0, "WATCHDOG=1"); }

std::optional<std::chrono::milliseconds> WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  // Microseconds to half as many milliseconds: 30000000 gives 15000, and anything below 2000 gives
  // 0, raised to 1 below.
  auto half = std::chrono::milliseconds(usec / 2000);
  return half.count() > 0 ? half : std::chrono::milliseconds(1);
}

}  // namespace lorvane::util
