// ProgressBoard: the done / total figures of the long whole-library runs
// (scan, prunes, reconciles, the directory sync, the maintenance jobs). A run
// logs its figures every few seconds while it lasts and shows them to the
// operations API. Safe to use from every thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace lorvane::worker {

// One run's figures at a moment.
struct ProgressSnapshot {
  std::string name;   // machine name, e.g. "library_scan"
  std::string label;  // operator text, e.g. "文件库扫描"
  int64_t done = 0;
  int64_t total = 0;  // 0 while unknown
  std::chrono::system_clock::time_point started_at;
};

class ProgressBoard {
 public:
  class Run;

  explicit ProgressBoard(std::chrono::milliseconds log_every = std::chrono::seconds(5));
  ProgressBoard(const ProgressBoard&) = delete;
  ProgressBoard& operator=(const ProgressBoard&) = delete;

  // Starts a run shown until the returned handle is destroyed.
  Run Begin(std::string name, std::string label, int64_t total = 0);
  // The runs in progress, oldest first.
  std::vector<ProgressSnapshot> Snapshot() const;

 private:
  struct Entry {
    ProgressSnapshot figures;
    std::chrono::steady_clock::time_point last_log;
  };
  void update(std::list<Entry>::iterator it, int64_t done, int64_t total);
  void end(std::list<Entry>::iterator it);

  const std::chrono::milliseconds log_every_;
  mutable std::mutex mu_;
  std::list<Entry> runs_;
};

// The handle of one run; moving it moves the run. A run without a board
// (default-constructed) ignores every call, so operations can report
// progress unconditionally.
class ProgressBoard::Run {
 public:
  Run() = default;
  Run(Run&& other) noexcept;
  Run& operator=(Run&& other) noexcept;
  ~Run();

  void SetTotal(int64_t total);
  // done += n; logs "[progress] label: done/total" when the last line is
  // older than the board's interval.
  void Advance(int64_t n = 1);
  void SetDone(int64_t done);

 private:
  friend class ProgressBoard;
  Run(ProgressBoard* board, std::list<Entry>::iterator it) : board_(board), it_(it) {}
  ProgressBoard* board_ = nullptr;
  std::list<Entry>::iterator it_{};
  int64_t done_ = 0;
  int64_t total_ = 0;
};

}  // namespace lorvane::worker
