/*
 * Wraps the core components in adapter classes that implement the interfaces the application
 * object calls, then assembles them into one Components record and one Orvel. A call arrives
 * through an interface, its arguments are converted to the core types, and the result or a
 * selected error is converted back. make_orvel settles the two folders first, has make_components
 * build the parts on them, and hands both to the application. Several core objects are shared: the
 * glossary, for one, serves its own adapter, the cleanup chain and the window bridge. Hotkeys and
 * the window bridge are left as factories, because they need callbacks or a reference that exist
 * only once the application does.
 */
#include "main/orvel_wiring.hpp"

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
#include "core/bridge/ipc_app.hpp"
#include "core/bridge/ipc_overlay.hpp"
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

namespace orvel {

namespace {

// ---- adapters over the real components ----------------------------------------------------

class RecorderAdapter : public Recorder {
 public:
  explicit RecorderAdapter(std::shared_ptr<core::Recorder> r) : r_(std::move(r)) {}
  void start() override {
    // A core::RecorderError becomes this namespace's RecorderError with the same text, so the
    // caller need not know the core type. Other exceptions pass through unchanged, and stop and
    // cancel have no such translation.
    try {
      r_->start();
    } catch (const core::RecorderError& e) {
      throw RecorderError(e.what());
    }
  }
  std::optional<Audio> stop() override { return r_->stop(); }
  void cancel() override { r_->cancel(); }
  // This is the fixed rate of the recorder's output, not the cfg.audio.samplerate that
  // make_components passes to its constructor. Code that measures or stores the samples has to use
  // this value.
  int samplerate() const override { return core::Recorder::kOutputSamplerate; }
  void set_device(const std::string& device) override { r_->set_device(std::string_view(device)); }
  std::optional<std::string> current_device() const override {
    const core::DeviceValue d = r_->device();
    // The monostate alternative holds no device, so it is reported as an absent value instead of
    // being turned into text.
    if (std::holds_alternative<std::monostate>(d)) return std::nullopt;
    return core::device_text(d);
  }

 private:
  std::shared_ptr<core::Recorder> r_;
};

class MicMonitorAdapter : public MicMonitor {
 public:
  explicit MicMonitorAdapter(std::shared_ptr<core::MicMonitor> m) : m_(std::move(m)) {}
  bool start(const std::optional<std::string>& device) override {
    // An absent device stays absent here, whereas set_device below turns it into an empty string,
    // since the two core calls take different argument types.
    return m_->start(device ? std::optional<core::DeviceValue>(*device) : std::nullopt);
  }
  void stop() override { m_->stop(); }
  bool is_active() const override { return m_->is_active(); }
  void set_device(const std::optional<std::string>& device) override { m_->set_device(device.value_or(std::string())); }

 private:
  std::shared_ptr<core::MicMonitor> m_;
};

/// The window bridge as the orchestrator calls it. Keeps the overlay, and with it the
/// server the bridge registered on, alive as long as the bridge.
class BridgeAdapter : public AppBridge {
 public:
  BridgeAdapter(std::shared_ptr<core::IpcOverlay> overlay, std::unique_ptr<core::AppBridge> bridge)
      : overlay_(std::move(overlay)), bridge_(std::move(bridge)) {}
  // Packs the three strings into one JSON object with the keys name, before and after, the form in
  // which the core bridge takes the record.
  void set_last_transform(const std::string& name, const std::string& before, const std::string& after) override {
    bridge_->set_last_transform(Json{{"name", name}, {"before", before}, {"after", after}});
  }
  void broadcast(const Json& message) override { bridge_->server().broadcast(message); }
  void set_runtime_status(const Json& record) override { bridge_->set_runtime_status(record); }

 private:
  // Declared before bridge_ on purpose: members are destroyed in reverse order, so the bridge goes
  // first, while the overlay that owns its server still exists. Swapping the two lines would
  // reverse that.
  std::shared_ptr<core::IpcOverlay> overlay_;
  std::unique_ptr<core::AppBridge> bridge_;
};

// Passes audio to the recogniser as a view over the caller's samples, so that buffer must stay
// unchanged until transcribe returns. Of the core result, just the text and the latency go back to
// the caller.
class AsrAdapter : public Asr {
 public:
  explicit AsrAdapter(std::shared_ptr<core::ASR> a) : a_(std::move(a)) {}
  TranscribeResult transcribe(const Audio& audio, const std::optional<std::string>& prompt) override {
    try {
      core::TranscribeResult r = a_->transcribe(core::AudioView(audio.data(), audio.size()), prompt);
      return {r.text, r.latency_ms};
    } catch (const core::ASRError& e) {
      throw AsrError(e.what());
    }
  }
  // Not part of the Asr interface: make_components reaches it through the concrete adapter it
  // captures in load_asr. Warming comes after loading because it needs the model, and an ASRError
  // from either step surfaces as AsrError, so a failed warm-up counts as a failed load.
  void load() {
    try {
      a_->load();
      a_->warm();
    } catch (const core::ASRError& e) {
      throw AsrError(e.what());
    }
  }

