// history_reprocess.cpp: cleaning or recognising a history entry again.
#include "main/history_reprocess.hpp"

#include <algorithm>
#include <cmath>

#include "base/outcome.hpp"
#include "base/log.hpp"
#include "core/asr/asr.hpp"
#include "core/audio/resample.hpp"
#include "main/pipeline_context.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kCommandEntryRecleanRefused =
    "Запись Command Mode не перечищается: ответ модели хранится только в ней";

using core::EntryKey;
using core::EntryMode;
using core::key_of;

// A missing member and a JSON null both give "", so callers can test for emptiness alone. A string
// comes back without quotes; any other value comes back as its JSON text, so the number 12 gives
// "12".
std::string _json_text(const Json& entry, EntryKey key) {
  const Json* v = core::entry_member(entry, key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

// Only the texts Command Mode writes ("command", "command:<backend>"), unlike the statistics'
// EntryMode::counts_as_command.
bool _is_command_mode(std::string_view mode) {
  // The prefix alone is not enough: "command" leaves an empty rest and "command:x" leaves ":x",
  // both accepted, while "commander" leaves "er" and is refused.
  if (!mode.starts_with(EntryMode::kCommand)) return false;
  const std::string_view rest = mode.substr(EntryMode::kCommand.size());
  return rest.empty() || rest.front() == EntryMode::kBackendMark;
}

/// The entry's new cleaned text and mode: the snippet when the text is a trigger, else the
/// chain's result.
Json _cleaned_fields(DictationPipeline& pipeline, const std::string& raw, const core::CleanupResult& cr) {
  // The trigger is looked up in the raw text, and a match discards the cleanup result, its mode
  // included.
  if (std::optional<std::string> body = pipeline.snippet_for(raw))
    return Json{{key_of(EntryKey::CleanedText), *body}, {key_of(EntryKey::Mode), EntryMode::kSnippet}};
  // Without a cleaned text the key is still written, as null, rather than left out of the fields.
  return Json{{key_of(EntryKey::CleanedText), cr.cleaned ? Json(*cr.cleaned) : Json(nullptr)},
              {key_of(EntryKey::Mode), std::string(core::to_string(cr.mode))}};
}

}  // namespace

// Deps holds plain references (pipeline, infer_lock, bridge), so those objects must outlive this
// one and any re-run it has spawned.
HistoryReprocessor::HistoryReprocessor(Deps deps) : deps_(std::move(deps)) {}

Json HistoryReprocessor::history_retry_cleanup(const std::string& entry_id) {
  std::optional<Json> entry = deps_.history ? deps_.history->get(entry_id) : std::nullopt;
  if (!entry) return core::reply::fail("запись не найдена");
  // A Command Mode entry keeps the model's answer nowhere else: cleaning the instruction
  // again would overwrite it.
  if (_is_command_mode(_json_text(*entry, EntryKey::Mode))) return core::reply::fail(kCommandEntryRecleanRefused);
  bool expected = false;
  // The test and the claim are one atomic step, so two requests cannot both pass; both kinds of
  // re-run share this flag. It comes after the other refusals because only the spawned task clears
  // it again.
  if (!hist_retry_busy_.compare_exchange_strong(expected, true)) return core::reply::fail("уже выполняется");
  // The id and raw text are captured by value, since the task can run after the caller's string is
  // gone.
  deps_.tasks->spawn("orvel-hist-clean", [this, entry_id, raw = _json_text(*entry, EntryKey::RawText)] {
    try {
      core::CleanupResult cr;
      {
        // The lock covers the cleanup only; the history write below happens after it is released.
        std::lock_guard infer(deps_.infer_lock);
        cr = deps_.cleanup->process(raw);
      }
      deps_.history->update(entry_id, _cleaned_fields(deps_.pipeline, raw, cr));
    } catch (const std::exception& e) {
      _log().warning("history: retry-чистка не удалась: %s", e.what());
    }
    // Reached after success and after a caught failure alike. Clearing the flag before the push
    // lets a page that reacts with another request be accepted.
    hist_retry_busy_.store(false);
    broadcast_history();
  });
  // This reports only that the task was handed over; its result is seen through the history push.
  return core::reply::ok({{"started", true}});
}

Json HistoryReprocessor::history_retry_transcript(const std::string& entry_id) {
  std::optional<Json> entry = deps_.history ? deps_.history->get(entry_id) : std::nullopt;
  if (!entry) return core::reply::fail("запись не найдена");
  if (_json_text(*entry, EntryKey::AudioFile).empty()) return core::reply::fail("нет сохранённого аудио для этой записи");
  bool expected = false;
  if (!hist_retry_busy_.compare_exchange_strong(expected, true)) return core::reply::fail("уже выполняется");
  deps_.tasks->spawn("orvel-hist-retranscribe", [this, entry_id] {
    try {
      // Having no audio store takes the same path as an unreadable recording: a warning, and the
      // entry is not updated.
      auto loaded = deps_.audio_store ? deps_.audio_store->load_wav(deps_.audio_dir, entry_id) : std::nullopt;
      if (!loaded) {
        _log().warning("history: аудио для %s не прочиталось", entry_id);
      } else {
        // A recording kept at another rate is converted as live dictation converts it.
        core::Audio samples = std::move(loaded->first);
        // A rate of zero or less skips the conversion, and the samples go to recognition as they
        // are.
        if (const int rate = loaded->second; rate > 0 && rate != core::kSampleRate)
          samples = core::resample(samples, rate, core::kSampleRate);
        core::TranscribeResult tr;
        core::CleanupResult cr;
        {
          // One lock spans recognition and cleanup, so no dictation's inference can come between
          // the two.
          std::lock_guard infer(deps_.infer_lock);
          tr = deps_.asr->transcribe(samples, deps_.pipeline.asr_prompt());
          cr = deps_.cleanup->process(tr.text);
        }
        Json fields = {{key_of(EntryKey::RawText), tr.text}};
        // The new raw text, cleaned text and mode go into the history in a single update.
        fields.update(_cleaned_fields(deps_.pipeline, tr.text, cr));
        deps_.history->update(entry_id, fields);
      }
    } catch (const std::exception& e) {
      _log().warning("history: пере-распознавание не удалось: %s", e.what());
    }
    hist_retry_busy_.store(false);
    broadcast_history();
  });
  return core::reply::ok({{"started", true}});
}

void HistoryReprocessor::broadcast_history() {
  try {
    // The workers call this outside their own try block, so a failed push is caught here and costs
    // only a debug line.
    deps_.bridge.broadcast(Json{{"type", "history"}});
  } catch (const std::exception& e) {
    _log().debug("history: broadcast не отправлен: %s", e.what());
  }
}

}  // namespace orvel
