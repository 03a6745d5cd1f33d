// wiring.cpp: the real components for a configuration, built in their fixed order.
#include "main/wiring.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/u8path.hpp"

#include "core/asr/asr.hpp"
#include "core/asr/asr_cuda.hpp"
#include "core/audio/audio_store.hpp"
#include "core/system/autostart.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/cleanup/commands.hpp"
#include "core/audio/cues.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/input/hotkeys.hpp"
#include "core/input/inserter.hpp"
#include "core/bridge/handlers/glossary.hpp"
#include "core/bridge/bridge_options.hpp"
#include "core/bridge/ipc_app.hpp"
#include "core/bridge/ipc_overlay.hpp"
#include "core/llm/llama_cpp_backend.hpp"
#include "core/llm/llm_backend.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "core/audio/recorder.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/cleanup/textformat.hpp"
#include "core/llm/transforms.hpp"
#include "core/foundation/version.hpp"
#include "platform/shell.hpp"
#include "ui/overlay.hpp"
#include "main/provisioning.hpp"
#include "main/studio_service.hpp"

namespace orvel {

namespace {

/// Kept recordings as WAV files (core/audio/audio_store).
class FileAudioStore : public AudioStore {
 public:
  std::optional<std::string> save_wav(const std::filesystem::path& dir, const std::string& id, const core::Audio& audio,
                                      int samplerate) override {
    return core::audio_store::save_wav(dir, id, audio, samplerate);
  }
  std::optional<std::pair<core::Audio, int>> load_wav(const std::filesystem::path& dir, const std::string& id) override {
    return core::audio_store::load_wav(dir, id);
  }
};

/// The level meter's pushes: a device's blocks can come hundreds of times a second (or, from a
/// source without a clock, as fast as it is read), more than a bar can show and more than a
/// busy page reads before its queue bound closes it. At most one push per interval, carrying
/// the loudest block since the last one.
class LevelPacer {
 public:
  static constexpr std::chrono::milliseconds kInterval{25};

  explicit LevelPacer(std::function<void(double)> send) : send_(std::move(send)) {}

  void operator()(double rms) {
    peak_ = std::max(peak_, rms);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    send_(peak_);
    peak_ = 0.0;
  }

 private:
  std::function<void(double)> send_;
  std::chrono::steady_clock::time_point last_{};
  double peak_ = 0.0;
};

/// The global hotkeys of the engine: a system without global hooks serves the windows
/// without them.
class EngineHotkeys final : public core::Hotkeys {
 public:
  explicit EngineHotkeys(core::HotkeysSetup setup) : core::Hotkeys(setup), keyboard_(setup.services.keyboard) {}

  /// The pages ask before the start, which follows the model's load: on Linux the keyboard
  /// loader answers at once and installs nothing, so it is asked then too.
  bool unavailable() const override {
    if (core::Hotkeys::unavailable()) return true;
    if (!core::is_linux() || running()) return false;
    try {
      return !platform::load(keyboard_, "хуки клавиатуры");
    } catch (const std::exception&) {
      return true;
    }
  }

  void start() override {
    try {
      core::Hotkeys::start();
    } catch (const core::HotkeysError& e) {
      // Linux has no global hooks at all: the engine serves the windows without hotkeys.
      // Where hooks exist a missing facility is a broken install and ends the run.
      if (!core::is_linux()) throw;
      core::log::get("orvel.hotkeys")
          .error("hotkeys: глобальные горячие клавиши недоступны на этой системе — работаю без них: %s", e.what());
    }
  }

 private:
  std::function<std::shared_ptr<platform::Keyboard>()> keyboard_;
};

/// The window bridge as the application calls it. Keeps the server the bridge registered on
/// alive as long as the bridge.
class PageBridgeAdapter : public PageBridgePort {
 public:
  PageBridgeAdapter(std::shared_ptr<core::IpcServer> server, std::unique_ptr<core::AppBridge> bridge)
      : server_(std::move(server)), bridge_(std::move(bridge)) {}
  void set_last_transform(const std::string& name, const std::string& before, const std::string& after) override {
    bridge_->set_last_transform(Json{{"name", name}, {"before", before}, {"after", after}});
  }
  void broadcast(const Json& message) override { server_->broadcast(message); }
  void set_runtime_status(const Json& record) override { bridge_->set_runtime_status(record); }
  void set_update_status(const Json& status) override { bridge_->set_update_status(status); }
  Json contrib_pairs() override { return bridge_->glossary().contrib_pairs(); }

