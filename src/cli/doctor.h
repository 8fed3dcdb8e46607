// "lorvane doctor": one look at everything the service needs, from the
// settings in the data folder. Changes nothing.
#pragma once

#include <string>
#include <vector>

#include "config/bootstrap.h"

namespace lorvane::cli {

struct Check {
  enum class Outcome { kOk, kWarn, kSkip, kFail };
  std::string name;
  Outcome outcome = Outcome::kOk;
  std::string detail;  // what was found
  std::string hint;    // what to do about it (failures and warnings)
};

// Runs every check in order: the data folder and record store, the library
// folder (permissions, Syncthing's marker), the repository, the remote, then
// one probe of every configured outside service with the prober's rules.
std::vector<Check> RunDoctor(const config::Bootstrap& boot);

// "ok   name: detail" lines, with "  → hint" under failures and warnings.
std::string FormatChecks(const std::vector<Check>& checks);

}  // namespace lorvane::cli
