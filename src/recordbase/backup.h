// Online copy of the record store's database, consistent even while another
// process writes to it (SQLite's backup API over a read transaction).
#pragma once

#include <string>

#include "util/error.h"

namespace lorvane::recordbase {

// Copies "data.db" of data_dir into the new file dest (mode 0600) and checks
// the copy. dest must not exist yet (kConflict); a data_dir without a
// database fails with kNotFound. A failed copy leaves no file at dest.
util::Status BackupDatabase(const std::string& data_dir, const std::string& dest);

}  // namespace lorvane::recordbase
