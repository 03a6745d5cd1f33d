// wiring.hpp: builds the one application object from the configuration: every component
// in its fixed order. Components whose subsystem is not in this build are stand-ins that fail
// the way the missing component does (its own error naming what is missing), never with a
// fake success.
//
// Construction starts nothing: no thread, hook, stream, socket or model.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/bridge/ipc.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"
#include "core/dictation/status_overlay.hpp"
#include "main/orvel.hpp"
#include "platform/desktop.hpp"

namespace orvel {

/// Opens a link in the user's default browser (Windows: the shell's "open" action; elsewhere
/// the desktop's opener, run without a shell). True when the system accepted it; false on any
/// failure, a missing opener included. Never throws. The caller checks the link's scheme.
bool open_url(const std::string& url);

/// The text inserter over `services`, with its own copy of `cfg`. capture_target throws
/// core::InserterError when the window functions are missing; insert and capture_selection
/// never throw.
std::shared_ptr<core::Inserter> make_inserter(const core::InsertCfg& cfg,
                                              platform::Services services = platform::system_services());

/// Makes the global hotkeys over `services`, each with its own copy of `cfg`. A start that
/// finds no hook facility throws on Windows and macOS (the run ends); on Linux, which has no
/// global hooks, it is logged at ERROR and the engine goes on without hotkeys. A started
/// object is stopped at the latest when it is destroyed.
HotkeysFactory make_hotkeys_factory(const core::HotkeysCfg& cfg,
                                    platform::Services services = platform::system_services());

/// The overlays the configuration can ask for: the no-op one, the shell's pill over the page
/// server, or the engine's own legacy window.
enum class OverlayKind { None, Ipc, Legacy };
/// Which overlay the configuration asks for.
OverlayKind overlay_kind(const core::OverlayCfg& cfg);
/// The pages' WebSocket server on loopback, on the configured port with the configured token
/// (an empty token: none). Built whatever the overlay; it does not listen until started.
std::shared_ptr<core::IpcServer> make_page_server(const core::OverlayCfg& cfg);
/// The overlay for the configuration (the no-op one, the IPC pill on `server` or the legacy
/// window).
std::shared_ptr<core::StatusOverlay> make_overlay(const core::OverlayCfg& cfg, std::shared_ptr<core::IpcServer> server);

/// The real components for the configuration `live` holds now, files under `config_dir`.
/// With the IPC overlay the pages are served: the window bridge, on the page server the
/// start-up starts, publishes the settings the windows save into `live` (on the server's
/// thread); the components keep what they were built with.
Components make_components(std::shared_ptr<core::LiveConfig> live, const std::filesystem::path& config_dir);

/// The application object of the engine over `cfg`, with components from `make_components`
/// over a running configuration that starts as a copy of `cfg`.
/// `project_dir` empty: the running program's folder; `config_dir` empty: the data folder
/// (created).
std::unique_ptr<Orvel> make_orvel(const core::Config& cfg, std::filesystem::path project_dir = {},
                                  std::filesystem::path config_dir = {});

}  // namespace orvel
