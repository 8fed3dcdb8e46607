// The first-run settings seed. Properties: every key read is a catalog key,
// and its value is the first line of that key in the file.
#include <string>
#include <string_view>

#include "config/envfile.h"
#include "fuzz_support.h"
#include "logger/logger.h"
#include "store/settings_catalog.h"
#include "store/settings_seed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The seed warns about unknown keys and long lines; the text is written,
  // only not shown.
  lorvane::fuzz::SilenceStdout();
  lorvane::logger::Init("warn");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = lorvane::fuzz::ScratchDir() + "/seed.env";
  lorvane::fuzz::WriteFile(path, input);
  auto seed = lorvane::store::LoadSettingsSeed(path);
  FUZZ_CHECK(seed.has_value());
  auto file = lorvane::config::ReadEnvFile(path, lorvane::config::OverlongLines::kSkip);
  FUZZ_CHECK(file.has_value());
  for (const auto& [key, value] : *seed) {
    FUZZ_CHECK(lorvane::store::FindCatalogEntry(key) != nullptr);
    for (const auto& e : file->entries) {
      if (e.key == key) {
        FUZZ_CHECK(e.value == value);
        break;
      }
    }
  }
  return 0;
}
