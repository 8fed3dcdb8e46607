// The logger's lines, captured from standard output for one stretch of a
// test. The logger writes from a thread of its own, so both ends wait until
// every line logged so far is written: a line from before the stretch
// lands outside it, a line from within it inside.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "logger/logger.h"

namespace lorvane::testing {

inline void StartCapturingLog() {
  logger::Flush();
  ::testing::internal::CaptureStdout();
}

inline std::string CapturedLog() {
  logger::Flush();
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace lorvane::testing
