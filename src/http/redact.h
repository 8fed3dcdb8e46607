// Removal of secrets from texts that leave a component (error texts, log
// lines). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::http {

// The URL fit to quote: userinfo dropped, every query value emptied
// ("?key=&since="), the fragment dropped. A text without "://" is returned
// up to its first "?" or "#".
std::string RedactURL(std::string_view url);

// text with every occurrence of each non-empty secret, and of its
// percent-encoded form, replaced by "***". Longer secrets go first, so a
// secret that contains another is hidden whole.
std::string RedactSecrets(std::string_view text, std::vector<std::string> secrets);

}  // namespace lorvane::http
