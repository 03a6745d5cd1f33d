// cleanup.hpp: the cleanup chain that turns the recognised text of one dictation into the
// text that is inserted.
//
// Deterministic half (every mode but raw): filler removal, glossary correction, format
// layer; its output is the deterministic text. In modes minimal and normal one guarded
// language-model pass follows (empty, expansion and content-stem guards) and an accepted
// answer goes through the glossary again. The chain never fails because of the model:
// every model failure or bad answer falls back to the deterministic text. Failures of the
// filler remover, glossary or format layer are not caught (they reach the caller).
//
// Threading: no lock of its own; the caller serialises process() under the engine's
// inference lock. The mode may be replaced from any thread (set_mode); process() reads it
// once at entry.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictation/records.hpp"
#include "core/llm/messages.hpp"

namespace core {

class Clock;
class Fillers;
class Glossary;
class LLMBackend;
class TextFormat;

/// "raw", "baseline", "minimal", "normal".
std::string_view to_string(CleanupMode mode);
/// True for MINIMAL and NORMAL.
bool uses_llm(CleanupMode mode);
/// Trimmed, lower-cased value to a mode; anything else (or no text) logs
/// "cleanup: неизвестный режим %r → baseline" and gives BASELINE. Never throws.
CleanupMode parse_cleanup_mode(std::optional<std::string_view> value);

/// The chain's settings; not passed ones keep these defaults.
struct CleanupOptions {
  CleanupMode mode = CleanupMode::BASELINE;
  bool enabled = true;          // false: every call behaves as mode raw
  double timeout_s = 8.0;       // budget handed to the model call
  double max_expand = 1.5;      // allowed answer length relative to the deterministic text
  double min_retained = 0.5;    // minimum share of kept content stems; <= 0 switches it off
  double max_novelty = 0.4;     // maximum share of new content stems in the answer
};

class Cleanup {
 public:
  static constexpr int kExpandFloor = 40;     // an answer may always be this long
  static constexpr int kGuardMinStems = 3;    // the stem guard needs this many stems in pre
  static const std::string kPromptNormal;
  static const std::string kPromptMinimal;

  /// Stores its arguments; opens nothing. Null components mean "none". `clock` (for
  /// latencies; null = system clock) must outlive the object.
  Cleanup(std::shared_ptr<LLMBackend> backend, std::shared_ptr<Glossary> glossary = nullptr,
          std::shared_ptr<Fillers> fillers = nullptr, std::shared_ptr<const TextFormat> formatter = nullptr,
          CleanupOptions options = {}, const Clock* clock = nullptr);
  virtual ~Cleanup();

  /// Whether processing in `mode` (default: the current mode) uses the model.
  virtual bool is_active(std::optional<CleanupMode> mode = std::nullopt) const;
  /// Preloads the model when the current mode uses it; false otherwise.
  virtual bool warm();
  /// The chain over `raw`; `mode` overrides the current mode for this call.
  virtual CleanupResult process(std::string_view raw, std::optional<CleanupMode> mode = std::nullopt);

  CleanupMode mode() const { return mode_.load(); }
  void set_mode(CleanupMode mode) { mode_.store(mode); }

  const std::shared_ptr<LLMBackend> backend;
  const std::shared_ptr<Glossary> glossary;
  const std::shared_ptr<Fillers> fillers;
  const std::shared_ptr<const TextFormat> formatter;
  const bool enabled;
  const double timeout_s;
  const double max_expand;
  const double min_retained;
  const double max_novelty;

 private:
  std::string run_fillers(std::string_view text) const;
  std::string run_glossary(std::string_view text) const;
  std::string run_format(std::string_view text) const;

  std::atomic<CleanupMode> mode_;
  const Clock& clock_;
};

}  // namespace core
