// ordered_map.hpp: the insertion-ordered map that the glossary's layers and candidate queue
// keep their order in: a new key appends, an existing key keeps its place.
//
// Thread-safety: none; its owners serialise changes under the glossary's lock. Failure: only
// std::bad_alloc.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace core::detail {

/// Insertion-ordered map: a new key appends, an existing key keeps its place.
template <class V>
class OrderedMap {
 public:
  const V* find(const std::string& key) const {
    auto it = pos_.find(key);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const std::string& key) {
    auto it = pos_.find(key);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return pos_.count(key) != 0; }
  void set(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    pos_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  /// Position of the key before erasing it, or none.
  std::optional<std::size_t> erase(const std::string& key) {
    auto it = pos_.find(key);
    if (it == pos_.end()) return std::nullopt;
    const std::size_t at = it->second;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    reindex_();
    return at;
  }
  void insert_at(std::size_t at, const std::string& key, V value) {
    at = std::min(at, items_.size());
    items_.emplace(items_.begin() + static_cast<std::ptrdiff_t>(at), key, std::move(value));
    reindex_();
  }
  void assign(std::vector<std::pair<std::string, V>> items) {
    items_ = std::move(items);
    reindex_();
  }
  void clear() {
    items_.clear();
    pos_.clear();
  }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }

 private:
  void reindex_() {
    pos_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) pos_[items_[i].first] = i;
  }
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> pos_;
};

}  // namespace core::detail
