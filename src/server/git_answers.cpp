/*
 * Turns the git manager's result and queue values into JSON objects for API answers. Each function
 * works from its argument alone, and ordered_json keeps insertion order, so the order of the
 * statements is the order of the keys in the answer.
 */
#include "server/git_answers.h"

namespace lorvane::server {

nlohmann::ordered_json ManualCommitResultJson(const gitman::ManualCommitResult& r) {
  return nlohmann::ordered_json{{"commit_hash", r.commit_hash},
                                {"files_touched", r.files_touched},
                                {"skipped", r.skipped},
                                {"message", r.message}};
}

nlohmann::ordered_json PruneNonMDResultJson(const gitman::PruneNonMDResult& r) {
  nlohmann::ordered_json j{{"removed", r.removed}};
  if (!r.commit_hash.empty()) j["commit_hash"] = r.commit_hash;
  j["message"] = r.message;
  return j;
}

nlohmann::ordered_json QueueItemJson(const gitman::QueueItem& q) {
  nlohmann::ordered_json j{{"id", q.id}, {"module", q.module}, {"rel_path", q.rel_path}};
  // Set between rel_path and action so that the key, when present, keeps its place.
  if (!q.old_path.empty()) j["old_path"] = q.old_path;
  j["action"] = q.action;
  j["status"] = q.status;
  j["submitter"] = q.submitter;
  j["submitted_at"] = q.submitted_at;
  if (!q.due_at.empty()) j["due_at"] = q.due_at;
  j["cancellable"] = q.cancellable;
  return j;
}

}  // namespace lorvane::server
