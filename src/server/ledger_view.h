// The JSON views of ledger records shared by the ledger, tree and file-flow
// routes, and the query-parameter readers they share. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "recordbase/record.h"
#include "store/ledger_entry.h"
#include "util/error.h"
#include "util/timefmt.h"

namespace lorvane::server {

// The ledger record view ("id", "rel_path", ... "updated") in its key order.
nlohmann::ordered_json SyncMapView(const recordbase::Record& r);
nlohmann::ordered_json SyncMapView(const store::LedgerEntry& e);

// The integer value of text, or nullopt when text is not a whole decimal
// integer (an optional sign, digits, nothing else) that fits in int64.
std::optional<int64_t> ParseIntParam(std::string_view text);

// An RFC 3339 time ("2026-12-26T10:00:00Z", fraction and numeric offset
// allowed). Error texts follow the form "parsing time \"x\": ...".
util::Result<util::TimePoint> ParseRFC3339(std::string_view text);

// s without leading and trailing ASCII white space.
std::string TrimCopy(std::string_view s);

}  // namespace lorvane::server
