// components.hpp: everything the application object drives, as the wiring (or a test) hands
// it over: the core components, the window bridge's port, the background services' clients,
// the seams of recognition and provisioning, and the threads, timers and clock. The
// application object owns the record and hands each of its jobs only what it uses.
//
// Threading: filled before the application is built (tests inject their doubles then) and
// fixed from then on: the application only reads it.
// Failure: a record, no operations.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/shadow_asr.hpp"
#include "core/audio/cues.hpp"
#include "core/audio/recorder.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/cleanup/commands.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/dictation/status_overlay.hpp"
#include "core/foundation/live_config.hpp"
#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"
#include "core/history/history.hpp"
#include "core/input/inserter.hpp"
#include "core/llm/llm_backend.hpp"
#include "core/llm/transforms.hpp"
#include "core/services/eval_report.hpp"
#include "core/services/usage_report.hpp"
#include "core/system/diagnostics.hpp"
#include "core/system/hardware.hpp"
#include "main/ports.hpp"

namespace core {
class IpcServer;
}

namespace orvel {

class Orvel;

/// Everything the application object drives. Pointers marked optional may be null.
struct Components {
  std::shared_ptr<core::Recorder> recorder;
  std::shared_ptr<core::ASR> asr;
  std::shared_ptr<core::Inserter> inserter;
  std::shared_ptr<core::Cues> feedback;  // the sound cues
  std::shared_ptr<core::History> history;    // optional
  std::shared_ptr<core::Glossary> glossary;  // optional
  std::shared_ptr<core::Cleanup> cleanup;
  std::shared_ptr<core::Snippets> snippets;  // optional
  std::shared_ptr<core::Transforms> transforms;
  std::shared_ptr<core::CommandEngine> commands;
  std::shared_ptr<core::TransformEngine> transform_engine;
  /// The local backend's record, shared with it: start-up writes `model_path` into it after
  /// a model download (optional).
  std::shared_ptr<core::LLMConfig> llm_config;
  /// The pages' WebSocket server, built whatever the overlay (optional). The application
  /// starts it at start-up when `serve_pages` and stops it at shutdown; the IPC overlay, the
  /// level meter and the window bridge only use it.
  std::shared_ptr<core::IpcServer> page_server;
  /// Whether this run serves the pages: only with the IPC overlay, under the shell. Otherwise
  /// no port is opened and no request is ever answered.
  bool serve_pages = false;
  std::shared_ptr<core::StatusOverlay> overlay;
  std::shared_ptr<AudioStore> audio_store;
  /// A window bridge already built (optional: tests); otherwise `make_app_bridge` builds it.
  std::shared_ptr<PageBridgePort> app_bridge;
  std::shared_ptr<core::MicMonitor> mic_monitor;  // optional: only when the pages are served
  /// Builds the window bridge at the end of construction, once the application's callbacks
  /// exist (optional: only when the pages are served).
  std::function<std::shared_ptr<PageBridgePort>(Orvel& app)> make_app_bridge;
  /// The running configuration, which the window bridge changes when the windows save a
  /// setting; the diagnostic report shows it (null: the application's own copy).
  std::shared_ptr<core::LiveConfig> live_cfg;
  /// Switches Command Mode's strict local operation at once (optional).
  std::function<void(bool on)> set_strict_local;
  /// Whether the GPU runtime's libraries are present (empty: they are not).
  std::function<bool()> cuda_runtime_available;
  /// Gives the in-process language model its GGUF file; false when the cleanup chain holds
  /// no such backend (empty: none is held).
  std::function<bool(const std::string& gguf_path)> set_llm_model_path;
  /// The diagnostic report's component probes and the user's Downloads folder (empty: the
  /// system's).
  std::shared_ptr<const core::diagnostics::Probes> diagnostics_probes;
  std::function<std::filesystem::path()> downloads_dir;
  /// The evaluation channel's capture (optional: without one, the application's own when the
  /// channel is on).
  std::shared_ptr<EvalCapture> eval;
  /// The background services' clients (optional). Without an evaluation reporter the
  /// application builds one when the channel is on, with the shadow recogniser.
  std::shared_ptr<core::GlossaryContributor> glossary_contributor;
  std::shared_ptr<core::usage_report::UsageReporter> usage_reporter;
  std::shared_ptr<core::eval_report::EvalReporter> eval_reporter;
  std::shared_ptr<core::ShadowAsr> shadow_asr;
  /// Raised at shutdown: every request of the services still in flight is cut short
  /// (null: the application makes its own).
  std::shared_ptr<std::atomic<bool>> net_cancel;
  /// The computer's host name and hardware detection (empty: the system's).
  std::function<std::string()> host_name;
  std::function<core::HardwareInfo()> detect_hardware;
  HotkeysFactory make_hotkeys;
  /// Recognition start-up: provisions, loads and warms (throws on failure); the current
  /// backend's name; its choice again by hardware. Empty: the recogniser's own operations.
  std::function<void()> load_asr;
  std::function<std::string()> asr_backend;
  std::function<std::string(bool cpu_only)> resolve_asr_backend;
  std::shared_ptr<TaskRunner> tasks;
  std::shared_ptr<TimerFactory> timers;
  std::shared_ptr<const core::Clock> clock;
  /// The context carry's clock (monotonic seconds); empty: the store's default.
  std::function<double()> carry_time;
};

}  // namespace orvel
