// entry_schema.hpp: the history entry as one line of history.jsonl holds it: its key names,
// the order the store writes them in (which the statistics read by place), the status and
// mode of a dictation, and the lookup of a member in an entry read back as a map.
// Pure declarations and small pure functions; thread-safe. Nothing here throws: a member that
// is missing gives null, a status this program never writes reads as EntryStatus::Other, and
// a mode text of any kind is kept as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "core/dictation/records.hpp"
#include "core/foundation/config.hpp"

namespace core {

/// The members of a stored entry, in the order the store writes them.
enum class EntryKey : unsigned char {
  RawText, CleanedText, Mode, TargetWindowTitle, Status, LatencyMs, SpeechMs, Ts, Id, AudioFile
};

inline constexpr std::array<std::string_view, 10> kEntryKeys{
    "raw_text", "cleaned_text", "mode", "target_window_title", "status",
    "latency_ms", "speech_ms", "ts", "id", "audio_file"};

/// The members of the latency map, in the order the store writes them.
enum class LatencyKey : unsigned char { Asr, Clean, Insert, Total };

inline constexpr std::array<std::string_view, 4> kLatencyKeys{"asr", "clean", "insert", "total"};

static_assert(kEntryKeys.size() == static_cast<std::size_t>(EntryKey::AudioFile) + 1);
static_assert(kLatencyKeys.size() == static_cast<std::size_t>(LatencyKey::Total) + 1);

constexpr std::string_view key_of(EntryKey k) { return kEntryKeys[static_cast<std::size_t>(k)]; }
constexpr std::string_view key_of(LatencyKey k) { return kLatencyKeys[static_cast<std::size_t>(k)]; }
/// The member's place in a line the store wrote.
constexpr std::size_t place_of(EntryKey k) { return static_cast<std::size_t>(k); }
constexpr std::size_t place_of(LatencyKey k) { return static_cast<std::size_t>(k); }

/// What became of a dictation. Other stands for a text this program never writes (a stored
/// file edited by hand may hold one): readers count it as no outcome and the stored text stays.
enum class EntryStatus : unsigned char { Other, Inserted, Failed, Cancelled };

/// "inserted", "failed", "cancelled"; Other has no text of its own and gives "".
constexpr std::string_view to_text(EntryStatus s) {
  switch (s) {
    case EntryStatus::Inserted: return "inserted";
    case EntryStatus::Failed: return "failed";
    case EntryStatus::Cancelled: return "cancelled";
    case EntryStatus::Other: break;
  }
  return {};
}

/// The status a stored text names (exactly, case kept); Other for any other text.
constexpr EntryStatus status_of(std::string_view text) {
  for (EntryStatus s : {EntryStatus::Inserted, EntryStatus::Failed, EntryStatus::Cancelled}) {
    if (text == to_text(s)) return s;
  }
  return EntryStatus::Other;
}

/// How the text of a dictation was made, as the `mode` member writes it: a cleaning mode,
/// "snippet" (a trigger's text), "command" or "command:<backend>" (Command Mode). A text read
/// from a stored file may be anything and is kept as it is.
class EntryMode {
 public:
  /// The cleaning mode's name (core::CleanupCfg::kModes).
  static constexpr std::string_view name_of(CleanupMode m);
  /// What a blank or missing mode reads as.
  static const std::string_view kBlank;
  /// A trigger's text took the place of the dictation.
  static constexpr std::string_view kSnippet = "snippet";
  /// Command Mode before a backend answered; after, the text names it (command_via).
  static constexpr std::string_view kCommand = "command";
  /// Stands between kCommand and the backend's name.
  static constexpr char kBackendMark = ':';

  /// "command:<backend>".
  static std::string command_via(std::string_view backend) {
    std::string text(kCommand);
    text += kBackendMark;
    text += backend;
    return text;
  }

