// fillers.cpp: the removal pattern is rebuilt only when the list changes; readers load the
// current snapshot once per call, so a save in progress never holds up a dictation.
#include "core/cleanup/fillers.hpp"

#include <algorithm>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/user_layer.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Deletes filler words from text with one compiled alternation and keeps the user's changes to the
// word list. Built-in words, hidden built-ins and user words merge into an active list, from which
// rebuild_locked() compiles the pattern and publishes both as a snapshot. strip() and the listing
// methods work on the snapshot they load, while add() and remove() edit the lists under the lock,
// publish, then save. The built-in set has to be filled before load_user(), which filters against
// it.
constexpr int kUserFileVersion = 1;
constexpr std::size_t kMaxWords = 4;

log::Logger& logger() { return log::get("orvel.fillers"); }

struct TidyStep {
  Regex pattern;
  std::string_view replacement;
};

// Applied only after something was removed; [ \t] is the space and the tab only.
const std::vector<TidyStep>& tidy_steps() {
  static const std::vector<TidyStep> steps = [] {
    std::vector<TidyStep> s;
    s.push_back({Regex("[ \\t]+([,.!?;:\u2026\u00bb)])"), "\\1"});  // blanks before a mark
    // The sentence end wins: "Да. Ну, идём" loses "Ну", and the stray comma goes too, giving "Да.
    // идём".
    s.push_back({Regex("([.!?\u2026])[ \\t]*[,;:]+"), "\\1"});       // marks after a sentence end
    s.push_back({Regex("([,;:])(?:[ \\t]*[,;:])+"), "\\1"});         // a chain of marks
    s.push_back({Regex("[ \\t]{2,}"), " "});                         // runs of blanks
    s.push_back({Regex("(^|\\n)[ \\t,;:]+"), "\\1"});                // junk at line starts
    s.push_back({Regex("([(\u00ab])[ \\t]+"), "\\1"});               // blanks after an opening
    return s;
  }();
  return steps;
}

// The steps run in order, each on the output of the one before. "Да, ну, хорошо" without "ну" is
// "Да, , хорошо"; the first step makes it "Да,, хорошо" and the chain step "Да, хорошо".
std::string tidy(std::string_view text) {
  std::string out(text);
  for (const auto& step : tidy_steps()) out = step.pattern.sub(out, step.replacement);
  return text::strip(out);
}

// Null gives no text, which norm() turns into an empty word that the loader drops. Other
// non-string values are converted rather than failing the load.
std::optional<std::string> item_text(const Json& item) {
  if (item.is_null()) return std::nullopt;
  if (item.is_string()) return item.get<std::string>();
  return py_str(item);
}

}  // namespace

const std::vector<std::string> Fillers::DEFAULT_FILLERS{
    "э", "ээ", "эээ", "эм", "эээм", "ммм", "ну", "ну вот", "как бы", "это самое", "так сказать",
};

// Not changed once published. A reader holds a shared pointer, so the snapshot it loaded stays
// alive after a newer one replaces it.
struct Fillers::Snapshot {
  std::vector<std::string> active;
  std::set<std::string> added;
  std::shared_ptr<const Regex> pattern;  // null when nothing is active
};

std::string Fillers::norm(std::optional<std::string_view> word) {
  if (!word) return {};
  return text::lower(text::join(text::split(*word), " "));
}

Fillers::Fillers(bool enabled, const std::optional<fs::path>& user_path) : Fillers(std::nullopt, enabled, user_path) {}

Fillers::Fillers(const std::optional<std::vector<std::string>>& words, bool enabled,
                 const std::optional<fs::path>& user_path)
    : enabled(enabled), user_path(user_path && !user_path->empty() ? user_path : std::nullopt) {
  for (const auto& w : words ? *words : DEFAULT_FILLERS) {
    std::string n = norm(w);
    if (!n.empty()) builtin_.push_back(std::move(n));
  }
  builtin_set_.insert(builtin_.begin(), builtin_.end());
  load_user();
  // The object is not shared yet; the lock only meets the precondition of rebuild_locked().
  std::lock_guard guard(lock_);
  rebuild_locked();
}

Fillers::~Fillers() = default;

void Fillers::load_user() {
  if (!user_path) return;
  std::error_code ec;
  if (!fs::exists(*user_path, ec)) return;
  Json doc;
  try {
    doc = loads(read_file(*user_path));
  } catch (const std::exception& e) {
    logger().warning("fillers: не прочитать %s: %s", path_utf8(*user_path), e.what());
    set_aside_pending_ = true;
    return;
  }
  if (!doc.is_object()) {
    set_aside_pending_ = true;  // nothing usable in it: keep it aside rather than overwrite it
    return;
  }
  if (auto it = doc.find("added"); it != doc.end() && it->is_array()) {
    for (const auto& item : *it) {
      std::string w = norm(item_text(item));
      // Keeps added_ free of duplicates and of built-in words, so a word has one source and
      // remove() knows whether to delete or hide it.
      if (w.empty() || builtin_set_.count(w) || std::find(added_.begin(), added_.end(), w) != added_.end()) continue;
      added_.push_back(std::move(w));
    }
  }
  if (auto it = doc.find("removed"); it != doc.end() && it->is_array()) {
    for (const auto& item : *it) {
      std::string w = norm(item_text(item));
      // Only built-ins can be hidden; a name no longer in the built-in list is dropped here and
      // disappears from the file at the next save.
      if (builtin_set_.count(w)) removed_.insert(std::move(w));
    }
  }
}

