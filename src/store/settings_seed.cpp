#include "store/settings_seed.h"

#include "config/envfile.h"
#include "logger/logger.h"
#include "store/settings_catalog.h"

namespace lorvane::store {

util::Result<std::map<std::string, std::string>> LoadSettingsSeed(const std::string& path) {
  auto contents = config::ReadEnvFile(path, config::OverlongLines::kSkip);
  if (!contents) return util::Fail(contents.error());
  for (size_t line : contents->skipped_lines) {
    logger::Warn("[store] 初始配置文件 {} 第 {} 行超过 64 KiB，已跳过", path, line);
  }
  std::map<std::string, std::string> out;
  for (const config::EnvEntry& e : contents->entries) {
    if (FindCatalogEntry(e.key) == nullptr) {
      logger::Warn("[store] 初始配置文件 {} 第 {} 行的配置项 {} 不在配置目录中，已忽略", path, e.line, e.key);
      continue;
    }
    out.emplace(e.key, e.value);
  }
  if (contents->read_error) return util::Fail(*contents->read_error);
  return out;
}

}  // namespace lorvane::store
