// Syncthing device IDs in their printed form: 56 base32 characters (four
// groups of 13 data characters, each followed by a Luhn mod-32 check
// character), shown as eight dash-separated groups of seven. Pure functions,
// safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::syncthing {

// The canonical form (upper case, eight groups of seven joined by "-") of a
// device ID typed with any case, dashes or blanks, with Syncthing's usual
// misreadings (0 for O, 1 for I, 8 for B) taken back. Fails (kInvalid) when
// the text is not 56 base32 characters or a check character is wrong.
util::Result<std::string> CanonicalDeviceID(std::string_view text);

// True for a plausible e-mail address: one "@", a non-empty local part, a
// domain with a dot and no empty label, no blanks or control characters,
// at most 254 characters.
bool IsPlausibleEmail(std::string_view text);

}  // namespace lorvane::syncthing
