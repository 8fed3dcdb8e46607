// A cache of values built from a text (a compiled expression, a parsed list),
// keyed by the text itself. Safe to use from several threads: lookups share a
// reader lock, and each thread also remembers the last text it asked for, so
// the common case of one setting used over and over takes no lock at all.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lorvane::filefilter {

template <class T>
class TextCache {
 public:
  // build(text) makes the value for a text not seen before; it may return
  // null (for instance for an expression that does not compile).
  using Builder = std::shared_ptr<const T> (*)(std::string_view text);

  TextCache(Builder build, size_t capacity) : build_(build), capacity_(capacity) {}

  std::shared_ptr<const T> Get(std::string_view text) {
    // One entry per thread and per cache instance: the cache is keyed by this.
    thread_local struct {
      const void* owner = nullptr;
      std::string text;
      std::shared_ptr<const T> value;
    } last;
    if (last.owner == this && last.text == text) return last.value;

    std::shared_ptr<const T> value = Lookup(text);
    last.owner = this;
    last.text.assign(text);
    last.value = value;
    return value;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<const T> Lookup(std::string_view text) {
    {
      std::shared_lock lock(mu_);
      auto it = entries_.find(text);
      if (it != entries_.end()) return it->second;
    }
    std::shared_ptr<const T> value = build_(text);
    std::unique_lock lock(mu_);
    // Settings change rarely; when many distinct texts pile up, start over
    // rather than grow without bound.
    if (entries_.size() >= capacity_) entries_.clear();
    entries_.try_emplace(std::string(text), value);
    return value;
  }

  const Builder build_;
  const size_t capacity_;
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const T>, Hash, std::equal_to<>> entries_;
};

}  // namespace lorvane::filefilter
