// Where the test sources live, for the doubles' scripts. The build gives the
// absolute folder: __FILE__ may be relative to the build folder (compiler
// caches rewrite paths) while ctest runs each binary in its own folder.
#pragma once

#include <filesystem>

namespace lorvane::testing {

inline std::filesystem::path TestsDir() { return std::filesystem::path(LORVANE_TESTS_DIR); }

// A script of tests/doubles.
inline std::filesystem::path DoubleScript(const char* name) { return TestsDir() / "doubles" / name; }

}  // namespace lorvane::testing
