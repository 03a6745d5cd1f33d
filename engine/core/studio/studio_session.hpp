// studio_session.hpp: the batch's finished transcripts and the one the page works on.
// StudioSession keeps every transcript the queue finished in this batch and one active
// result, which the page reads, edits (segment texts and speakers, speaker merges and names)
// and exports; it also holds the rule for export paths the page chooses.
// Threading: the session locks the mutex that the studio's parts share (given at
// construction); members named `_locked` expect it held. Writing an export holds no lock.
// Failures: operations answer {ok, error} outcomes with a Russian `error`; apply_edits throws
// ValueError for malformed edits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/studio/studio.hpp"

namespace core::studio {

/// The error text for an export path the page chose, or none when it may be written.
using OutPathCheck = std::function<std::optional<std::string>(const std::string& out, const std::string& source)>;

inline constexpr const char* kOutPathRefused =
    "нельзя сохранить сюда: нужен полный путь внутри домашней папки (не в папках программ), "
    "не сам исходный файл, с расширением .srt, .vtt, .txt, .docx, .pdf или .md";

/// The rule for page-chosen paths: absolute, not itself a link, and the folder it lands in,
/// with every link and ".." resolved as the system resolves them, inside `home` but outside
/// each of `app_dirs` (both resolved too); not the source itself, ending in an output suffix.
/// `ignore_case`: path elements compare without letter case (Windows).
std::optional<std::string> check_out_path(const std::string& out, const std::string& source,
                                          const std::filesystem::path& home,
                                          const std::vector<std::filesystem::path>& app_dirs,
                                          bool ignore_case = false);
/// The rule over this user's home folder and application-data folders.
OutPathCheck default_out_check();

class StudioSession {
 public:
  using Transcript = std::shared_ptr<StudioTranscript>;

  /// `default_format` is already lower-case; `check_out` none: every path is written.
  StudioSession(std::shared_ptr<const StudioEngine> engine, std::mutex& mu, std::string default_format,
                OutPathCheck check_out);
  StudioSession(const StudioSession&) = delete;
  StudioSession& operator=(const StudioSession&) = delete;

  /// Called with the lock held whenever the active result changes (to another or to none).
  void on_active_changed(std::function<void()> fn) { on_active_changed_ = std::move(fn); }

  Json select_result(const Json& index);
  Json result_full() const;
  Json apply_edits(const Json& edits);
  Json export_result(const std::string& fmt = "", const std::string& out_path = "");

  Transcript active_locked() const { return result_; }
  const StudioEngine& engine() const { return *engine_; }
  long long active_index_locked() const { return active_idx_; }
  /// Appends a finished transcript and makes it the active one; its index.
  long long add_locked(Transcript t);
  /// Forgets every result: a new batch starts.
  void clear_locked();

 private:
  std::shared_ptr<const StudioEngine> engine_;
  std::mutex& mu_;
  std::string default_format_;
  OutPathCheck check_out_;
  std::function<void()> on_active_changed_;

  std::vector<Transcript> results_;
  long long active_idx_ = -1;
  Transcript result_;
};

}  // namespace core::studio
