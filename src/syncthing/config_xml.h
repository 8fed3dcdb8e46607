// Reading the API key out of Syncthing's own config.xml. The file is searched
// as text, never parsed as XML. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace lorvane::syncthing {

// The key between the first "<apikey>" and "</apikey>" (tags in any letter
// case, white space around the key allowed), cleaned as a key. Fails with
// the read error, or "config.xml 中未找到 <apikey>" (kNotFound).
util::Result<std::string> ReadAPIKeyFromConfigXML(const std::string& path);

// The same search on text already read.
util::Result<std::string> FindAPIKeyInConfigText(std::string_view text);

}  // namespace lorvane::syncthing