 private:
  std::shared_ptr<core::ASR> a_;
};

class FeedbackAdapter : public Feedback {
 public:
  explicit FeedbackAdapter(std::shared_ptr<core::Feedback> f) : f_(std::move(f)) {}
  void start() override { f_->start(); }
  void stop() override { f_->stop(); }
  void done() override { f_->done(); }
  void error() override { f_->error(); }

 private:
  std::shared_ptr<core::Feedback> f_;
};

// Converts one finished job into the core record field by field, and otherwise forwards. A field
// added to HistoryEntry is not stored until append copies it too.
class HistoryAdapter : public History {
 public:
  explicit HistoryAdapter(std::shared_ptr<core::History> h) : h_(std::move(h)) {}
  void append(HistoryEntry e) override {
    core::HistoryEntry entry;
    entry.raw_text = e.raw_text;
    entry.cleaned_text = e.cleaned_text;
    entry.mode = e.mode;
    entry.target_window_title = e.target_window_title;
    entry.status = e.status;
    // Filled by position: recognition, cleanup, insertion, total. All four are latencies, so a
    // swapped pair would mislabel the stored timings without an obvious failure.
    entry.latency_ms = {e.latency_ms.asr, e.latency_ms.clean, e.latency_ms.insert, e.latency_ms.total};
    entry.speech_ms = e.speech_ms;
    entry.ts = e.ts;
    entry.id = e.id;
    entry.audio_file = e.audio_file;
    h_->append(entry);
  }
  std::vector<Json> all_entries() override { return h_->all_entries(); }
  std::optional<Json> get(const std::string& id) override { return h_->get(id); }
  bool update(const std::string& id, const Json& fields) override { return h_->update(id, fields); }
  std::optional<std::string> last_text() override { return h_->last_text(); }
  std::optional<std::string> last_raw() override { return h_->last_raw(); }
  std::string path() const override { return h_->path().string(); }

 private:
  std::shared_ptr<core::History> h_;
};

// Copies the core result into the interface's own type. The mode crosses as its text name rather
// than as an enum, matching mode_name and set_mode in the adapter below, which exchange names too.
CleanupResult to_port(const core::CleanupResult& r) {
  CleanupResult out;
  out.text = r.text;
  out.raw = r.raw;
  out.cleaned = r.cleaned;
  out.mode = std::string(core::to_string(r.mode));
  out.llm_used = r.llm_used;
  out.fell_back = r.fell_back;
  out.reason = r.reason;
  out.latency_ms = r.latency_ms;
  return out;
}

class CleanupAdapter : public Cleanup {
 public:
  explicit CleanupAdapter(std::shared_ptr<core::Cleanup> c) : c_(std::move(c)) {}
  bool is_active() override { return c_->is_active(); }
  CleanupResult process(const std::string& raw) override { return to_port(c_->process(raw)); }
  // The name is parsed before the chain is touched, so if the parser throws, the current mode
  // stays as it was.
  void set_mode(const std::string& name) override { c_->set_mode(core::parse_cleanup_mode(name)); }
  std::string mode_name() const override { return std::string(core::to_string(c_->mode())); }
  bool warm() override { return c_->warm(); }

 private:
  std::shared_ptr<core::Cleanup> c_;
};

class SnippetsAdapter : public Snippets {
 public:
  explicit SnippetsAdapter(std::shared_ptr<core::Snippets> s) : s_(std::move(s)) {}
  std::optional<std::string> match(const std::string& spoken, int fuzzy) override { return s_->match(spoken, fuzzy); }

 private:
  std::shared_ptr<core::Snippets> s_;
};

class GlossaryAdapter : public Glossary {
 public:
  explicit GlossaryAdapter(std::shared_ptr<core::Glossary> g) : g_(std::move(g)) {}
  // The core takes an unsigned count, so max_terms must not be negative: -1 would convert to the
  // largest std::size_t and amount to no limit.
  std::string asr_hint(int max_terms) override { return g_->asr_hint(static_cast<std::size_t>(max_terms)); }
  std::size_t capture(const std::string& before, const std::string& after) override {
    // The caller learns how many items were captured, not which ones; zero means the edit yielded
    // nothing.
    return g_->capture(before, after).size();
  }

