// snippets.hpp: stored texts inserted in place of a whole utterance that equals their
// spoken trigger (after normalisation), optionally by fuzzy match for recognition slips.
//
// The store lives in memory and in snippets.user.json, read once at construction; every
// successful add/remove rewrites the whole file through a temporary file.
// Threading: match, all and is_empty take no lock: each change publishes a new immutable
// snapshot (entries and index) in one atomic swap. add and remove serialise on a lock held
// across the change and its save.
// Failures: add rejects bad input with SnippetValueError; a save that fails raises
// SnippetSaveError after logging (the change stays in memory). match never fails.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/value_error.hpp"

namespace core {

/// Bad input from the user, with the message shown to them.
class SnippetValueError : public ValueError {
 public:
  using ValueError::ValueError;
};

class SnippetSaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Snippet {
  std::string trigger;  // as entered, trimmed
  std::string text;     // the body, exactly as entered
  bool operator==(const Snippet&) const = default;
  Json to_json() const { return Json{{"trigger", trigger}, {"text", text}}; }
};

/// The key of a trigger or an utterance: lower case, every character that is neither a
/// word character nor white space made a blank, blank runs folded, trimmed.
std::string normalize_trigger(std::string_view text);

class Snippets {
 public:
  static constexpr std::string_view kUserFileName = "snippets.user.json";
  static constexpr std::size_t kFuzzyMinChars = 4;  // shorter keys never match fuzzily

  /// Without a path the store lives in memory only.
  explicit Snippets(std::optional<std::filesystem::path> path = std::nullopt);
  virtual ~Snippets();
  Snippets(const Snippets&) = delete;
  Snippets& operator=(const Snippets&) = delete;

  /// The body whose trigger equals the whole utterance; with fuzzy_threshold > 0 and no
  /// exact match, the best-scoring trigger's body when its ratio reaches the threshold.
  virtual std::optional<std::string> match(std::string_view spoken, int fuzzy_threshold = 0) const;
  std::vector<Snippet> all() const;
  bool is_empty() const;
  /// Adds, or updates in place the entry with the same key. Throws SnippetValueError
  /// ("пустой триггер", "пустой текст сниппета") or SnippetSaveError.
  virtual Snippet add(std::optional<std::string_view> trigger, std::optional<std::string_view> text);
  /// Removes every entry with the trigger's key; false when there was none.
  virtual bool remove(std::optional<std::string_view> trigger);

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  struct Snapshot;
  void publish_locked();
  void load();
  void save_locked();

  std::mutex lock_;
  std::optional<std::filesystem::path> path_;
  std::vector<Snippet> items_;       // guarded by lock_
  bool set_aside_pending_ = false;   // an unreadable file awaits renaming to .bad
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace core
