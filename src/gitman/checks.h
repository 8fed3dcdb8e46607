// One-off checks of the library's repository and its remote for the
// operator's command line; they change nothing on disk or at the remote.
// Safe from any thread.
#pragma once

#include <string>

#include "store/store.h"
#include "util/error.h"

namespace lorvane::gitman {

// Opens the repository whose work tree is path, without creating one.
// Returns the current branch ("" for a repository without commits).
// kNotFound when path holds no repository.
util::Result<std::string> CheckRepository(const std::string& path);

// Connects to the remote of gitea_remote_url (credentials as for a push)
// and lists its branches; returns how many it has. kNotFound when no remote
// is configured. Passwords never appear in the error text.
util::Result<int> CheckRemote(store::Store& store);

}  // namespace lorvane::gitman
