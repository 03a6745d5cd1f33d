// commands.hpp: the Command Mode engine: rewrites the selected text (or writes new text)
// from a spoken instruction through a language model, the cloud backend first and the
// local backend when the cloud is absent, fails or answers with nothing.
//
// Strict local operation is checked at every run through an injected reader of the live
// setting: while it is on, the cloud backend is never asked, so the selection never leaves
// the machine. run() never throws for backend failures (the result says what happened);
// an exception from the on_backend callback reaches the caller. No lock, no state: run()
// may be called from the Command Mode worker while a dictation cleans on the same backend
// (the backends protect themselves).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/llm/messages.hpp"

namespace core {

class Clock;
class LLMBackend;

struct CommandResult {
  bool ok = false;
  std::string text;     // the sanitised answer; empty unless ok
  std::string backend;  // name of the backend that produced text; empty unless ok
  bool used_cloud = false;
  bool fell_back = false;  // reached through the local backend while a cloud backend exists
  std::string reason;      // "ok" "empty_instruction" "no_backends" "too_long" "empty_answer" "error"
  double latency_ms = 0.0;
};

/// Told the backend's name and whether it is the cloud, before each request.
using OnBackend = std::function<void(const std::string& name, bool is_cloud)>;
/// Reads the live strict-local setting.
using StrictLocalFn = std::function<bool()>;

struct CommandOptions {
  bool enabled = true;
  double cloud_timeout_s = 20.0;
  double local_timeout_s = 30.0;
  int max_selection_chars = 8000;  // a longer selection is refused ("too_long"), not cut; 0: no limit
};

class CommandEngine {
 public:
  /// Stores its arguments; opens nothing. `clock` (null = system clock) must outlive it.
  CommandEngine(std::shared_ptr<LLMBackend> cloud, std::shared_ptr<LLMBackend> local, CommandOptions options = {},
                StrictLocalFn strict_local = nullptr, const Clock* clock = nullptr);
  virtual ~CommandEngine();

  /// Enabled and at least one usable backend (the cloud does not count under strict local).
  virtual bool is_active() const;
  virtual CommandResult run(std::optional<std::string_view> instruction, std::string_view selection = {},
                            const OnBackend& on_backend = nullptr);

  const std::shared_ptr<LLMBackend> cloud;
  const std::shared_ptr<LLMBackend> local;
  const CommandOptions options;

 private:
  std::shared_ptr<LLMBackend> usable_cloud() const;

  StrictLocalFn strict_local_;
  const Clock& clock_;
};

}  // namespace core
