// The engines' side of the admission rule: the path settings a sync task is
// judged by, and what a verdict that stops a task does (its log line and its
// ledger effect). Shared by the Open WebUI skip rules and the LightRAG leg.
#pragma once

#include <string>
#include <string_view>

#include "filefilter/admission.h"
#include "store/store.h"

namespace lorvane::worker {

// file_filter_regex and file_ignore_list as the store holds them now (both
// "" without a store). The views of PathRules() point into this value.
struct SyncPathSettings {
  std::string filter_regex;
  std::string ignore_list;
  filefilter::PathRules Rules() const { return {filter_regex, ignore_list}; }
};
SyncPathSettings ReadSyncPathSettings(store::Store* store);

// Logs why rel_path is skipped and applies the verdict's ledger effect
// (ApplyAdmissionToLedger) when store is not null. verdict is not kAdmitted.
void SkipForVerdict(store::Store* store, std::string_view rel_path, filefilter::Admission verdict);

}  // namespace lorvane::worker
