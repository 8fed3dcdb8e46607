// One knowledge-base sync task, and what the event watcher needs of the sync
// worker. Tasks are plain values, copied everywhere.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace lorvane::worker {

struct Task {
  std::string rel_path;
  std::string old_path;   // previous path of a rename, else ""
  std::string action;     // "added", "modified", "deleted", "renamed"; "" counts as "modified"
  std::string file_hash;  // content hash known when the task was made; may be ""
  bool owui_only = true;
  bool lr_only = false;   // routes the task to LightRAG only
};

// The key of debounce and urgent entries and of queue ids: rel_path, or
// "old->new" for a rename that names its old path.
inline std::string TaskKey(const Task& t) {
  if (t.action == "renamed" && !t.old_path.empty()) return t.old_path + "->" + t.rel_path;
  return t.rel_path;
}

// What the watcher needs of the sync worker. Implementations are safe to
// call from the watcher's thread while other threads use the worker.
class WatcherSink {
 public:
  virtual ~WatcherSink() = default;
  // Debounced Open WebUI sync of a change; false when it could not be taken.
  virtual bool EnqueueFromWatcher(const Task& task) = 0;
  // Drops the waiting debounced tasks of a path (and of a rename's old path).
  virtual void CancelOWUIDebounced(std::string_view rel_path, std::string_view old_path) = 0;
  // Urgent Open WebUI sync of a deletion or move after delay.
  virtual bool EnqueueUrgentOWUIFromWatcher(std::chrono::seconds delay, const Task& task) = 0;
  // Drops a waiting urgent task of the path (a deletion that turned out to
  // be the first half of a move).
  virtual void CancelUrgentOWUI(std::string_view rel_path) = 0;
};

}  // namespace lorvane::worker
