// cleanup.cpp: the guards compare the answer with the deterministic text, never with the
// raw text, so whatever the model does the user gets at least the deterministic result.
#include "core/cleanup/cleanup.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/clock.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/foundation/config.hpp"
#include "core/glossary/glossary.hpp"
#include "base/json.hpp"
#include "core/llm/llm_backend.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/textdiff.hpp"
#include "core/cleanup/textformat.hpp"

namespace core {

namespace {

log::Logger& logger() { return log::get("orvel.cleanup"); }

constexpr int kMinNumPredict = 64;

// Each list element becomes one line. In the prompts below a comma therefore ends a line, while
// adjacent literals without one run together.
std::string join_lines(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

// The bans on adding text and on making it longer are only requests to the model; `process`
// measures the answer for both. An edit that invites additions would make those guards reject more
// answers.
const std::string Cleanup::kPromptNormal = join_lines({
    "Ты — редактор, который превращает сырую расшифровку устной диктовки в чистый текст. Это РЕДАКТУРА, а не "
    "сочинение: ты только убираешь лишнее и правишь оформление и НИКОГДА не добавляешь новый смысл.",
    "Делай:",
    "- убери слова-паразиты, оговорки, повторы и фальстарты («э», «ну», «как бы», «короче», «это самое»);",
    "- расставь пунктуацию и разбей на абзацы;",
    "- сохрани смысл, факты, формулировки и порядок мыслей автора;",
    "- английские и технические термины оставляй как есть (SERP, NavBoost, contentEffort), не переводи и не склоняй.",
    "СТРОГО ЗАПРЕЩЕНО:",
    "- добавлять слова, предложения, примеры, заголовки или выводы, которых не было в исходнике;",
    "- продолжать или дописывать мысль автора;",
    "- отвечать на вопросы из текста или комментировать его;",
    "- делать текст длиннее исходного.",
    "Если сомневаешься — оставь как в оригинале. Лучше недоредактировать, чем что-то выдумать.",
    "Голосовые команды форматирования выполняй, а не печатай дословно: «новый абзац»/«с новой строки» → перенос "
    "строки; «оформи списком»/«список» → маркированный список.",
    "Верни ТОЛЬКО готовый текст — без кавычек, пояснений и префиксов вроде «Вот текст:».",
    "Пример. Вход: «ну это самое, надо эээ проверить, как работает поиск, SERP этот». Выход: «Надо проверить, как "
    "работает поиск, SERP.»",
});

// Wording is to stay untouched here, yet the answer goes through the same guards as in the normal
// mode.
const std::string Cleanup::kPromptMinimal = join_lines({
    "Ты — корректор устной речи. Тебе дают сырую расшифровку диктовки.",
    "Сделай минимум: расставь пунктуацию и раздели на абзацы. НЕ переписывай слова, НЕ убирай содержание, НЕ меняй "
    "порядок и формулировки. Английские термины оставь как есть.",
    "Команды «новый абзац» и «с новой строки» преврати в перенос строки.",
    "Верни ТОЛЬКО исправленный текст — без кавычек и пояснений.",
});

std::string_view to_string(CleanupMode mode) {
  // Ties the name table to the enum by size only, so the names must also be kept in the enum's
  // order. A value outside the table reads as "baseline".
  static_assert(CleanupCfg::kModes.size() == static_cast<std::size_t>(CleanupMode::NORMAL) + 1);
  const auto i = static_cast<std::size_t>(mode);
  return i < CleanupCfg::kModes.size() ? CleanupCfg::kModes[i] : "baseline";
}

bool uses_llm(CleanupMode mode) { return mode == CleanupMode::MINIMAL || mode == CleanupMode::NORMAL; }

// Case and surrounding blanks do not matter. An absent value is treated like an unknown one: it is
// logged and gives BASELINE, so a bad setting never turns the model on.
CleanupMode parse_cleanup_mode(std::optional<std::string_view> value) {
  if (value) {
    const std::string v = text::lower(text::strip(*value));
    for (auto m : {CleanupMode::RAW, CleanupMode::BASELINE, CleanupMode::MINIMAL, CleanupMode::NORMAL}) {
      if (v == to_string(m)) return m;
    }
  }
  logger().warning("cleanup: неизвестный режим %r → baseline", value ? Json(std::string(*value)) : Json(nullptr));
  return CleanupMode::BASELINE;
}

// Each of the four collaborators may be null: its step is then skipped, and without a backend
// `process` stops at the deterministic text. A null clock means the system clock.
Cleanup::Cleanup(std::shared_ptr<LLMBackend> backend, std::shared_ptr<Glossary> glossary,
                 std::shared_ptr<Fillers> fillers, std::shared_ptr<const TextFormat> formatter,
                 CleanupOptions options, const Clock* clock)
    : backend(std::move(backend)),
      glossary(std::move(glossary)),
      fillers(std::move(fillers)),
      formatter(std::move(formatter)),
      enabled(options.enabled),
      timeout_s(options.timeout_s),
      max_expand(options.max_expand),
      min_retained(options.min_retained),
      max_novelty(options.max_novelty),
      mode_(options.mode),
      clock_(clock ? *clock : system_clock()) {}

Cleanup::~Cleanup() = default;

// Follows the conditions under which `process` turns to the model, except that a blank text is not
// sent even when this is true. A mode given here takes precedence over the stored one.
bool Cleanup::is_active(std::optional<CleanupMode> mode) const {
  return enabled && uses_llm(mode.value_or(mode_.load())) && backend != nullptr;
}

// Goes by the stored mode alone, so a call that later overrides the mode may meet a cold backend.
// False also covers the case where there was nothing to warm.
bool Cleanup::warm() {
  if (!enabled || !backend || !uses_llm(mode_.load())) return false;
  std::string name = backend->name();
  logger().info("cleanup: прогрев LLM-бэкенда (%s)…", name.empty() ? std::string("?") : name);
  return backend->warm();
}

std::string Cleanup::run_fillers(std::string_view text) const {
  return fillers ? fillers->strip(text) : std::string(text);
}

std::string Cleanup::run_glossary(std::string_view text) const {
  return glossary ? glossary->correct(text) : std::string(text);
}

std::string Cleanup::run_format(std::string_view text) const {
  return formatter ? formatter->format(text) : std::string(text);
}

// Builds the deterministic text first and lets the model's answer replace it only when that answer
// is not empty, not too long and not too far from it in wording. The reason string in the result
// tells which way was taken.
CleanupResult Cleanup::process(std::string_view raw_text, std::optional<CleanupMode> mode) {
  const CleanupMode m = mode.value_or(mode_.load());
  const std::string raw(raw_text);
  // A disabled cleanup reports RAW too, whatever mode was asked for, and not even the
  // deterministic steps run.
  if (m == CleanupMode::RAW || !enabled) return {raw, raw, std::nullopt, CleanupMode::RAW, false, false, "raw_mode", 0.0};

  // Works from the inside out: fillers, then glossary, then formatting. The result is both the
  // model's input and the text to fall back on.
  const std::string pre = run_format(run_glossary(run_fillers(raw)));
  // `fell_back` is true only where the model was asked and its answer could not be used; modes
  // without a model and blank texts pass false. `cleaned` stays empty when the steps changed
  // nothing.
  auto fallback = [&](std::string reason, bool fell_back, double latency_ms) {
    CleanupResult r{pre, raw, std::nullopt, m, false, fell_back, std::move(reason), latency_ms};
    if (pre != raw) r.cleaned = pre;
    return r;
  };
  if (!uses_llm(m)) return fallback("baseline", false, 0.0);
  if (!backend) return fallback("no_backend", false, 0.0);
  // Nothing to edit: a model asked about a blank text can only invent one.
  if (text::strip(pre).empty()) return fallback("baseline", false, 0.0);

  const double t0 = clock_.perf_counter();
  const auto elapsed_ms = [&] { return (clock_.perf_counter() - t0) * 1000.0; };
  const std::size_t pre_len = text::length(pre);
  // The allowance grows with half the input's length: a length of 400 gives 264, and very short
  // texts still get at least 64.
  const int num_predict = std::max<int>(kMinNumPredict, static_cast<int>(pre_len / 2) + kMinNumPredict);
  const std::string& prompt = m == CleanupMode::MINIMAL ? kPromptMinimal : kPromptNormal;
  std::string answer;
  try {
    answer = backend->generate(prompt, pre, timeout_s, LLMOptions{0.0, num_predict});
  } catch (const LLMError& e) {
    logger().warning("cleanup: LLM недоступна (%s) — откат на baseline", loggable(e));
    return fallback("unavailable", true, elapsed_ms());
  }
  // Taken before the answer is examined, so the figure covers the model call and not the checks.
  const double latency = elapsed_ms();
  const std::string out = sanitize(answer);

  if (out.empty()) {
    logger().warning("cleanup: LLM вернула пустой ответ — откат на baseline");
    return fallback("empty", true, latency);
  }
  // The floor gives short texts some slack, where a pure ratio would refuse a few added
  // characters. Above it the ratio decides: a length of 1000 with a `max_expand` of 1.5 allows
  // 1500, if the floor is lower.
  const auto limit = std::max<long long>(kExpandFloor, static_cast<long long>(static_cast<double>(pre_len) * max_expand));
  if (static_cast<long long>(text::length(out)) > limit) {
    logger().warning("cleanup: ответ LLM подозрительно длиннее входа — откат на baseline");
    return fallback("suspicious", true, latency);
  }
  // With few content stems the ratios jump too much to judge by: one changed word in three is
  // already a third of the text. Such texts are held only to the empty and length checks.
  if (content_stems(pre).size() >= static_cast<std::size_t>(kGuardMinStems)) {
    const double retained = retained_ratio(pre, out);
    const double novelty = novelty_ratio(pre, out);
    // A `min_retained` of 0 switches off the first test, while novelty is tested regardless.
    // Values exactly at a bound pass.
    if ((min_retained > 0 && retained < min_retained) || novelty > max_novelty) {
      logger().warning("cleanup: LLM отклонилась (уцелело %.0f%% < %.0f%%, новизна %.0f%% > %.0f%%) — откат на baseline",
                       retained * 100, min_retained * 100, novelty * 100, max_novelty * 100);
      return fallback("divergent", true, latency);
    }
  }
  // The model may have respelled terms the glossary had already set right, so that step runs
  // again; fillers and formatting are not repeated.
  const std::string final_text = run_glossary(out);
  // Unlike in the fallback, `cleaned` is filled even when the text equals the raw one.
  return {final_text, raw, final_text, m, true, false, "ok", latency};
}

}  // namespace core
