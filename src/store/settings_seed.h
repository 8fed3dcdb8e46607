// The first-run settings seed: a file of setting_key=value lines (the env
// file's syntax) whose values become the initial values of settings that do
// not exist yet. Stateless; safe from any thread.
#pragma once

#include <map>
#include <string>

#include "util/error.h"

namespace lorvane::store {

// Reads the seed at path and returns its catalog keys with their values
// (the first line of a key wins). Lines over 64 KiB are skipped and keys the
// catalog does not know are dropped, each with a warning that names the
// line; reading goes on after both. Errors: kNotFound when the file does not
// exist, kIO when it cannot be opened or read.
util::Result<std::map<std::string, std::string>> LoadSettingsSeed(const std::string& path);

}  // namespace lorvane::store