void Fillers::rebuild_locked() {
  auto snap = std::make_shared<Snapshot>();
  for (const auto& w : builtin_) {
    if (removed_.count(w) == 0 && std::find(snap->active.begin(), snap->active.end(), w) == snap->active.end()) {
      snap->active.push_back(w);
    }
  }
  for (const auto& w : added_) {
    if (std::find(snap->active.begin(), snap->active.end(), w) == snap->active.end()) snap->active.push_back(w);
  }
  snap->added.insert(added_.begin(), added_.end());
  if (!snap->active.empty()) {
    std::vector<std::string> ordered = snap->active;
    // Longest first, because the alternation takes the first branch that fits: with "ну" ahead of
    // "ну вот", the phrase would lose only "ну" and leave "вот" behind.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const std::string& a, const std::string& b) { return text::length(a) > text::length(b); });
    std::string alts;
    for (const auto& w : ordered) {
      if (!alts.empty()) alts += '|';
      alts += Regex::escape(w);
    }
    // The lookarounds demand a whole word and count the hyphen as part of it, so "ну" is not cut
    // out of "нужно" or "ну-ка". Words are stored in lower case, hence the case-insensitive match
    // for "Ну".
    snap->pattern = std::make_shared<const Regex>("(?<![\\w-])(?:" + alts + ")(?![\\w-])", Regex::kIgnoreCase);
  }
  snapshot_.store(std::move(snap));
}

void Fillers::save_user_locked() {
  if (!user_path) return;
  Json removed = Json::array();
  for (const auto& w : removed_) removed.push_back(w);  // std::set: code-point order
  // Only the differences from the built-in list are stored, with user words in the order they were
  // added.
  const Json doc{{"version", kUserFileVersion}, {"added", added_}, {"removed", removed}};
  try {
    // The unreadable file is moved at the first save, not at load, so a session without changes
    // leaves it in place. The flag is cleared after the move, so a move that throws is tried again
    // at the next save.
    if (set_aside_pending_) {
      const fs::path bad = user_layer::set_aside(*user_path);
      if (!bad.empty()) logger().warning("fillers: нечитаемый %s отложен как %s", *user_path, bad);
      set_aside_pending_ = false;
    }
    user_layer::write(*user_path, dumps(doc, DumpOptions::indented(2)));
  } catch (const std::exception& e) {
    logger().warning("fillers: не сохранить %s: %s", path_utf8(*user_path), e.what());
    throw FillerSaveError("не удалось сохранить " + path_utf8(*user_path) + ": " + e.what());
  }
}

std::string Fillers::strip(std::string_view text) const {
  const auto snap = snapshot_.load();
  if (!enabled || text.empty() || !snap->pattern) return std::string(text);
  const std::string removed = snap->pattern->sub(text, "");
  // Without a hit the text goes back untouched, with its own double blanks and spacing; tidying
  // would otherwise alter text that held no filler.
  if (removed == text) return std::string(text);
  return tidy(removed);
}

std::size_t Fillers::count() const { return snapshot_.load()->active.size(); }

std::size_t Fillers::user_count() const { return snapshot_.load()->added.size(); }

std::vector<FillerEntry> Fillers::entries() const {
  const auto snap = snapshot_.load();
  std::vector<FillerEntry> out;
  for (const auto& w : snap->active) out.push_back({w, snap->added.count(w) ? "user" : "builtin"});
  std::sort(out.begin(), out.end(), [](const FillerEntry& a, const FillerEntry& b) {
    const int ka = a.source == "user" ? 0 : 1, kb = b.source == "user" ? 0 : 1;
    return ka != kb ? ka < kb : a.word < b.word;  // UTF-8 byte order is code-point order
  });
  return out;
}

FillerEntry Fillers::add(std::optional<std::string_view> word) {
  const std::string w = norm(word);
  if (w.empty()) throw FillerValueError("нужно слово-паразит");
  // Four words pass, five are refused. Both checks come before the lock and any change, so a
  // rejected word leaves the list and file as they were.
  if (text::count_words(w) > kMaxWords) throw FillerValueError("слишком длинная фраза для паразита");
  std::lock_guard guard(lock_);
  // For a hidden built-in this is the whole change: it becomes active again and is not copied into
  // added_.
  removed_.erase(w);
  const bool builtin = builtin_set_.count(w) > 0;
  if (!builtin && std::find(added_.begin(), added_.end(), w) == added_.end()) added_.push_back(w);
  rebuild_locked();
  save_user_locked();
  return {w, builtin ? "builtin" : "user"};
}

bool Fillers::remove(std::optional<std::string_view> word) {
  const std::string w = norm(word);
  std::lock_guard guard(lock_);
  if (auto it = std::find(added_.begin(), added_.end(), w); it != added_.end()) {
    added_.erase(it);
  } else if (builtin_set_.count(w)) {
    // Hiding a built-in that is already hidden changes nothing in the set, but still saves and
    // returns true.
    removed_.insert(w);
  } else {
    return false;
  }
  rebuild_locked();
  save_user_locked();
  return true;
}

}  // namespace core
