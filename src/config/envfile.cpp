/*
 * Turns an environment file into key and value entries, reading it byte by byte. ReadEnvFile
 * gathers a line, hands it to ParseEnvLine and stamps the line number on what comes back.
 * ReadEnvFileValue repeats that whole read on each call, since nothing is cached.
 */
#include "config/envfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/strings.h"

namespace lorvane::config {
namespace {

constexpr size_t kMaxLine = 64 * 1024;

bool IsQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

std::optional<EnvEntry> ParseEnvLine(std::string_view line) {
  line = util::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.starts_with("export ")) line = util::TrimSpace(line.substr(7));
  // The first "=" divides the line, so A=b=c gives key A and value b=c.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = util::TrimSpace(line.substr(0, eq));
  // Trimming comes before the quotes go, so blanks inside quotes survive: NAME=" x " keeps a space
  // on both sides of x.
  std::string_view value = util::TrimSpace(line.substr(eq + 1));
  while (!value.empty() && IsQuote(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsQuote(value.back())) value.remove_suffix(1);
  return EnvEntry{std::string(key), std::string(value)};
}

util::Result<EnvFileContents> ReadEnvFile(const std::string& path, OverlongLines overlong) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    int err = errno;
    if (err == ENOENT) return util::Fail("open " + path + ": no such file or directory", util::ErrorKind::kNotFound);
    return util::Fail("open " + path + ": " + std::strerror(err), util::ErrorKind::kIO);
  }
  EnvFileContents out;
  std::string line;
  size_t line_no = 1;
  bool too_long = false;   // reading stopped at an over-long line
  bool skipping = false;   // inside an over-long line that is being skipped
  int c;
  // Ends a line of any kind; blank and comment lines also advance line_no, which keeps the numbers
  // true to the file.
  auto finish_line = [&] {
    if (skipping) {
      out.skipped_lines.push_back(line_no);
    } else if (auto e = ParseEnvLine(line)) {
      e->line = line_no;
      out.entries.push_back(std::move(*e));
    }
    line.clear();
    skipping = false;
    ++line_no;
  };
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      finish_line();
      continue;
    }
    if (skipping) continue;
    // Tested before the append, so a line of exactly 65536 bytes passes and the next byte trips
    // it.
    if (line.size() >= kMaxLine) {
      if (overlong == OverlongLines::kStop) {
        too_long = true;
        break;
      }
      skipping = true;
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (too_long) {
    out.read_error = util::Error("read " + path + ": token too long", util::ErrorKind::kIO);
  } else if (std::ferror(f)) {
    out.read_error = util::Error("read " + path + ": " + std::strerror(errno), util::ErrorKind::kIO);
  } else if (!line.empty() || skipping) {
    // The last line may lack its newline. A skipped one has left line empty, hence the test of
    // skipping.
    finish_line();
  }
  std::fclose(f);
  return out;
}

std::string ReadEnvFileValue(const std::string& path, std::string_view key) {
  if (path.empty()) return "";
  auto contents = ReadEnvFile(path);
  // A read error discards even a match found before it.
  if (!contents || contents->read_error) return "";
  for (const EnvEntry& e : contents->entries) {
    if (e.key == key) return e.value;
  }
  return "";
}

}  // namespace lorvane::config
