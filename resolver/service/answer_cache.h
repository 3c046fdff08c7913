// Answers by page address: a cache bounded by entries and by bytes, whose entries expire,
// least recently used out first. Values are shared, never copied: a hit hands out another
// reference to the same immutable answer.
#pragma once

#include <algorithm>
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

  /// A zero `ttl`, `capacity` or `maxBytes` keeps nothing.
  AnswerCache(std::chrono::milliseconds ttl, std::size_t capacity, std::size_t maxBytes)
      : ttl_(ttl), capacity_(capacity), maxBytes_(maxBytes) {}

  /// The value stored under `key` if it has not expired; a hit makes it the most recent.
  std::optional<Value> Find(const std::string& key, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return std::nullopt;
    }
    if (now >= found->second->expires) {
      EraseLocked(found);
      return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->value;
  }

  /// Keeps `value`, which holds `bytes`, under `key` for the cache's ttl, or for `lifetime`
  /// when that is shorter (a zero or negative one keeps nothing); a value larger than the
  /// whole byte budget is not kept.
  void Store(const std::string& key, Value value, std::size_t bytes,
             Clock::time_point now = Clock::now(),
             std::optional<std::chrono::milliseconds> lifetime = std::nullopt) {
    const std::chrono::milliseconds keep = lifetime ? std::min(*lifetime, ttl_) : ttl_;
    if (keep.count() <= 0 || capacity_ == 0) {
      return;
    }
    bytes += key.size() + kEntryOverhead;
    if (bytes > maxBytes_) {
      return;
    }
    std::lock_guard lock(mutex_);
    if (const auto found = index_.find(key); found != index_.end()) {
      EraseLocked(found);
    }
    entries_.push_front(Entry{key, std::move(value), now + keep, bytes});
    index_[key] = entries_.begin();
    bytes_ += bytes;
    while (entries_.size() > capacity_ || bytes_ > maxBytes_) {
      EraseLocked(index_.find(entries_.back().key));
    }
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  /// The bytes the entries hold, their keys and bookkeeping included.
  std::size_t Bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // What one entry costs beyond its key and value: the list node, the index node, the clock.
  static constexpr std::size_t kEntryOverhead = 128;

  struct Entry {
    std::string key;
    Value value;
    Clock::time_point expires;
    std::size_t bytes;
  };
  using Index = std::unordered_map<std::string, typename std::list<Entry>::iterator>;

  void EraseLocked(typename Index::iterator found) {
    bytes_ -= found->second->bytes;
    entries_.erase(found->second);
    index_.erase(found);
  }

  const std::chrono::milliseconds ttl_;
  const std::size_t capacity_;
  const std::size_t maxBytes_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  Index index_;
  std::size_t bytes_ = 0;
};

}  // namespace tolvane::resolver
