// run.cpp: start-up steps, the wait loop and shutdown of the application.
#include "main/run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stop_token>

#include "core/bridge/ipc.hpp"
#include "core/history/history.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "base/u8path.hpp"
#include "core/foundation/paths.hpp"
#include "core/foundation/version.hpp"
#include "platform/console.hpp"

namespace orvel {
namespace {

core::log::Logger& _log() {
  static core::log::Logger& l = core::log::get("orvel");
  return l;
}

void _hardware_check(RunState& state, const RunHooks& hooks) {
  try {
    state.hw = hooks.detect ? hooks.detect() : core::detect();
  } catch (const std::exception& e) {
    _log().debug("hardware-check пропущен: %s", e.what());
    state.hw.reset();
    return;
  }
  const std::string profile = core::classify_profile(*state.hw);
  const std::string adv = core::advice(*state.hw, profile);
  _log().info("Железо: %s", core::summary(*state.hw));
  _log().info("Профиль: %s — %s", profile, adv);
  if (profile == "cpu-only") _log().warning("hardware-check: %s", adv);
}

void _resolve_asr_backend(Orvel& app, const RunState& state) {
  const Components& c = app.components();
  if (!c.resolve_asr_backend) return;
  const bool cpu_only = app.cfg().asr.device == "cpu" || (state.hw && !state.hw->has_nvidia());
  const std::string before = c.asr_backend ? c.asr_backend() : std::string();
  const std::string after = c.resolve_asr_backend(cpu_only);
  if (after != before)
    _log().info("asr: движок выбран по железу: %s → %s (cpu_only=%s)", before, after, cpu_only);
}

std::string _ready_line(Orvel& app) {
  const core::Config& cfg = app.cfg();
  const Components& c = app.components();
  // The chain's own mode: the configured text as the chain read it (trimmed, lower case,
  // an unknown one as baseline), or as a page has switched it since.
  std::string mode = "raw";
  if (cfg.cleanup.enabled) {
    mode = c.cleanup ? std::string(core::to_string(c.cleanup->mode())) : std::string();
    if (mode.empty()) mode = cfg.cleanup.mode;
  }
  std::string commands = "выкл";
  if (c.commands && c.commands->is_active())
    commands = cfg.command.modifier + "+" + cfg.hotkeys.push_to_talk + " (" +
               (cfg.cloud.strict_local ? "strict-local" : "облако+fallback") + ")";
  const std::string history = c.history ? core::path_utf8(c.history->path()) : std::string();
  return core::pyfmt(
      "Готово. Hold [%s] — диктовать, [%s] — отмена. Режим чистки: %s. Команды: %s. Ctrl+C — выход. История: %s",
      cfg.hotkeys.push_to_talk, cfg.hotkeys.cancel, mode, commands, history);
}

/// While the start-up steps run, turns a stop request (an interrupt or the shutdown event)
/// into the engine's network cancel flag, so a download in flight ends at once instead of
/// holding the stop for its whole time-out.
class StopDuringStartUp {
 public:
  StopDuringStartUp(std::function<bool()> stop_requested, std::atomic<bool>& cancel)
      : thread_("orvel-startup-stop", [this, stop_requested = std::move(stop_requested), &cancel](std::stop_token st) {
          std::unique_lock g(mu_);
          while (!st.stop_requested()) {
            if (stop_requested()) {
              cancel.store(true);
              return;
            }
            cv_.wait_for(g, st, kPollInterval, [] { return false; });
          }
        }) {}

