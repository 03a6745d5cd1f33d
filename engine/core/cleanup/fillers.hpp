// fillers.hpp: removes filler words and hesitation sounds ("ну", "э", "как бы"…) from
// dictated text, the same way every time, before any language-model pass.
//
// The active list is the built-in list minus the words the user hid, plus the user's own
// words; the user layer lives in fillers.user.json, read once at construction.
//
// Threading: strip, count, user_count and entries take no lock and never wait for a save:
// every change publishes a new immutable snapshot (active list and compiled pattern) in one
// atomic swap. add and remove serialise on a lock held across the change and its save.
// Failures: add rejects bad words with FillerValueError; a save that fails raises
// FillerSaveError after logging (the change stays in force in memory). strip never fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/value_error.hpp"

namespace core {

class Regex;

/// Bad input to add (a Russian message for the windows).
class FillerValueError : public ValueError {
 public:
  using ValueError::ValueError;
};

/// The user layer could not be written (the change is in force in memory until restart).
class FillerSaveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An active filler as the windows see it.
struct FillerEntry {
  std::string word;
  std::string source;  // "user" or "builtin"
  bool operator==(const FillerEntry&) const = default;
  Json to_json() const { return Json{{"word", word}, {"source", source}}; }
};

class Fillers {
 public:
  static const std::vector<std::string> DEFAULT_FILLERS;
  static constexpr std::string_view kUserFileName = "fillers.user.json";

  /// `words` replaces the built-in list; `user_path` absent means nothing is loaded or saved.
  explicit Fillers(const std::optional<std::vector<std::string>>& words = std::nullopt, bool enabled = true,
                   const std::optional<std::filesystem::path>& user_path = std::nullopt);
  /// The application's form: the default built-in list.
  Fillers(bool enabled, const std::optional<std::filesystem::path>& user_path);
  virtual ~Fillers();
  Fillers(const Fillers&) = delete;
  Fillers& operator=(const Fillers&) = delete;

  /// The text with the active fillers removed and the leftovers tidied; the input
  /// unchanged when disabled, empty, without fillers or with no active filler.
  virtual std::string strip(std::string_view text) const;
  std::size_t count() const;
  std::size_t user_count() const;
  /// User words first, then built-ins, each group in code-point order.
  std::vector<FillerEntry> entries() const;
  /// Adds a user word or shows a hidden built-in again. Throws FillerValueError
  /// ("нужно слово-паразит", "слишком длинная фраза для паразита") or FillerSaveError.
  virtual FillerEntry add(std::optional<std::string_view> word);
  /// Deletes a user word or hides a built-in one; false when the word is neither.
  /// Throws FillerSaveError when the change could not be saved.
  virtual bool remove(std::optional<std::string_view> word);

  /// The normal form of a word: trimmed, inner white-space runs as one blank, lower case.
  static std::string norm(std::optional<std::string_view> word);

  const bool enabled;
  const std::optional<std::filesystem::path> user_path;

 private:
  struct Snapshot;
  void rebuild_locked();
  void load_user();
  void save_user_locked();

  std::mutex lock_;
  std::vector<std::string> builtin_;
  std::set<std::string> builtin_set_;
  std::vector<std::string> added_;    // guarded by lock_
  std::set<std::string> removed_;     // guarded by lock_
  bool set_aside_pending_ = false;    // an unreadable user file awaits renaming to .bad
  std::atomic<std::shared_ptr<const Snapshot>> snapshot_;
};

}  // namespace core