 private:
  std::shared_ptr<core::Glossary> g_;
};

// Runs a spoken instruction on a selection through the core engine. Failure is reported in the
// result's ok and reason fields, and on_backend is handed on unchanged.
class CommandsAdapter : public CommandEngine {
 public:
  explicit CommandsAdapter(std::shared_ptr<core::CommandEngine> c) : c_(std::move(c)) {}
  bool is_active() override { return c_->is_active(); }
  CommandResult run(const std::string& instruction, const std::string& selection, OnBackend on_backend) override {
    core::CommandResult r = c_->run(std::string_view(instruction), selection, on_backend);
    // Positional initialisation: the order must follow the fields of CommandResult. The adjacent
    // used_cloud and fell_back are the easy ones to swap unnoticed.
    return {r.ok, r.text, r.backend, r.used_cloud, r.fell_back, r.reason, r.latency_ms};
  }

 private:
  std::shared_ptr<core::CommandEngine> c_;
};

// Holds no state: each call goes to the core free functions with the folder and id it was given,
// so one instance can serve different folders.
class AudioStoreAdapter : public AudioStore {
 public:
  std::optional<std::string> save_wav(const std::string& dir, const std::string& id, const Audio& audio,
                                      int samplerate) override {
    return core::audio_store::save_wav(dir, id, audio, samplerate);
  }
  std::optional<std::pair<Audio, int>> load_wav(const std::string& dir, const std::string& id) override {
    return core::audio_store::load_wav(dir, id);
  }
};

class InserterAdapter : public Inserter {
 public:
  // Takes a private copy of the section, so later changes to the live configuration do not reach
  // this inserter. The initialiser of ins_ dereferences cfg_, which therefore has to stay declared
  // before it.
  InserterAdapter(const core::InsertCfg& cfg, platform::Services services)
      : cfg_(std::make_shared<core::InsertCfg>(cfg)), ins_(*cfg_, std::move(services)) {}

  TargetWindow capture_target() override {
    // Translates just the core inserter error, keeping its text. The other two operations do not
    // translate exceptions; insert reports an ordinary failure through ok and reason.
    try {
      const core::TargetWindow t = ins_.capture_target();
      return {t.hwnd, t.title, t.pid};
    } catch (const core::InserterError& e) {
      throw InserterError(e.what());
    }
  }
  std::string capture_selection() override { return ins_.capture_selection(); }
  InsertResult insert(const std::string& text, const std::optional<TargetWindow>& target, bool send_enter) override {
    std::optional<core::TargetWindow> t;
    // Without a target the optional stays empty, so the core can tell "no window captured" from a
    // window whose fields happen to be zero.
    if (target) t = core::TargetWindow{target->hwnd, target->title, target->pid};
    const core::InsertResult r = ins_.insert(text, t, send_enter);
    return {r.ok, r.reason, r.latency_ms, r.window_title};
  }

 private:
  // The inserter reads its section by reference at every call: the copy lives as long.
  std::shared_ptr<core::InsertCfg> cfg_;
  core::Inserter ins_;
};

// Owns the global hotkeys together with the section they read. The attempted_ flag records that a
// start was tried and not yet cleanly stopped, and the destructor uses it to decide whether hooks
// may need removing.
class HotkeysAdapter : public Hotkeys {
 public:
  HotkeysAdapter(const core::HotkeysCfg& cfg, HotkeyCallbacks cb, const std::string& command_modifier,
                 const std::vector<std::pair<std::string, std::string>>& transform_hotkeys,
                 platform::Services services)
      : cfg_(std::make_shared<core::HotkeysCfg>(cfg)),
        hk_(*cfg_, std::move(cb.on_ptt_down), std::move(cb.on_ptt_up), std::move(cb.on_cancel),
            std::move(cb.on_paste_last), std::move(cb.on_paste_raw), std::move(cb.on_cmd_down),
            std::move(cb.on_cmd_up), command_modifier, std::move(cb.on_transform), transform_hotkeys,
            std::move(services)) {}

