// Reader of the legacy environment file: lines of NAME=value, "#" comments,
// an optional "export " prefix, values stripped of surrounding quotes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace lorvane::config {

struct EnvEntry {
  std::string key;
  std::string value;
  size_t line = 0;  // 1-based line number in the file; 0 when parsed alone
};

// What could be read of a file: the entries in file order, the error that
// ended reading early (a line over 64 KiB, a read failure), if any, and the
// numbers of over-long lines that were skipped instead.
struct EnvFileContents {
  std::vector<EnvEntry> entries;
  std::optional<util::Error> read_error;
  std::vector<size_t> skipped_lines;
};

// What reading does with a line over 64 KiB: end with an error (the legacy
// env file's rule), or skip that line and go on.
enum class OverlongLines { kStop, kSkip };

// Parses one line; nullopt for blank, comment and "="-less lines.
std::optional<EnvEntry> ParseEnvLine(std::string_view line);

// Reads the file at path. Errors: kNotFound when it does not exist, kIO when
// it cannot be opened otherwise.
util::Result<EnvFileContents> ReadEnvFile(const std::string& path,
                                          OverlongLines overlong = OverlongLines::kStop);

// Value of the first line whose key is key; "" when the path is empty, the
// file cannot be opened or read to its end, or the key is absent.
std::string ReadEnvFileValue(const std::string& path, std::string_view key);

}  // namespace lorvane::config
