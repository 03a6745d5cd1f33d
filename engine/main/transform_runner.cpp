// transform_runner.cpp: transform presets on their hotkeys. The selected text of the window
// that had the focus goes through the preset's prompt and the answer replaces it; no history
// entry, no state machine (a transform is refused while a dictation runs).
#include "base/log.hpp"
#include "base/text.hpp"
#include "main/orvel.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kPillNoSelection = "Нет выделения";
constexpr const char* kPillTransformFailed = "Трансформ не удался";
constexpr const char* kPillTransformNotInserted = "Не вставилось";
constexpr const char* kPillTransformError = "Ошибка трансформа";

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

}  // namespace

void Orvel::on_transform(const std::string& tid) {
  if (paused_.load()) return;
  if (!c_.transform_engine->is_active()) {
    _log().info("transform: движок неактивен (transforms.enabled=false / нет LLM)");
    return;
  }
  if (sm_.is_active()) {
    _log().info("transform: идёт диктовка — пропускаю");
    return;
  }
  std::optional<core::Transform> preset = c_.transforms->get(tid);
  if (!preset) {
    _log().warning("transform: пресет %s не найден", core::text::repr(tid));
    return;
  }
  core::TargetWindow target;
  try {
    target = c_.inserter->capture_target();
  } catch (const std::exception& e) {
    _log().warning("inserter: %s", e.what());
  }
  c_.overlay->processing();
  spawn("orvel-transform", [this, p = *preset, target] { run_transform(p, target); });
}

void Orvel::run_transform(const core::Transform& preset, const core::TargetWindow& target) {
  try {
    std::string selection;
    {
      std::lock_guard clip(clipboard_lock_);
      selection = c_.inserter->capture_selection();
    }
    if (core::text::strip(selection).empty()) {
      _log().info("transform «%s»: нет выделения", preset.name);
      c_.feedback->error();
      c_.overlay->error(kPillNoSelection);
      return;
    }
    core::TransformResult r = c_.transform_engine->run(
        preset.prompt, selection, [this](const std::string& name, bool is_cloud) { show_command_backend(name, is_cloud); });
    if (!r.ok || r.after.empty()) {
      _log().warning("transform «%s» не выполнен (%s)", preset.name, r.reason);
      c_.feedback->error();
      c_.overlay->error(kPillTransformFailed);
      return;
    }
    core::InsertResult ins;
    {
      std::lock_guard clip(clipboard_lock_);
      ins = c_.inserter->insert(r.after, target, false);
    }
    if (cfg_.logging.latency) {
      _log().info("transform «%s»: LLM %.0f мс (%s%s), insert %.0f мс, %d→%d симв.", preset.name, r.latency_ms,
                  r.backend, r.used_cloud ? ", облако" : "", ins.latency_ms, _chars(selection), _chars(r.after));
    }
    if (ins.ok) {
      if (c_.app_bridge) c_.app_bridge->set_last_transform(preset.name, selection, r.after);
      c_.feedback->done();
      c_.overlay->done();
    } else {
      _log().warning("transform «%s»: не вставлено (%s)", preset.name, ins.reason);
      c_.feedback->error();
      c_.overlay->error(kPillTransformNotInserted);
    }
  } catch (const std::exception& e) {
    _log().exception("transform «%s»: непредвиденная ошибка: %s", preset.name, e.what());
    c_.feedback->error();
    c_.overlay->error(kPillTransformError);
  }
}

}  // namespace orvel