 private:
  std::shared_ptr<core::IpcServer> server_;
  std::unique_ptr<core::AppBridge> bridge_;
};

Json _audio_devices() {
  Json list = Json::array();
  for (const core::InputDevice& d : core::Recorder::list_input_devices()) list.push_back(core::to_json(d));
  return list;
}

}  // namespace

bool open_url(const std::string& url) { return platform::open_link(url); }

std::shared_ptr<core::Inserter> make_inserter(const core::InsertCfg& cfg, platform::Services services) {
  return std::make_shared<core::Inserter>(cfg, std::move(services));
}

HotkeysFactory make_hotkeys_factory(const core::HotkeysCfg& cfg, platform::Services services) {
  return [cfg, services = std::move(services)](HotkeyCallbacks cb, const std::string& command_modifier,
                                                const std::vector<std::pair<std::string, std::string>>& transforms) {
    return std::make_unique<EngineHotkeys>(core::HotkeysSetup{.cfg = cfg,
                                                              .on_ptt_down = std::move(cb.on_ptt_down),
                                                              .on_ptt_up = std::move(cb.on_ptt_up),
                                                              .on_cancel = std::move(cb.on_cancel),
                                                              .on_paste_last = std::move(cb.on_paste_last),
                                                              .on_paste_raw = std::move(cb.on_paste_raw),
                                                              .on_cmd_down = std::move(cb.on_cmd_down),
                                                              .on_cmd_up = std::move(cb.on_cmd_up),
                                                              .command_modifier = command_modifier,
                                                              .on_transform = std::move(cb.on_transform),
                                                              .transform_hotkeys = transforms,
                                                              .services = services});
  };
}

OverlayKind overlay_kind(const core::OverlayCfg& cfg) {
  if (!cfg.enabled || cfg.backend == "none") return OverlayKind::None;
  if (cfg.backend == "ipc") return OverlayKind::Ipc;
  return OverlayKind::Legacy;
}

std::shared_ptr<core::IpcServer> make_page_server(const core::OverlayCfg& cfg) {
  return std::make_shared<core::IpcServer>(
      "127.0.0.1", cfg.ipc_port, cfg.ipc_token.empty() ? std::nullopt : std::optional<std::string>(cfg.ipc_token));
}

std::shared_ptr<core::StatusOverlay> make_overlay(const core::OverlayCfg& cfg,
                                                  std::shared_ptr<core::IpcServer> server) {
  switch (overlay_kind(cfg)) {
    case OverlayKind::None: return std::make_shared<ui::NullOverlay>();
    case OverlayKind::Ipc: return std::make_shared<core::IpcOverlay>(std::move(server), cfg.hide_labels ? "A2" : "A");
    case OverlayKind::Legacy: break;
  }
  return std::make_shared<ui::Overlay>(cfg.enabled, cfg.corner);
}

Components make_components(std::shared_ptr<core::LiveConfig> live, const std::filesystem::path& config_dir) {
  const std::shared_ptr<const core::Config> start = live->get();
  const core::Config& cfg = *start;
  Components c;
  auto in_data = [&](const std::filesystem::path& name) { return config_dir / name; };

  c.recorder = std::make_shared<core::Recorder>(cfg.audio.samplerate, cfg.audio.channels,
                                                core::coerce_device(std::string_view(cfg.audio.device)));
  c.asr = std::make_shared<core::ASR>(cfg.asr);
  c.inserter = make_inserter(cfg.insert);
  c.feedback = std::make_shared<core::Cues>(cfg.feedback.sounds);
  auto history = std::make_shared<core::History>(
      cfg.storage.history_path.empty() ? std::filesystem::path() : core::path_from_utf8(cfg.storage.history_path));
  c.history = history;

  auto glossary = core::Glossary::from_config(
      cfg.glossary.path.empty() ? std::nullopt : std::optional<std::filesystem::path>(cfg.glossary.path),
      cfg.glossary.fuzzy_threshold, cfg.glossary.max_window, cfg.glossary.enabled, in_data("glossary.user.json"),
      in_data("glossary.candidates.json"), in_data("glossary.stats.json"));
  c.glossary = glossary;
  auto fillers = std::make_shared<core::Fillers>(cfg.fillers.enabled, in_data("fillers.user.json"));
  c.llm_config = core::LLMConfig::from_settings(cfg.llm, cfg.cleanup.timeout_s);
  auto local = core::make_backend(c.llm_config);
  // A downloaded GGUF file reaches the in-process backend through the record it reads at load.
  if (std::dynamic_pointer_cast<core::LocalLlamaCpp>(local)) {
    c.set_llm_model_path = [record = c.llm_config](const std::string& gguf_path) {
      record->set_model_path(gguf_path);
      return true;
    };
  }
  auto formatter = std::make_shared<const core::TextFormat>(cfg.cleanup.format, cfg.cleanup.voice_paragraphs,
                                                            cfg.cleanup.enumerations, cfg.cleanup.collapse_repeats,
                                                            cfg.cleanup.voice_punctuation);
  core::CleanupOptions copt;
  copt.mode = core::parse_cleanup_mode(cfg.cleanup.mode);
  copt.enabled = cfg.cleanup.enabled;
  copt.timeout_s = cfg.cleanup.timeout_s;
  copt.min_retained = cfg.cleanup.min_retained;
  c.cleanup = std::make_shared<core::Cleanup>(local, glossary, fillers, formatter, copt);
  auto transforms = std::make_shared<core::Transforms>(in_data("transforms.user.json"), cfg.transforms.enabled);
  c.transforms = transforms;
  auto snippets = std::make_shared<core::Snippets>(in_data("snippets.user.json"));
  c.snippets = snippets;
  // The pages' server exists whatever the overlay; the start-up starts it only when the
  // pages are served, under the shell.
  auto server = make_page_server(cfg.overlay);
  c.page_server = server;
  c.serve_pages = overlay_kind(cfg.overlay) == OverlayKind::Ipc;
  c.overlay = make_overlay(cfg.overlay, server);
  c.audio_store = std::make_shared<FileAudioStore>();

  auto cloud = core::make_cloud_backend(cfg.cloud);
  core::CommandOptions cmd;
  cmd.enabled = cfg.command.enabled && !cfg.command.modifier.empty();
  cmd.cloud_timeout_s = cfg.cloud.timeout_s;
  cmd.max_selection_chars = cfg.command.max_selection_chars;
  // Strict local operation is read live at every command, so turning it on keeps the
  // selection off the hosted service at once, not only after a restart. The window bridge
  // switches it from its own thread, hence the atomic.
  auto strict_local = std::make_shared<std::atomic<bool>>(cfg.cloud.strict_local);
  c.set_strict_local = [strict_local](bool on) { strict_local->store(on); };
  c.commands = std::make_shared<core::CommandEngine>(cloud, local, cmd, [strict_local] { return strict_local->load(); });
  core::TransformSettings topt;
  topt.enabled = cfg.transforms.enabled;
  topt.cloud_timeout = cfg.cloud.timeout_s;
  topt.max_chars = cfg.command.max_selection_chars;
  topt.strict_local = [strict_local] { return strict_local->load(); };
  c.transform_engine = std::make_shared<core::TransformEngine>(local, cloud, std::move(topt));
  c.make_hotkeys = make_hotkeys_factory(cfg.hotkeys);
  c.live_cfg = live;
  c.cuda_runtime_available = [] { return core::cuda_runtime_available(); };

  // The background services' clients; the flag cuts their requests short at shutdown.
  c.net_cancel = std::make_shared<std::atomic<bool>>(false);
  core::ContribOptions contrib;
  contrib.domain = cfg.contribute.domain;
  contrib.version = std::string(core::kVersion);
  contrib.enabled = cfg.contribute.enabled;
  contrib.throttle_s = cfg.contribute.throttle_s;
  contrib.outbox_path = in_data("glossary.contrib.sent.json");
  contrib.cancel = c.net_cancel.get();
  auto contributor = std::make_shared<core::GlossaryContributor>(cfg.contribute.report_url, std::move(contrib));
  c.glossary_contributor = contributor;
  core::usage_report::UsageReporter::Options usage;
  usage.version = std::string(core::kVersion);
  usage.enabled = cfg.analytics.enabled;
  usage.state_path = in_data("analytics.json");
  usage.cancel = c.net_cancel.get();
  auto usage_reporter = std::make_shared<core::usage_report::UsageReporter>(cfg.analytics.report_url, std::move(usage));
  c.usage_reporter = usage_reporter;

  // Under the shell (the pages served): the level meter and the window bridge on the server.
  if (c.serve_pages) {
    c.mic_monitor = std::make_shared<core::MicMonitor>(
        // Called on the stream's thread only.
        [pacer = std::make_shared<LevelPacer>([server](double rms) { server->send_level(rms); })](double rms) {
          (*pacer)(rms);
        },
                                                       cfg.audio.samplerate,
                                                       core::coerce_device(std::string_view(cfg.audio.device)));
    c.make_app_bridge = [live, server, history, fillers, snippets, glossary, transforms, asr = c.asr, local,
                         contributor, usage_reporter](Orvel& app) -> std::shared_ptr<PageBridgePort> {
      core::AppBridgeOptions opt;
      opt.shared.project_dir = app.project_dir();
      opt.shared.config_dir = app.config_dir();
      opt.settings.fillers = fillers;
      opt.transforms.snippets = snippets;
      opt.transforms.transforms = transforms;
      opt.shared.glossary = glossary;
      opt.shared.contributor = contributor;
      opt.feedback.usage_reporter = usage_reporter;
      opt.dashboard.eval_correct = [&app](const std::string& reference) { return app.services().eval_correct(reference); };
      opt.settings.apply = app.live_settings().apply_table();
      opt.shared.version = std::string(core::kVersion);
      opt.settings.autostart_status = [] { return core::autostart::is_enabled(); };
      opt.shared.diagnostics_report = [&app] { return app.live_settings().diagnostic_report(); };
      opt.system.audio_devices = _audio_devices;
      opt.system.open_url = open_url;
      opt.dashboard.milestones_path = app.config_dir() / "milestones.json";
      opt.system.retry_runtime = [&app] { return app.provisioning().retry_cuda_runtime(); };
      opt.system.retry_asr = [&app] { return app.recognition().retry_asr(); };
      opt.dashboard.asr_ready = [&app] { return app.recognition().asr_ready(); };
      opt.settings.asr_ready = opt.dashboard.asr_ready;
      opt.settings.named_model_unavailable = [&app, asr]() -> std::string {
        core::AsrCfg named = app.cfg().asr;
        named.model.clear();  // a name, not a file on disk
        if (missing_model(named, asr->backend(), false, nullptr).kind != ModelProblem::Kind::NoMirror) return "";
        return "зеркало моделей не задано, а без него модель по имени не загрузить";
      };
      opt.shared.hotkeys_available = [&app] { return app.hotkeys_available(); };
      opt.history.retry_cleanup = [&app](const std::string& id) { return app.history_reprocessor().history_retry_cleanup(id); };
      opt.history.retry_transcript = [&app](const std::string& id) { return app.history_reprocessor().history_retry_transcript(id); };
      // The application's data folder, so that the bridge and the application agree on
      // every per-user path.
      opt.shared.audio_dir = [dir = app.config_dir() / "audio"] {
        return std::optional<std::filesystem::path>(dir);
      };
      opt.shared.data_dir = [dir = app.config_dir()] { return dir; };
      // The studio exists only with the bridge's server, whose broadcast carries its pushes.
      opt.studio.studio_jobs = make_studio_jobs(live, app.config_dir(),
                                                StudioDeps{asr, glossary, local,
                                                            [server](const Json& m) { server->broadcast(m); }});
      auto bridge = std::make_unique<core::AppBridge>(*server, history, live, std::move(opt));
      return std::make_shared<PageBridgeAdapter>(server, std::move(bridge));
    };
  }
  return c;
}

std::unique_ptr<Orvel> make_orvel(const core::Config& cfg, std::filesystem::path project_dir,
                                  std::filesystem::path config_dir) {
  if (config_dir.empty()) config_dir = core::ensure_app_data_dir();
  if (project_dir.empty()) {
    const std::optional<std::filesystem::path> exe = platform::current_executable();
    project_dir = exe ? exe->parent_path() : std::filesystem::current_path();
  }
  Components parts = make_components(std::make_shared<core::LiveConfig>(cfg), config_dir);
  auto app = std::make_unique<Orvel>(cfg, std::move(project_dir), std::move(config_dir), std::move(parts));
  return app;
}

}  // namespace orvel
