// commands.cpp: commands are harder than cleanup and a small local model often falls
// short, so the cloud goes first; the local backend is the fallback.
#include "core/cleanup/commands.hpp"

#include "core/cleanup/cleanup.hpp"
#include "base/clock.hpp"
#include "core/llm/llm_backend.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace core {

namespace {
log::Logger& logger() { return log::get("orvel.commands"); }
}  // namespace

const std::string kSystemWithSelection =
    "Ты — текстовый процессор. Тебе дают ТЕКСТ и голосовую КОМАНДУ, что с ним сделать (переформулировать, перевести, "
    "оформить списком/таблицей, сменить тон, сократить, исправить ошибки и т.п.).\n"
    "Правила:\n"
    "- выполни команду над текстом и верни ТОЛЬКО итоговый текст;\n"
    "- сохраняй смысл и факты, ничего не выдумывай;\n"
    "- английские и технические термины (SERP, NavBoost и т.п.) не переводи, если команда не просит перевода всего "
    "текста;\n"
    "- без пояснений, без кавычек, без префиксов вроде «Вот результат:».\n"
    "Команда распознана из речи и может содержать огрехи распознавания — интерпретируй её по смыслу.";

const std::string kSystemNoSelection =
    "Ты — текстовый ассистент. Тебе дают голосовую КОМАНДУ-просьбу написать текст (например: «напиши вежливый отказ», "
    "«составь список вопросов к созвону»).\n"
    "Правила:\n"
    "- верни ТОЛЬКО сам текст, без пояснений, кавычек и префиксов;\n"
    "- пиши по-русски, если команда не просит другой язык;\n"
    "- будь краток и конкретен, ничего не выдумывай сверх просьбы.\n"
    "Команда распознана из речи и может содержать огрехи распознавания — интерпретируй её по смыслу.";

std::pair<std::string, std::string> build_messages(std::string_view instruction, std::string_view selection) {
  const std::string command = "КОМАНДА: " + text::strip(instruction);
  if (!text::strip(selection).empty()) {
    return {kSystemWithSelection, command + "\n\nТЕКСТ:\n" + std::string(selection)};
  }
  return {kSystemNoSelection, command};
}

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
  const auto cloud_backend = usable_cloud();
  if (!options.enabled || (!cloud_backend && !local)) {
    result.reason = "no_backends";
    return result;
  }
  std::string sel(selection);
  if (options.max_selection_chars > 0) {
    const std::size_t len = text::length(sel);
    const auto limit = static_cast<std::size_t>(options.max_selection_chars);
    if (len > limit) {
      logger().warning("commands: выделение %d симв. обрезано до %d", len, limit);
      sel = text::cut(sel, limit);
    }
  }
  const auto [system, user] = build_messages(*instruction, sel);
  const double t0 = clock_.perf_counter();
  const auto finish = [&](CommandResult r) {
    r.latency_ms = (clock_.perf_counter() - t0) * 1000.0;
    return r;
  };

  if (cloud_backend) {
    const std::string name = cloud_backend->name();
    if (on_backend) on_backend(name, true);
    try {
      std::string answer = sanitize(cloud_backend->generate(system, user, options.cloud_timeout_s));
      if (!answer.empty()) return finish({true, std::move(answer), name, true, false, "ok"});
      logger().warning("commands: облако вернуло пусто — пробую локальную LLM");
    } catch (const LLMError& e) {
      logger().warning("commands: облако недоступно (%s) — пробую локальную LLM", e.what());
    }
  }
  const bool fell_back = cloud_backend != nullptr;
  if (!local) return finish({false, "", "", false, false, "error"});
  const std::string name = local->name();
  if (on_backend) on_backend(name, false);
  std::string answer;
  try {
    answer = sanitize(local->generate(system, user, options.local_timeout_s));
  } catch (const LLMError& e) {
    logger().warning("commands: локальная LLM тоже недоступна: %s", e.what());
    return finish({false, "", "", false, fell_back, "error"});
  }
  if (answer.empty()) return finish({false, "", "", false, fell_back, "empty_answer"});
  return finish({true, std::move(answer), name, false, fell_back, "ok"});
}

}  // namespace core
