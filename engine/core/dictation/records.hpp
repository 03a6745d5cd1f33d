// records.hpp: the records one dictation hands from component to component: the recorded
// audio, the window that receives the text, and the outcomes of recognition, cleanup and
// insertion. Plain values with no behaviour, so that the recorder, the recogniser, the
// cleanup chain, the inserter and the application object share one set of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

/// Mono 32-bit float samples in [-1, 1] (16 kHz wherever the recorder or a recogniser is
/// involved).
using Audio = std::vector<float>;

/// The window that should receive the text; hwnd 0: no window known. pid only on macOS.
struct TargetWindow {
  std::int64_t hwnd = 0;
  std::string title;
  std::int64_t pid = 0;
};

/// The outcome of one insertion. reason: "" on success, else "empty", "target_gone",
/// "focus_changed", "not_pasted" (the target never read the pasted text) or "backend_error".
struct InsertResult {
  bool ok = false;
  std::string reason;
  double latency_ms = 0.0;
  std::string window_title;
};

/// What a recogniser heard in one buffer.
struct TranscribeResult {
  std::string text;          // after the filters; never white space at either end
  double latency_ms = 0.0;   // as the backend measured it
  std::string language;      // used or detected; empty when the backend gives none
  double duration_s = 0.0;   // audio length as the backend reports it; 0.0 when it does not
};

/// The cleaning modes; their names and parsing belong to the cleanup chain (core/cleanup).
enum class CleanupMode { RAW, BASELINE, MINIMAL, NORMAL };

/// What the cleanup chain made of one recognised text.
struct CleanupResult {
  std::string text;                    // the text to insert
  std::string raw;                     // the input exactly as passed
  std::optional<std::string> cleaned;  // the processed text when it differs (see reason)
  CleanupMode mode = CleanupMode::RAW;
  bool llm_used = false;   // the model's answer was accepted
  bool fell_back = false;  // the model was asked but its answer not used
  std::string reason;      // "raw_mode" "baseline" "no_backend" "unavailable" "empty" "suspicious" "divergent" "ok" "snippet"
  double latency_ms = 0.0;  // time spent on the model call
};

}  // namespace core
