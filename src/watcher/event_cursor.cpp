// The persisted event cursor, and the watcher's use of it: which position a
// run of Syncthing resumes from, and when the position is saved.
#include "watcher/event_cursor.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "watcher/watcher.h"

namespace lorvane::watcher {

std::optional<EventCursor> LoadEventCursor(store::Store& st) {
  auto stored = st.Settings().GetSetting(kEventCursorSetting);
  if (!stored || stored->empty()) return std::nullopt;
  try {
    auto doc = nlohmann::json::parse(*stored);
    EventCursor c;
    c.start_time = doc.at("start_time").get<std::string>();
    c.last_event_id = doc.at("last_event_id").get<int64_t>();
    if (c.last_event_id < 0) return std::nullopt;
    return c;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

util::Status SaveEventCursor(store::Store& st, const EventCursor& cursor) {
  nlohmann::json doc = {{"start_time", cursor.start_time}, {"last_event_id", cursor.last_event_id}};
  return st.Settings().UpsertSetting(kEventCursorSetting, doc.dump(), "sync", "Syncthing 事件游标");
}

// Called with the start time of the Syncthing run that answers. The first
// time, the stored cursor decides where reading starts: after its last
// event when it belongs to this run, from the run's first event when
// Syncthing has restarted since. Later, a changed start time means Syncthing
// restarted while the watcher followed it.
void Watcher::adoptSyncthingRun(const std::string& start_time) {
  if (!run_known_) {
    run_known_ = true;
    std::optional<EventCursor> saved = LoadEventCursor(store_);
    if (saved) {
      saved_cursor_ = *saved;
      position_known_ = true;
    }
    // Events already read in this process (the status probe failed before)
    // keep their position.
    if (saved && m_events_read_.load() == 0) {
      if (saved->start_time == start_time) {
        last_event_id_.store(saved->last_event_id);
        logger::Info("[watcher] 从上次位置继续读取 Syncthing 事件: {} 之后", saved->last_event_id);
      } else {
        last_event_id_.store(0);
        m_cursor_resets_.fetch_add(1);
        logger::Info("[watcher] Syncthing 自上次运行后已重新启动，事件从头读取（上次读到 {}）", saved->last_event_id);
      }
    }
    syncthing_start_time_ = start_time;
    return;
  }
  if (!syncthing_start_time_.empty() && start_time != syncthing_start_time_ && last_event_id_.load() > 0) {
    logger::Warn("[watcher] Syncthing 已重新启动，事件序号从头开始读取（上次读到 {}）", last_event_id_.load());
    last_event_id_.store(0);
    m_cursor_resets_.fetch_add(1);
  }
  syncthing_start_time_ = start_time;
}

// After a poll's events were handled. A crash before the save only means
// that those events are read again, and registering them again changes
// nothing.
void Watcher::saveCursor() {
  position_known_ = true;
  if (!run_known_) return;
  EventCursor now{syncthing_start_time_, last_event_id_.load()};
  if (saved_cursor_ && *saved_cursor_ == now) return;
  if (auto saved = SaveEventCursor(store_, now); !saved) {
    logger::Warn("[watcher] 保存 Syncthing 事件游标失败: {}", saved.error());
    return;
  }
  saved_cursor_ = now;
}

}  // namespace lorvane::watcher