 private:
  static constexpr std::chrono::milliseconds kPollInterval{50};  // the signal handler only sets a flag
  std::mutex mu_;
  std::condition_variable_any cv_;
  core::NamedThread thread_;
};

}  // namespace

const char* const AHA_SCRIPT =
    "Подсказка для первой диктовки: продиктуйте фразу с терминами, например — «Нужно проверить SERP, "
    "NavBoost и contentEffort для статьи про OLED-телевизоры.» Термины придут целыми, без переделки.";

void ShutdownEvent::set() {
  {
    std::lock_guard g(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool ShutdownEvent::is_set() const {
  std::lock_guard g(mu_);
  return set_;
}

bool ShutdownEvent::wait_for(double seconds) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return set_; });
}

std::optional<std::string> aha_hint_if_empty(const std::string& history_path) {
  try {
    if (history_path.empty()) return std::nullopt;
    const std::filesystem::path path = core::path_from_utf8(history_path);
    // A history that is there but cannot be read as a file is not known to be empty: its
    // read finds no entries all the same.
    std::error_code ec;
    if (std::filesystem::exists(path, ec) &&
        (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary)))
      return std::nullopt;
    core::History history{path};
    if (!history.tail(1).empty()) return std::nullopt;
    return std::string(AHA_SCRIPT);
  } catch (...) {
    // An unreadable history gives no hint; the history reports its own read failures.
    return std::nullopt;
  }
}

void install_interrupt_handler() { platform::install_interrupt_handler(); }

bool console_interrupted() { return platform::interrupted(); }

void run_app(Orvel& app, RunState& state, const RunHooks& hooks) {
  const core::Config& cfg = app.cfg();
  const Components& c = app.components();
  auto interrupted = hooks.interrupted ? hooks.interrupted : std::function<bool()>(console_interrupted);

  // A stop during the start-up ends it at the next step: the downloads in flight end at once
  // (the cancel flag) and the steps after them are not begun.
  auto stop_requested = [&] { return state.shutdown.is_set() || interrupted(); };
  bool asr_ready = false;
  {
    StopDuringStartUp watch(stop_requested, *c.net_cancel);
    auto step = [&](auto&& body) {
      if (stop_requested()) return false;
      body();
      return true;
    };
    const bool started =
        step([&] {
          _log().info("Quillory %s — прогрев модели %s…", core::kVersion, cfg.asr.model);
          _hardware_check(state, hooks);
          app.services().set_hw(state.hw);  // the diagnostic report shows what the start-up detected
          _resolve_asr_backend(app, state);
          // The windows connect before provisioning publishes its status. A server that does
          // not come up has said why; the overlay then stays still and no page is answered.
          if (c.serve_pages && c.page_server) (void)c.page_server->start();
          c.overlay->start();
          // The audio library's start-up (its device tables) is not left to the first key press,
          // where there is one: Linux has no hotkeys, and its start stays as quick as it was.
          if (c.recorder && (core::is_windows() || core::is_macos())) c.recorder->warm();
        }) &&
        step([&] { app.provisioning().ensure_cuda_runtime(); }) &&
        step([&] { app.provisioning().fallback_to_cpu_if_no_cuda(); }) &&  // before the models: the CPU backend's
        step([&] { app.provisioning().ensure_llm_model(); }) &&
        // No tray in this build: that step has nothing to do.
        step([&] { asr_ready = app.recognition().init_asr(); }) &&
        step([&] {
          if (cfg.llm.warm_on_start && c.cleanup && c.cleanup->is_active()) c.cleanup->warm();
        }) &&
        step([&] { app.services().start_services(); }) && !stop_requested();
    if (!started) {
      shutdown_app(app, state);
      return;
    }
  }
  app.start_hotkeys();
  _log().info("%s", _ready_line(app));
  // A start-up whose recognition failed must not read as a ready one on the pill.
  if (asr_ready)
    c.overlay->done();
  else
    c.overlay->error(kAsrLabel);
  if (auto hint = aha_hint_if_empty(c.history ? core::path_utf8(c.history->path()) : std::string())) _log().info("%s", *hint);

  try {
    while (!state.shutdown.is_set() && !interrupted()) state.shutdown.wait_for(0.5);
  } catch (...) {
    shutdown_app(app, state);
    throw;
  }
  shutdown_app(app, state);
}

void shutdown_app(Orvel& app, RunState& state) {
  state.shutdown.set();
  app.shutdown();
}

}  // namespace orvel
