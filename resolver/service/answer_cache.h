// Answers by page address: a bounded cache whose entries expire, least recently used out first.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvane::resolver {

template <typename Value>
class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;

  /// A zero `ttl` or `capacity` keeps nothing.
  AnswerCache(std::chrono::milliseconds ttl, std::size_t capacity)
      : ttl_(ttl), capacity_(capacity) {}

  /// The value stored under `key` if it has not expired; a hit makes it the most recent.
  std::optional<Value> Find(const std::string& key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return std::nullopt;
    }
    if (now >= found->second->expires) {
      entries_.erase(found->second);
      index_.erase(found);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->value;
  }

  void Store(const std::string& key, Value value, Clock::time_point now = Clock::now()) {
    if (ttl_.count() <= 0 || capacity_ == 0) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      entries_.erase(found->second);
      index_.erase(found);
    }
    entries_.push_front(Entry{key, std::move(value), now + ttl_});
    index_[key] = entries_.begin();
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().key);
      entries_.pop_back();
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::string key;
    Value value;
    Clock::time_point expires;
  };

  const std::chrono::milliseconds ttl_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace tolvane::resolver