  EntryMode() : text_(kBlank) {}
  explicit EntryMode(CleanupMode m) : text_(name_of(m)) {}
  /// Any text, kept as it is.
  explicit EntryMode(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  friend bool operator==(const EntryMode&, const EntryMode&) = default;

  /// Whether the statistics count a mode text as Command Mode ("command" and anything after it).
  static constexpr bool counts_as_command(std::string_view text) { return text.starts_with(kCommand); }
  /// Whether a mode text names a cleaning mode that asks the language model (minimal, normal).
  static constexpr bool names_model_cleaning(std::string_view text) {
    return text == name_of(CleanupMode::MINIMAL) || text == name_of(CleanupMode::NORMAL);
  }

 private:
  std::string text_;
};

constexpr std::string_view EntryMode::name_of(CleanupMode m) { return CleanupCfg::kModes[static_cast<std::size_t>(m)]; }
inline constexpr std::string_view EntryMode::kBlank = EntryMode::name_of(CleanupMode::RAW);

/// Written as their texts, so that `json[key] = value` stores what the line holds.
inline void to_json(Json& j, EntryStatus s) { j = std::string(to_text(s)); }
inline void to_json(Json& j, const EntryMode& m) { j = m.text(); }

/// Durations of one dictation in milliseconds; the members are the latency map's keys in order.
struct LatencyMs {
  double asr = 0.0;     // speech recognition
  double clean = 0.0;   // cleanup (for a voice command: the language model)
  double insert = 0.0;  // insertion
  double total = 0.0;   // end of recording to end of insertion
};

/// One history line; the field order is the key order of the stored line (kEntryKeys).
struct HistoryEntry {
  std::string raw_text;
  std::optional<std::string> cleaned_text;  // absent: null in the line
  EntryMode mode;
  std::string target_window_title;
  EntryStatus status = EntryStatus::Inserted;
  LatencyMs latency_ms;
  double speech_ms = 0.0;
  std::string ts;  // filled by History::append when empty
  std::string id;  // filled by History::append when empty
  std::string audio_file;

  Json to_json() const;
  /// The stored line without its line break: ", " and ": " separators, non-ASCII unescaped,
  /// durations as CPython writes floats.
  std::string to_json_line() const;
};

// The statistics find members by their place in a stored line, which to_json writes in the
// order of the fields: the fields must stand in the order of the key table.
namespace entry_schema_check {
static_assert(std::is_standard_layout_v<HistoryEntry> && std::is_standard_layout_v<LatencyMs>);
inline constexpr std::array<std::size_t, kEntryKeys.size()> kEntryOffsets{
    offsetof(HistoryEntry, raw_text),   offsetof(HistoryEntry, cleaned_text),
    offsetof(HistoryEntry, mode),       offsetof(HistoryEntry, target_window_title),
    offsetof(HistoryEntry, status),     offsetof(HistoryEntry, latency_ms),
    offsetof(HistoryEntry, speech_ms),  offsetof(HistoryEntry, ts),
    offsetof(HistoryEntry, id),         offsetof(HistoryEntry, audio_file)};
inline constexpr std::array<std::size_t, kLatencyKeys.size()> kLatencyOffsets{
    offsetof(LatencyMs, asr), offsetof(LatencyMs, clean), offsetof(LatencyMs, insert),
    offsetof(LatencyMs, total)};
template <std::size_t N>
constexpr bool rising(const std::array<std::size_t, N>& offsets) {
  for (std::size_t i = 1; i < N; ++i) {
    if (offsets[i] <= offsets[i - 1]) return false;
  }
  return true;
}
static_assert(rising(kEntryOffsets), "HistoryEntry's fields must follow kEntryKeys");
static_assert(rising(kLatencyOffsets), "LatencyMs's fields must follow kLatencyKeys");
static_assert(offsetof(HistoryEntry, audio_file) + sizeof(std::string) == sizeof(HistoryEntry),
              "a field after audio_file has no key");
}  // namespace entry_schema_check

/// The member `key` of an entry read back as a map, or null. Its place in a line the store
/// wrote is looked at first: the statistics read every entry several times.
inline const Json* member_at(const Json& map, std::string_view key, std::size_t place) {
  const auto* members = map.get_ptr<const Json::object_t*>();
  if (!members) return nullptr;
  const auto same = [key](const std::string& k) {
    return k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0;
  };
  if (place < members->size()) {
    const auto& at = *(members->begin() + static_cast<std::ptrdiff_t>(place));
    if (same(at.first)) return &at.second;
  }
  for (const auto& [k, v] : *members) {
    if (same(k)) return &v;
  }
  return nullptr;
}

inline const Json* entry_member(const Json& entry, EntryKey key) {
  return member_at(entry, key_of(key), place_of(key));
}
/// A member of the latency map (itself entry_member(entry, EntryKey::LatencyMs)).
inline const Json* latency_member(const Json& latency, LatencyKey key) {
  return member_at(latency, key_of(key), place_of(key));
}

}  // namespace core
