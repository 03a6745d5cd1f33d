/*
 * Keeps a short queue of inserted texts per application key and returns the tail of the fresh
 * ones. remember and hint both derive the key through app_key and share by_app_ under lock_.
 * remember limits a queue by count, while hint checks age on reading, so an expired text can stay
 * stored until newer ones push it out, a hint finds nothing fresh, or clear is called.
 */
#include "core/dictation/context_carry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "base/text.hpp"

namespace core {

namespace {

constexpr std::array<std::string_view, 3> kTitleSeps = {" \u2014 ", " \u2013 ", " - "};
constexpr std::size_t kMaxKeyChars = 64;

double monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string app_key(const std::optional<std::string>& window_title) {
  std::string title = text::strip(window_title.value_or(""));
  if (title.empty()) return "default";
  // The order of separators outranks their position: "notes - Draft — Word - 2" is split at the em
  // dash and gives "word - 2".
  for (std::string_view sep : kTitleSeps) {
    std::size_t pos = title.rfind(sep);
    if (pos == std::string::npos) continue;
    std::string tail = text::strip(std::string_view(title).substr(pos + sep.size()));
    if (!tail.empty()) title = std::move(tail);
    break;  // only the first separator found is used
  }
  return text::cut(text::lower(title), kMaxKeyChars);
}

// A negative max_chars becomes 0, which makes hint return nothing; max_entries is at least 1, so
// remember never drops the text it has just added.
ContextCarry::ContextCarry(Options options)
    : enabled(options.enabled),
      max_chars(std::max<long long>(0, options.max_chars)),
      max_entries(std::max<long long>(1, options.max_entries)),
      ttl_s(options.ttl_s),
      time_(options.time_fn ? std::move(options.time_fn) : TimeFn(monotonic_s)) {}

void ContextCarry::remember(const std::optional<std::string>& window_title, std::string_view text) {
  if (!enabled) return;
  std::string trimmed = text::strip(text);
  if (trimmed.empty()) return;
  std::string key = app_key(window_title);
  std::lock_guard g(lock_);
  auto& queue = by_app_[key];
  // The clock runs under lock_ here, so a supplied time_fn must not call back into this object:
  // the mutex is not recursive.
  queue.emplace_back(time_(), std::move(trimmed));
  while (static_cast<long long>(queue.size()) > max_entries) queue.pop_front();
}

std::string ContextCarry::hint(const std::optional<std::string>& window_title) {
  if (!enabled || max_chars <= 0) return {};
  std::string key = app_key(window_title);
  double now = time_();
  std::vector<std::string> fresh;
  {
    std::lock_guard g(lock_);
    auto it = by_app_.find(key);
    if (it == by_app_.end() || it->second.empty()) return {};
    for (const auto& [ts, text] : it->second) {
      if (now - ts <= ttl_s) fresh.push_back(text);
    }
    if (fresh.empty()) {
      by_app_.erase(it);
      return {};
    }
  }
  std::string joined = text::join(fresh, " ");
  auto limit = static_cast<std::size_t>(max_chars);
  if (text::length(joined) <= limit) return joined;
  std::string tail = text::slice(joined, -static_cast<long long>(limit));
  // Do not begin with the remainder of a cut word (dropped even when the cut fell on a
  // word boundary).
  std::size_t space = tail.find(' ');
  // With a limit of 8, "добрый день" is cut to "рый день" and then to "день". A tail without a
  // blank is kept, cut word included.
  if (space != std::string::npos && space + 1 < tail.size()) tail.erase(0, space + 1);
  return tail;
}

void ContextCarry::clear() {
  std::lock_guard g(lock_);
  by_app_.clear();
}

std::size_t ContextCarry::app_count() const {
  std::lock_guard g(lock_);
  return by_app_.size();
}

}  // namespace core
