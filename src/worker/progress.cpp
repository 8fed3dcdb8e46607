/*
 * Keeps the figures of running jobs in one mutex-guarded list. Begin adds an entry and returns a
 * Run, which holds its own done and total, pushes both through update, and takes the entry out
 * when destroyed. The board must therefore outlive its handles. A Run's own counters have no lock,
 * so one thread at a time may use a handle.
 */
#include "worker/progress.h"

#include <utility>

#include "logger/logger.h"

namespace lorvane::worker {

ProgressBoard::ProgressBoard(std::chrono::milliseconds log_every) : log_every_(log_every) {}

ProgressBoard::Run ProgressBoard::Begin(std::string name, std::string label, int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e{ProgressSnapshot{std::move(name), std::move(label), 0, total, std::chrono::system_clock::now()},
          std::chrono::steady_clock::now()};
  runs_.push_back(std::move(e));
  // The list keeps this iterator valid while other runs come and go.
  Run run(this, std::prev(runs_.end()));
  run.total_ = total;
  return run;
}

std::vector<ProgressSnapshot> ProgressBoard::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ProgressSnapshot> out;
  out.reserve(runs_.size());
  for (const auto& e : runs_) out.push_back(e.figures);
  return out;
}

void ProgressBoard::update(std::list<Entry>::iterator it, int64_t done, int64_t total) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mu_);
    it->figures.done = done;
    it->figures.total = total;
    auto now = std::chrono::steady_clock::now();
    // The figures are stored before this check, so Snapshot is current even when no line is due.
    // With the default interval, updates 2 s and 4 s after Begin log nothing and one at 6 s does.
    if (now - it->last_log < log_every_) return;
    it->last_log = now;
    line = total > 0 ? fmt::format("{}: {}/{}", it->figures.label, done, total)
                     : fmt::format("{}: {}", it->figures.label, done);
  }
  logger::Info("[progress] {}", line);
}

void ProgressBoard::end(std::list<Entry>::iterator it) {
  std::lock_guard<std::mutex> lock(mu_);
  runs_.erase(it);
}

ProgressBoard::Run::Run(Run&& other) noexcept
    : board_(std::exchange(other.board_, nullptr)), it_(other.it_), done_(other.done_), total_(other.total_) {}

ProgressBoard::Run& ProgressBoard::Run::operator=(Run&& other) noexcept {
  if (this != &other) {
    // The run held so far ends here; otherwise its entry would stay listed with no handle left to
    // remove it.
    if (board_ != nullptr) board_->end(it_);
    board_ = std::exchange(other.board_, nullptr);
    it_ = other.it_;
    done_ = other.done_;
    total_ = other.total_;
  }
  return *this;
}

ProgressBoard::Run::~Run() {
  if (board_ != nullptr) board_->end(it_);
}

void ProgressBoard::Run::SetTotal(int64_t total) {
  total_ = total;
  if (board_ != nullptr) board_->update(it_, done_, total_);
}

void ProgressBoard::Run::Advance(int64_t n) {
  done_ += n;
  if (board_ != nullptr) board_->update(it_, done_, total_);
}

void ProgressBoard::Run::SetDone(int64_t done) {
  done_ = done;
  if (board_ != nullptr) board_->update(it_, done_, total_);
}

}  // namespace lorvane::worker
