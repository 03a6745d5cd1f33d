// ipc_app.hpp: the window bridge, the engine's side of every request a page sends over the
// WebSocket server. It registers one handler per request key on the server at construction
// and changes settings the way the windows ask: persisted to config.local.toml first, then
// set in the in-memory configuration, then applied live where the application gave a hook.
//
// Threading: every handler runs on the server thread `orvel-ipc`, one request at a time.
// Failure: a handler's error (bad input, a failed write) becomes the reply's `error`.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/config.hpp"
#include "core/bridge/ipc.hpp"
#include "base/json.hpp"

namespace core {

class History;
class Fillers;
class Snippets;
class Glossary;
class Clock;
struct HardwareInfo;

/// A live-apply hook: takes the new value, returns its result (nullopt: nothing).
using LiveHook = std::function<std::optional<Json>(const Json& value)>;

struct SettableKey {
  const char* section;
  const char* key;
  enum Type { Bool, Text, Integer } type;
};
/// The only keys `cmd:set_config` may write.
const std::vector<SettableKey>& settable_keys();
/// The cleaning modes `cmd:set_cleaning_mode` accepts, in order.
const std::vector<std::string>& valid_modes();

/// Conversions of request members (a member that is missing, null, false, 0, "", [] or {}
/// takes the default).
namespace ipc_fields {
bool empty_like(const Json& v);
std::string text(const Json& req, const char* name);
bool flag(const Json& req, const char* name);
Json as_sent(const Json& req, const char* name);
/// Throws ValueError-like std::invalid_argument with `error` for a value that is no integer.
long long integer(const Json& req, const char* name, long long dflt);
}  // namespace ipc_fields

struct AppBridgeOptions {
  std::optional<std::filesystem::path> project_dir;
  std::optional<std::filesystem::path> config_dir;
  std::shared_ptr<Fillers> fillers;
  std::shared_ptr<Snippets> snippets;
  std::vector<std::string> glossary_terms;
  std::map<std::string, LiveHook> apply;
  std::string version;
  std::function<bool()> autostart_status;
  /// Start a background retry and return at once with a result record (may be empty).
  std::function<Json()> retry_runtime;
  std::function<Json()> retry_asr;
  /// Opens a link in the default browser; true when it did.
  std::function<bool(const std::string& url)> open_url;
  /// Re-run cleanup or recognition of one history entry on a worker; answer at once.
  std::function<Json(const std::string& entry_id)> retry_cleanup;
  std::function<Json(const std::string& entry_id)> retry_transcript;
  /// The kept recordings' folder and the user's Downloads folder (defaults: the platform's).
  std::function<std::optional<std::filesystem::path>()> audio_dir;
  std::function<std::filesystem::path()> downloads_dir;

  /// The engine's glossary (shared with cleanup); none: the glossary requests say so.
  std::shared_ptr<Glossary> glossary;
  /// How many recent dictations the dashboard lists.
  int recent_limit = 6;
  /// The running engine's full diagnostic report; none: the bridge builds a plain one.
  std::function<std::string()> diagnostics_report;
  /// The microphones as rows {index, name, default}; none: an empty list.
  std::function<Json()> audio_devices;
  /// milestones.json in the data folder; none switches the dashboard's milestones off.
  std::optional<std::filesystem::path> milestones_path;
  /// Whether recognition is loaded and warmed; none counts as ready.
  std::function<bool()> asr_ready;
  /// Sends the human reference of the last dictation to the evaluation channel; answers at once.
  std::function<Json(const std::string& reference)> eval_correct;
  /// POST transport for feedback (URL, body, time-out in seconds) returning the response
  /// body; throws on failure. None: the built-in HTTP client.
  std::function<std::string(const std::string& url, const std::string& body, double timeout_s)> feedback_opener;

  // Seams for tests; the defaults are the system's.
  /// GET transport for the language-model manifest (URL, time-out in seconds); throws on failure.
  std::function<std::string(const std::string& url, double timeout_s)> manifest_fetch;
  /// Puts a text on the clipboard; true when it did.
  std::function<bool(const std::string& text)> clipboard;
  /// The per-user data folder, created (ensure_app_data_dir).
  std::function<std::filesystem::path()> data_dir;
  /// The folder of downloaded language models (llm_models_dir).
  std::function<std::filesystem::path()> llm_models_dir;
  /// Hardware detection for get:hardware (detect).
  std::function<HardwareInfo()> detect_hardware;
  /// Wall clock for feedback stamps and "today" (none: the system clock).
  std::shared_ptr<const Clock> clock;
};

/// "%H:%M" and "%Y-%m-%d" of an ISO 8601 time stamp as written; "" when it does not parse.
std::string _hhmm(const Json& ts);
std::string _ymd(const Json& ts);

class AppBridge {
 public:
  /// Registers every handler on `server`; starts nothing, writes nothing.
  AppBridge(IpcServer& server, std::shared_ptr<History> history, Config& cfg, AppBridgeOptions options = {});

  IpcServer& server() { return server_; }
  bool paused() const { return paused_; }

  Json settings();
  Json set_config(const std::string& section, const std::string& key, const Json& value);
  Json set_cleaning_mode(const std::string& mode);
  Json set_strict_local(bool value);
  Json set_paused(bool value);
  Json set_autostart(bool value);
  Json onboarding_done();
  Json set_audio_device(const std::string& name);
  Json mic_monitor(bool on);

  /// Engine status records: replaced whole (never merged) and pushed to every page.
  void set_update_status(const Json& status);
  void set_runtime_status(const Json& status);
  Json update_status_info() const;
  Json runtime_status_info() const;
  Json retry_runtime();
  Json retry_asr();
  Json theme_info() const;
  Json set_theme(const std::string& value);
  Json open_external(const std::string& url);

