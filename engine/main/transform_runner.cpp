// transform_runner.cpp: transform presets over the selection.
#include "main/transform_runner.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace orvel {
namespace {

// Handles a transform in two stages. start does the quick checks and notes the target window on
// the caller's thread, then queues a task; run copies the selection, sends it to the engine and
// inserts the answer. Once start has put up the processing overlay, each return from run replaces
// it with done or an error pill.
core::log::Logger& _log() { return core::log::get("orvel"); }

constexpr const char* kPillNoSelection = "Нет выделения";
constexpr const char* kPillTransformFailed = "Трансформ не удался";
constexpr const char* kPillTransformNotInserted = "Не вставилось";
constexpr const char* kPillTransformError = "Ошибка трансформа";

long long _chars(const std::string& s) { return static_cast<long long>(core::text::length(s)); }

}  // namespace

TransformRunner::TransformRunner(Deps deps) : deps_(std::move(deps)) {
  // deps is already moved from here, so the body reads deps_. The bindings are read once; without
  // presets the list stays empty.
  if (deps_.cfg.transforms.enabled && deps_.transforms) hotkeys_ = deps_.transforms->hotkey_bindings();
}

void TransformRunner::start(const std::string& tid) {
  if (!deps_.transform_engine->is_active()) {
    _log().info("transform: движок неактивен (transforms.enabled=false / нет LLM)");
    return;
  }
  if (deps_.sm.is_active()) {
    _log().info("transform: идёт диктовка — пропускаю");
    return;
  }
  std::optional<core::Transform> preset = deps_.transforms->get(tid);
  if (!preset) {
    _log().warning("transform: пресет %s не найден", core::text::repr(tid));
    return;
  }
  // Captured before the overlay shows and the model runs, so a later focus change does not alter
  // the target. If the capture throws, the run goes on with a default target.
  core::TargetWindow target;
  try {
    target = deps_.inserter->capture_target();
  } catch (const std::exception& e) {
    _log().warning("inserter: %s", e.what());
  }
  deps_.overlay->processing();
  // The preset and target are copied because start returns first; this is a raw pointer, so the
  // runner must outlive the task.
  deps_.tasks->spawn("orvel-transform", [this, p = *preset, target] { run(p, target); });
}

void TransformRunner::run(const core::Transform& preset, const core::TargetWindow& target) {
  try {
    std::string selection;
    {
      // Held for the copy only and taken again for the insertion, so clipboard users do not wait
      // for the model.
      std::lock_guard clip(deps_.clipboard_lock);
      selection = deps_.inserter->capture_selection();
    }
    // Stripping serves this test alone: the engine gets the selection with its outer whitespace.
    if (core::text::strip(selection).empty()) {
      _log().info("transform «%s»: нет выделения", preset.name);
      deps_.feedback->error();
      deps_.overlay->error(kPillNoSelection);
      return;
    }
    core::TransformResult r = deps_.transform_engine->run(
        preset.prompt, selection, [this](const std::string& name, bool is_cloud) { deps_.show_backend(name, is_cloud); });
    // An empty answer counts as a failure even when ok is set; inserting it could wipe the
    // selection.
    if (!r.ok || r.after.empty()) {
      _log().warning("transform «%s» не выполнен (%s)", preset.name, r.reason);
      deps_.feedback->error();
      deps_.overlay->error(kPillTransformFailed);
      return;
    }
    core::InsertResult ins;
    {
      std::lock_guard clip(deps_.clipboard_lock);
      ins = deps_.inserter->insert(r.after, target, core::AfterInsert::Stay);
    }
    if (deps_.cfg.logging.latency) {
      _log().info("transform «%s»: LLM %.0f мс (%s%s), insert %.0f мс, %d→%d симв.", preset.name, r.latency_ms,
                  r.backend, r.used_cloud ? ", облако" : "", ins.latency_ms, _chars(selection), _chars(r.after));
    }
    if (ins.ok) {
      // Recorded only after a successful insertion.
      deps_.bridge.set_last_transform(preset.name, selection, r.after);
      deps_.feedback->done();
      deps_.overlay->done();
    } else {
      _log().warning("transform «%s»: не вставлено (%s)", preset.name, ins.reason);
      deps_.feedback->error();
      deps_.overlay->error(kPillTransformNotInserted);
    }
  } catch (const std::exception& e) {
    _log().exception("transform «%s»: непредвиденная ошибка: %s", preset.name, e.what());
    deps_.feedback->error();
    deps_.overlay->error(kPillTransformError);
  }
}

}  // namespace orvel
