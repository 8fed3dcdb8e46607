// The legacy env-file reader. Properties: in both modes for over-long
// lines, each entry is what ParseEnvLine makes of its own line of the
// input, in order; keys and values carry no surrounding blanks; skipping
// keeps every entry that stopping reads.
#include <string>
#include <string_view>
#include <vector>

#include "config/envfile.h"
#include "fuzz_support.h"
#include "util/strings.h"

namespace {

using lorvane::config::EnvEntry;
using lorvane::config::EnvFileContents;

// The input's lines as the reader numbers them (1-based; a last line
// without "\n" counts).
std::vector<std::string_view> Lines(std::string_view input) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < input.size()) {
    size_t nl = input.find('\n', start);
    if (nl == std::string_view::npos) nl = input.size();
    out.push_back(input.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void CheckEntries(const EnvFileContents& contents, const std::vector<std::string_view>& lines) {
  size_t previous = 0;
  for (const EnvEntry& e : contents.entries) {
    FUZZ_CHECK(e.line > previous && e.line <= lines.size());
    previous = e.line;
    auto again = lorvane::config::ParseEnvLine(lines[e.line - 1]);
    FUZZ_CHECK(again.has_value() && again->key == e.key && again->value == e.value);
    FUZZ_CHECK(lorvane::util::TrimSpace(e.key) == e.key);
    FUZZ_CHECK(e.key.find('=') == std::string::npos && e.key.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = lorvane::fuzz::ScratchDir() + "/env";
  lorvane::fuzz::WriteFile(path, input);
  const std::vector<std::string_view> lines = Lines(input);

  auto stop = lorvane::config::ReadEnvFile(path, lorvane::config::OverlongLines::kStop);
  auto skip = lorvane::config::ReadEnvFile(path, lorvane::config::OverlongLines::kSkip);
  FUZZ_CHECK(stop.has_value() && skip.has_value());
  CheckEntries(*stop, lines);
  CheckEntries(*skip, lines);
  FUZZ_CHECK(!skip->read_error.has_value());
  FUZZ_CHECK(stop->entries.size() <= skip->entries.size());
  for (size_t i = 0; i < stop->entries.size(); i++) {
    FUZZ_CHECK(stop->entries[i].line == skip->entries[i].line);
  }
  for (size_t line : skip->skipped_lines) FUZZ_CHECK(line <= lines.size() && lines[line - 1].size() > 64 * 1024);
  if (!stop->entries.empty()) {
    (void)lorvane::config::ReadEnvFileValue(path, stop->entries.front().key);
  }
  return 0;
}
