/*
 * Makes and checks bcrypt hashes with crypt_rn. HashPassword draws a fresh salt for each call, and
 * CheckPassword hashes again with the salt and cost held in the stored hash, then compares the two
 * strings.
 */
#include "recordbase/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include "util/crypto.h"

namespace lorvane::recordbase {

util::Result<std::string> HashPassword(std::string_view plain, int cost) {
  if (plain.find('\0') != std::string_view::npos) {
    return util::Fail("password contains a NUL byte", util::ErrorKind::kInvalid);
  }
  std::string entropy = util::RandomBytes(16);
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A cost that bcrypt does not support makes this return null, so it ends as an error.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), entropy.data(),
                       static_cast<int>(entropy.size()), salt, sizeof salt) == nullptr) {
    return util::Fail("bcrypt: cannot make a salt");
  }
  // On the heap because crypt_data is large, and zeroed by make_unique.
  auto data = std::make_unique<crypt_data>();
  std::string text(plain);
  const char* out = crypt_rn(text.c_str(), salt, data.get(), sizeof(crypt_data));
  if (out == nullptr || std::strncmp(out, "$2b$", 4) != 0) return util::Fail("bcrypt: hashing failed");
  return std::string(out);
}

bool CheckPassword(std::string_view plain, std::string_view hash) {
  if (hash.size() < 7 || hash.substr(0, 2) != "$2" || plain.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string text(plain);
  // The whole stored hash serves as the setting; crypt_rn reads only its leading part.
  std::string setting(hash);
  const char* out = crypt_rn(text.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return util::ConstantTimeEquals(out, hash);
}

}  // namespace lorvane::recordbase
