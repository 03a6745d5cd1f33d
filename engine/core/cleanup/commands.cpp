// commands.cpp: commands are harder than cleanup and a small local model often falls
// short, so the cloud goes first; the local backend is the fallback.
#include "core/cleanup/commands.hpp"

#include "core/cleanup/cleanup.hpp"
#include "core/llm/messages.hpp"
#include "base/clock.hpp"
#include "core/llm/llm_backend.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace core {

namespace {
// Asks up to two language-model backends in turn to carry out a spoken instruction on a selection.
// run() refuses unusable input before any request, builds the messages once, and sends the same
// pair to the cloud and then, after an LLMError or an empty sanitised answer, to the local
// backend. Results past the checks go through one helper that stamps the latency; early refusals
// leave it at 0.
log::Logger& logger() { return log::get("orvel.commands"); }
}  // namespace

CommandEngine::CommandEngine(std::shared_ptr<LLMBackend> cloud, std::shared_ptr<LLMBackend> local,
                             CommandOptions options, StrictLocalFn strict_local, const Clock* clock)
    : cloud(std::move(cloud)),
      local(std::move(local)),
      options(options),
      strict_local_(std::move(strict_local)),
      clock_(clock ? *clock : system_clock()) {}

CommandEngine::~CommandEngine() = default;

std::shared_ptr<LLMBackend> CommandEngine::usable_cloud() const {
  if (!cloud) return nullptr;
  if (strict_local_ && strict_local_()) return nullptr;  // the live setting, read every run
  return cloud;
}

bool CommandEngine::is_active() const { return options.enabled && (usable_cloud() || local); }

CommandResult CommandEngine::run(std::optional<std::string_view> instruction, std::string_view selection,
                                 const OnBackend& on_backend) {
  CommandResult result;
  if (!instruction || text::strip(*instruction).empty()) {
    result.reason = "empty_instruction";
    return result;
  }
  // Taken once per run: a strict-local switch flipped later in the run does not change the backend
  // already chosen.
  const auto cloud_backend = usable_cloud();
  if (!options.enabled || (!cloud_backend && !local)) {
    result.reason = "no_backends";
    return result;
  }
  // The answer replaces the whole selection, so a cut selection would lose its tail: a longer
  // one is refused and the text stays as it was.
  if (options.max_selection_chars > 0) {
    // The cast sits behind the > 0 test, so a negative limit means no limit rather than a huge
    // unsigned one. With 8000, a selection of 8000 passes and 8001 is refused.
    const std::size_t len = text::length(selection);
    const auto limit = static_cast<std::size_t>(options.max_selection_chars);
    if (len > limit) {
      logger().warning("commands: выделение %d симв. длиннее предела %d — команда не выполнена", len, limit);
      result.reason = "too_long";
      return result;
    }
  }
  const auto [system, user] = build_messages(*instruction, selection);
  const double t0 = clock_.perf_counter();
  // t0 covers both attempts: a cloud failure after 20 s and a local answer in 3 s report about
  // 23000 ms.
  const auto finish = [&](CommandResult r) {
    r.latency_ms = (clock_.perf_counter() - t0) * 1000.0;
    return r;
  };

  if (cloud_backend) {
    const std::string name = cloud_backend->name();
    // Called outside the try, so an exception from the callback is not mistaken for a cloud
    // failure.
    if (on_backend) on_backend(name, true);
    try {
      std::string answer = sanitize(cloud_backend->generate(system, user, options.cloud_timeout_s));
      if (!answer.empty()) return finish({true, std::move(answer), name, true, false, "ok"});
      logger().warning("commands: облако вернуло пусто — пробую локальную LLM");
    } catch (const LLMError& e) {
      logger().warning("commands: облако недоступно (%s) — пробую локальную LLM", loggable(e));
    }
  }
  // A cloud success has already returned, so a non-null cloud here was asked in vain. Under strict
  // local it is null, and the local answer does not count as a fallback.
  const bool fell_back = cloud_backend != nullptr;
  if (!local) return finish({false, "", "", false, false, "error"});
  const std::string name = local->name();
  if (on_backend) on_backend(name, false);
  std::string answer;
  try {
    answer = sanitize(local->generate(system, user, options.local_timeout_s));
  } catch (const LLMError& e) {
    logger().warning("commands: локальная LLM тоже недоступна: %s", loggable(e));
    return finish({false, "", "", false, fell_back, "error"});
  }
  if (answer.empty()) return finish({false, "", "", false, fell_back, "empty_answer"});
  return finish({true, std::move(answer), name, false, fell_back, "ok"});
}

}  // namespace core
