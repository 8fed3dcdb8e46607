// bcrypt password hashes ("$2b$", cost 10) through libcrypt. Safe from any
// thread (each call uses its own work area).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::recordbase {

inline constexpr int kBcryptCost = 10;

// A new salted hash of plain. bcrypt reads at most 72 bytes; a password with
// a NUL byte is rejected (kInvalid), since libcrypt would stop reading there.
util::Result<std::string> HashPassword(std::string_view plain, int cost = kBcryptCost);

// True when plain hashes to hash (compared in constant time); false for an
// empty or malformed hash.
bool CheckPassword(std::string_view plain, std::string_view hash);

}  // namespace lorvane::recordbase