  // A hook left installed would call into a destroyed object.
  ~HotkeysAdapter() override {
    // Nothing to undo if start was never called or stop already succeeded. Otherwise stop runs
    // while hk_ is still alive, and its exception is logged instead of leaving the destructor,
    // which would terminate the process.
    if (!attempted_) return;
    try {
      hk_.stop();
    } catch (const std::exception& e) {
      core::log::get("orvel.hotkeys").debug("hotkeys: stop: %s", e.what());
    }
  }

  void start() override {
    // Set before the attempt, not after it: a start that throws halfway may already have installed
    // something, and the destructor must then still call stop.
    attempted_ = true;
    try {
      hk_.start();
    } catch (const core::HotkeysError& e) {
      // Linux has no global hooks at all: the engine serves the windows without hotkeys.
      // Where hooks exist a missing facility is a broken install and ends the run.
      if (!core::is_linux()) throw;
      core::log::get("orvel.hotkeys").error("hotkeys: глобальные горячие клавиши недоступны на этой системе — работаю без них: %s",
                                            e.what());
    }
  }
  void stop() override {
    hk_.stop();
    // Reached only if hk_.stop() did not throw. After a failed stop the flag stays true and the
    // destructor tries once more.
    attempted_ = false;
  }
  void toggle_caps_passthrough() override { hk_.toggle_caps_passthrough(); }
  bool running() const override { return hk_.running(); }