  Json history_list(const std::string& query, long long limit);
  Json clear_history();
  Json delete_history_entry(const std::string& entry_id);
  Json retry_cleanup(const std::string& entry_id);
  Json retry_transcript(const std::string& entry_id);
  Json download_history_audio(const std::string& entry_id);

  Json report_history_entry(const std::string& entry_id);

  // System and devices
  Json list_llm_models();
  Json hardware_info();
  Json diagnostics();
  Json save_diagnostics();
  Json audio_devices_info();

  // Dashboard
  Json overview();
  /// Entries whose `ts` is dated today (the local calendar date, as written in the stamp).
  int _today_count(const std::vector<Json>& entries) const;
  /// The last `recent_limit` entries, newest first, as {time, app, words, status}; no text.
  Json _recent(const std::vector<Json>& entries) const;
  /// The milestone to announce now ({key, title, detail}) or null; records what was reached.
  Json _check_milestone(long long streak, long long total);
  bool _asr_ready_now() const;
  Json eval_correct(const std::string& reference);

  // Feedback and the data wipe
  /// {ok, sent: true} or {ok, sent: false, saved, copied, error}; throws "отзыв пустой".
  Json send_feedback(const std::string& kind, const std::string& text, bool with_diag);
  /// Deletes the unsent feedback files of the config and data folders; the number deleted.
  int _wipe_feedback_files();
  Json wipe_data();

  // Glossary and contribution
  Json glossary_view() const;
  Json glossary_add(const std::string& variant, const std::string& canonical);
  Json glossary_remove(const std::string& variant);
  Json glossary_update(const std::string& variant, const std::string& new_variant, const std::string& new_canonical);
  Json glossary_add_set(const std::string& set_id);
  Json glossary_import(const std::string& text);
  Json glossary_export();
  Json glossary_learn(const std::string& variant, const std::string& canonical);
  Json glossary_suggest(const std::string& before, const std::string& after) const;
  Json glossary_approve(const std::string& variant);
  Json glossary_dismiss(const std::string& variant);
  Json glossary_clear_user();
  /// The user's own and learned term pairs {variant, canonical}, the only content ever contributed.
  Json _contrib_pairs() const;
  Json contribution_preview() const;
  Json contribute_flush();
  Json contribution_journal(long long limit = 200) const;
  const std::vector<std::string>& glossary_terms() const { return glossary_terms_; }

  // Transform presets (the store is not part of this build: the views say so)
  Json transforms_view() const;
  Json transform_add(const std::string& name, const std::string& prompt, const std::string& hotkey);
  Json transform_update(const std::string& tid, const std::string& name, const std::string& prompt,
                        const std::string& hotkey);
  Json transform_remove(const std::string& tid);

  // Studio (no job queue in this build: every request answers that the studio is unavailable)
  /// A positive whole number of speakers, or none (automatic).
  static std::optional<long long> _num_speakers(const Json& value);
  Json studio_transcribe(const std::string& path, const std::string& fmt, const Json& vad, const Json& diarize,
                         const Json& num_speakers);
  Json studio_transcribe_batch(const Json& paths, const std::string& fmt, const Json& vad, const Json& diarize,
                               const Json& num_speakers);
  Json studio_queue() const;
  Json studio_select(const Json& index);
  Json studio_status() const;
  Json studio_cancel();
  Json studio_export(const std::string& fmt, const std::string& out);
  Json studio_result() const;
  Json studio_edit(const Json& edits);
  Json studio_summarize();
  Json studio_summary() const;
  Json studio_export_summary(const std::string& fmt, const std::string& out);

  Json fillers_add(const std::string& word);
  Json fillers_remove(const std::string& word);
  Json snippets_view() const;
  Json snippet_add(const std::string& trigger, const std::string& text);
  Json snippet_remove(const std::string& trigger);
  /// Called by the transform worker after a run was inserted: keeps `name`, `before` and
  /// `after` of `info` and pushes "transform" with the name.
  void set_last_transform(const Json& info);
  Json last_transform_view() const;

 private:
  void register_all_();
  void persist_(const std::string& section, const std::string& key, const Json& value);
  std::optional<Json> live_(const std::string& name, const Json& value);
  void live_best_effort_(const std::string& name, const Json& value);
  Json autostart_();
  std::optional<std::filesystem::path> audio_dir_() const;
  /// Removes the kept recordings' folder; the failure's text when something stayed.
  std::optional<std::string> wipe_audio_dir_();
  /// Empties the history, then removes the recordings; either failure throws. The entries removed.
  int erase_history_();
  /// The data folder, created; none when it cannot be made.
  std::optional<std::filesystem::path> data_dir_() const;
  const Clock& clock_() const;
  std::string _report_text();
  /// (saved path or "", copied to the clipboard).
  std::pair<std::string, bool> _save_feedback_locally(const Json& payload);
  bool copy_to_clipboard_(const std::string& text) const;
  Glossary& _require_glossary() const;
  void _after_glossary_change();

  IpcServer& server_;
  std::shared_ptr<History> history_;
  Config& cfg_;
  AppBridgeOptions opt_;
  bool paused_ = false;
  std::vector<std::string> glossary_terms_;
  std::set<std::string> achieved_;  // milestone keys already announced
  bool milestones_seeded_ = false;
  mutable std::mutex status_mu_;  // held only to swap or copy the two records
  Json update_status_ = {{"available", false}, {"checked", false}, {"latest", ""}, {"url", ""}, {"notes", ""}};
  Json runtime_status_ = {{"state", "idle"}, {"pct", 0}, {"error", ""}};
  Json last_transform_ = {{"name", ""}, {"before", ""}, {"after", ""}};
};

}  // namespace core
