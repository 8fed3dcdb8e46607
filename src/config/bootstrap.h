// The three bootstrap values read from the environment before the record
// store exists.
#pragma once

#include <string>

#include "util/error.h"

namespace lorvane::config {

struct Bootstrap {
  std::string EnvFilePath;             // LORVANE_ENV_FILE, else <exe>/../config/lorvane.env
  std::string RecordBaseDataDir;       // RECORDBASE_DATA_DIR (env, then env file), else <exe>/../rb_data
  std::string RecordBaseInternalAddr;  // RECORDBASE_INTERNAL_ADDR, else 127.0.0.1:8090
};

util::Result<Bootstrap> LoadBootstrap();

}  // namespace lorvane::config