 private:
  std::shared_ptr<core::HotkeysCfg> cfg_;  // the hotkeys read their section by reference
  core::Hotkeys hk_;
  bool attempted_ = false;
};

// Lists the input devices anew on each call, so a device plugged in later can appear. With no
// devices the result is an empty JSON array, not null.
Json _audio_devices() {
  Json list = Json::array();
  for (const core::InputDevice& d : core::Recorder::list_input_devices()) list.push_back(core::to_json(d));
  return list;
}

}  // namespace

bool open_url(const std::string& url) { return platform::open_link(url); }

std::shared_ptr<History> adapt_history(std::shared_ptr<core::History> history) {
  return std::make_shared<HistoryAdapter>(std::move(history));
}

std::shared_ptr<Inserter> make_inserter(const core::InsertCfg& cfg, platform::Services services) {
  return std::make_shared<InserterAdapter>(cfg, std::move(services));
}

// The returned function owns copies of the section and the services, so it can outlive the
// arguments. It copies both into the adapter it makes instead of moving them, which leaves it
// usable for a further call.
HotkeysFactory make_hotkeys_factory(const core::HotkeysCfg& cfg, platform::Services services) {
  return [cfg, services = std::move(services)](HotkeyCallbacks cb, const std::string& command_modifier,
                                                const std::vector<std::pair<std::string, std::string>>& transforms) {
    return std::unique_ptr<Hotkeys>(
        std::make_unique<HotkeysAdapter>(cfg, std::move(cb), command_modifier, transforms, services));
  };
}

// The enabled switch wins over the backend: enabled=false with backend "ipc" gives "none". Any
// other name, a misspelt one or an empty one included, falls through to "legacy" rather than
// raising an error.
std::string overlay_kind(const core::OverlayCfg& cfg) {
  if (!cfg.enabled || cfg.backend == "none") return "none";
  if (cfg.backend == "ipc") return "ipc";
  return "legacy";
}

// Builds the class that matches overlay_kind. The choice reaches beyond the display:
// make_components adds the level monitor and the bridge factory only when the object made here is
// an IpcOverlay.
std::shared_ptr<core::StatusOverlay> make_overlay(const core::OverlayCfg& cfg) {
  const std::string kind = overlay_kind(cfg);
  if (kind == "none") return std::make_shared<ui::NullOverlay>();
  if (kind == "ipc") return std::make_shared<core::IpcOverlay>(cfg.ipc_port, cfg.ipc_token, cfg.hide_labels ? "A2" : "A");
  return std::make_shared<ui::Overlay>(cfg.enabled, cfg.corner);
}

Components make_components(core::Config& cfg, const std::filesystem::path& config_dir) {
  Components c;
  // Captures config_dir by reference, so it is for use inside this function; a stored callback
  // must copy the path instead.
  auto in_data = [&](const char* name) { return config_dir / name; };

  auto recorder = std::make_shared<core::Recorder>(cfg.audio.samplerate, cfg.audio.channels,
                                                   core::coerce_device(std::string_view(cfg.audio.device)));
  c.recorder = std::make_shared<RecorderAdapter>(recorder);
  // The recogniser keeps its section by reference: it lives with the adapter.
  auto asr_cfg = std::make_shared<core::AsrCfg>(cfg.asr);
  // The custom deleter carries a reference to asr_cfg, so the section stays alive until the
  // recogniser has been deleted, whichever of the adapter or the lambdas below lets go last.
  auto asr = std::shared_ptr<core::ASR>(new core::ASR(*asr_cfg), [asr_cfg](core::ASR* p) { delete p; });
  auto asr_adapter = std::make_shared<AsrAdapter>(asr);
  c.asr = asr_adapter;
  // Captures the concrete adapter, since load is not on the Asr interface, and gets its error
  // translation as well. Nothing is loaded until this callback is called.
  c.load_asr = [asr_adapter] { asr_adapter->load(); };
  c.asr_backend = [asr] { return asr->backend(); };
  c.resolve_asr_backend = [asr](bool cpu_only) { return asr->resolve_backend(cpu_only); };
  c.inserter = make_inserter(cfg.insert);
  c.feedback = std::make_shared<FeedbackAdapter>(std::make_shared<core::Feedback>(cfg.feedback.sounds));
  auto history = std::make_shared<core::History>(
      cfg.storage.history_path.empty() ? std::filesystem::path() : std::filesystem::path(cfg.storage.history_path));
  c.history = adapt_history(history);

  // An empty path setting is passed as "no path" instead of as an empty path. The three per-user
  // files always sit in config_dir, whatever that setting says.
  auto glossary = core::Glossary::from_config(
      cfg.glossary.path.empty() ? std::nullopt : std::optional<std::filesystem::path>(cfg.glossary.path),
      cfg.glossary.fuzzy_threshold, cfg.glossary.max_window, cfg.glossary.enabled, in_data("glossary.user.json"),
      in_data("glossary.candidates.json"), in_data("glossary.stats.json"));
  c.glossary = std::make_shared<GlossaryAdapter>(glossary);
  auto fillers = std::make_shared<core::Fillers>(cfg.fillers.enabled, in_data("fillers.user.json"));
  // One local backend serves both the cleanup chain and the command engine below, so a change to
  // how it is made affects both features.
  auto local = core::make_backend(cfg.llm);
  auto formatter = std::make_shared<const core::TextFormat>(cfg.cleanup.format, cfg.cleanup.voice_paragraphs,
                                                            cfg.cleanup.enumerations, cfg.cleanup.collapse_repeats,
                                                            cfg.cleanup.voice_punctuation);
  core::CleanupOptions copt;
  // This is the starting mode; CleanupAdapter::set_mode can change it later without rebuilding the
  // chain.
  copt.mode = core::parse_cleanup_mode(cfg.cleanup.mode);
  copt.enabled = cfg.cleanup.enabled;
  copt.timeout_s = cfg.cleanup.timeout_s;
  copt.min_retained = cfg.cleanup.min_retained;
  c.cleanup = std::make_shared<CleanupAdapter>(std::make_shared<core::Cleanup>(local, glossary, fillers, formatter, copt));
  c.transforms = std::make_shared<core::Transforms>(in_data("transforms.user.json").string(), cfg.transforms.enabled);
  auto snippets = std::make_shared<core::Snippets>(in_data("snippets.user.json"));
  c.snippets = std::make_shared<SnippetsAdapter>(snippets);
  c.overlay = make_overlay(cfg.overlay);
  c.audio_store = std::make_shared<AudioStoreAdapter>();

  auto cloud = core::make_cloud_backend(cfg.cloud);
  core::CommandOptions cmd;
  // Both conditions must hold: command.enabled=true with an empty modifier still gives false,
  // because Command Mode has no key to trigger it.
  cmd.enabled = cfg.command.enabled && !cfg.command.modifier.empty();
  cmd.cloud_timeout_s = cfg.cloud.timeout_s;
  cmd.max_selection_chars = cfg.command.max_selection_chars;
  // Strict local operation is read live at every command, so turning it on keeps the
  // selection off the hosted service at once, not only after a restart. The window bridge
  // switches it from its own thread, hence the atomic.
  auto strict_local = std::make_shared<std::atomic<bool>>(cfg.cloud.strict_local);
  // Setter and reader each own a share of the flag, so it survives this function's return and does
  // not depend on which of the two is dropped first.
  c.set_strict_local = [strict_local](bool on) { strict_local->store(on); };
  c.commands = std::make_shared<CommandsAdapter>(std::make_shared<core::CommandEngine>(
      cloud, local, cmd, [strict_local] { return strict_local->load(); }));
  c.transform_engine = std::make_shared<core::TransformEngine>(cfg.transforms.enabled);
  // Only the factory is stored. The hotkeys themselves need the application's callbacks, and the
  // application is built from this record.
  c.make_hotkeys = make_hotkeys_factory(cfg.hotkeys);
  // A pointer to the caller's object, not a copy, so changes made in memory are visible through
  // it. The recogniser, inserter and hotkeys hold copies of their sections and do not see them.
  c.live_cfg = &cfg;
  c.cuda_runtime_available = [] { return core::cuda_runtime_available(); };

  // Under the shell (the IPC overlay): the level meter and the window bridge on its server.
  if (auto ipc = std::dynamic_pointer_cast<core::IpcOverlay>(c.overlay)) {
    // The level callback holds a share of the overlay, so the server it sends to exists for as
    // long as the monitor can call it.
    auto monitor = std::make_shared<core::MicMonitor>([ipc](double rms) { ipc->server().send_level(rms); },
                                                      cfg.audio.samplerate,
                                                      core::coerce_device(std::string_view(cfg.audio.device)));
    c.mic_monitor = std::make_shared<MicMonitorAdapter>(monitor);
    // The bridge gets the same history, fillers, snippets and glossary objects as the adapters and
    // the cleanup chain, not second instances reading the same files. cfg and app are captured by
    // reference, here and in the callbacks below, so both must outlive the bridge.
    c.make_app_bridge = [&cfg, ipc, history, fillers, snippets, glossary](Orvel& app) -> std::shared_ptr<AppBridge> {
      core::AppBridgeOptions opt;
      opt.project_dir = app.project_dir();
      opt.config_dir = app.config_dir();
      opt.fillers = fillers;
      opt.snippets = snippets;
      opt.glossary = glossary;
      opt.apply = app.apply_table();
      opt.version = std::string(core::kVersion);
      opt.autostart_status = [] { return core::autostart::is_enabled(); };
      opt.diagnostics_report = [&app] { return app.diagnostic_report(); };
      opt.audio_devices = _audio_devices;
      opt.open_url = open_url;
      opt.milestones_path = app.config_dir() / "milestones.json";
      opt.retry_runtime = [&app] { return app.retry_cuda_runtime(); };
      opt.retry_asr = [&app] { return app.retry_asr(); };
      opt.asr_ready = [&app] { return app.asr_ready(); };
      opt.retry_cleanup = [&app](const std::string& id) { return app.history_retry_cleanup(id); };
      opt.retry_transcript = [&app](const std::string& id) { return app.history_retry_transcript(id); };
      // The application's data folder, so that the bridge and the application agree on
      // every per-user path.
      opt.audio_dir = [dir = app.config_dir() / "audio"] { return std::optional<std::filesystem::path>(dir); };
      opt.data_dir = [dir = app.config_dir()] { return dir; };
      // The bridge refers to the server inside ipc, which is why the adapter on the next line
      // receives ipc along with it.
      auto bridge = std::make_unique<core::AppBridge>(ipc->server(), history, cfg, std::move(opt));
      return std::make_shared<BridgeAdapter>(ipc, std::move(bridge));
    };
  }
  return c;
}

std::unique_ptr<Orvel> make_orvel(core::Config& cfg, std::filesystem::path project_dir,
                                  std::filesystem::path config_dir) {
  // Has to come before make_components, which derives the per-user file paths from config_dir;
  // left empty, they would become relative to the current directory.
  if (config_dir.empty()) config_dir = core::ensure_app_data_dir();
  if (project_dir.empty()) {
    const std::optional<std::filesystem::path> exe = platform::current_executable();
    // For an executable at /opt/app/engine this gives /opt/app. If the platform cannot name the
    // executable, the current working directory is used.
    project_dir = exe ? exe->parent_path() : std::filesystem::current_path();
  }
  // Must precede the next statement, which moves config_dir away. The parts and the application
  // receive the same cfg object.
  Components parts = make_components(cfg, config_dir);
  auto app = std::make_unique<Orvel>(cfg, std::move(project_dir), std::move(config_dir), std::move(parts));
  if (cfg.eval.enabled) {
    // The evaluation channel is not in this build: nothing is sent, but the user is told
    // the setting is on.
    core::log::get("orvel").warning(
        "eval-режим ВКЛЮЧЁН — текст диктовок уходит на %s (машина %r). НЕ для прода.", cfg.eval.report_url,
        cfg.eval.machine.empty() ? std::string("unknown") : cfg.eval.machine);
  }
  return app;
}

}  // namespace orvel
