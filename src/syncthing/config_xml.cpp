#include "syncthing/config_xml.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "syncthing/http_transport.h"

namespace lorvane::syncthing {
namespace {

constexpr std::string_view kOpenTag = "<apikey>";
constexpr std::string_view kCloseTag = "</apikey>";

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool MatchesAt(std::string_view text, size_t pos, std::string_view lower_tag) {
  if (pos + lower_tag.size() > text.size()) return false;
  for (size_t i = 0; i < lower_tag.size(); ++i) {
    if (Lower(text[pos + i]) != lower_tag[i]) return false;
  }
  return true;
}

}  // namespace

util::Result<std::string> FindAPIKeyInConfigText(std::string_view text) {
  // The first "<apikey>" followed by: spaces, a run without "<" or spaces,
  // spaces, "</apikey>".
  for (size_t open = 0; open + kOpenTag.size() <= text.size(); ++open) {
    if (!MatchesAt(text, open, kOpenTag)) continue;
    size_t i = open + kOpenTag.size();
    while (i < text.size() && IsSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != '<' && !IsSpace(text[i])) ++i;
    size_t end = i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (end > start && MatchesAt(text, i, kCloseTag)) {
      return NormalizeAPIKey(text.substr(start, end - start));
    }
  }
  return util::Fail("config.xml 中未找到 <apikey>", util::ErrorKind::kNotFound);
}

util::Result<std::string> ReadAPIKeyFromConfigXML(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    return util::Fail(util::Errorf(err == ENOENT ? util::ErrorKind::kNotFound : util::ErrorKind::kIO,
                                   "open {}: {}", path, std::strerror(err)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return util::Fail(util::Errorf(util::ErrorKind::kIO, "read {}: read error", path));
  return FindAPIKeyInConfigText(text.str());
}

}  // namespace lorvane::syncthing
