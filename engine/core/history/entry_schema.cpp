// entry_schema.cpp: an entry written in the order of the key table.
#include "core/history/entry_schema.hpp"

namespace core {

// Builds the stored form of an entry by inserting members in key-table order, latency map nested,
// which to_json_line then serialises for History::append.
Json HistoryEntry::to_json() const {
  Json lat = Json::object();
  lat[key_of(LatencyKey::Asr)] = latency_ms.asr;
  lat[key_of(LatencyKey::Clean)] = latency_ms.clean;
  lat[key_of(LatencyKey::Insert)] = latency_ms.insert;
  lat[key_of(LatencyKey::Total)] = latency_ms.total;
  Json j = Json::object();
  j[key_of(EntryKey::RawText)] = raw_text;
  // Null is stored rather than the key left out, so mode stays at place 2, where member_at looks
  // first.
  j[key_of(EntryKey::CleanedText)] = cleaned_text ? Json(*cleaned_text) : Json(nullptr);
  j[key_of(EntryKey::Mode)] = mode;
  j[key_of(EntryKey::TargetWindowTitle)] = target_window_title;
  j[key_of(EntryKey::Status)] = status;
  j[key_of(EntryKey::LatencyMs)] = std::move(lat);
  j[key_of(EntryKey::SpeechMs)] = speech_ms;
  j[key_of(EntryKey::Ts)] = ts;
  j[key_of(EntryKey::Id)] = id;
  j[key_of(EntryKey::AudioFile)] = audio_file;
  return j;
}

// Uses the same dumps as History::_rewrite, so appended and rewritten entries share one format.
std::string HistoryEntry::to_json_line() const { return dumps(to_json()); }

}  // namespace core
