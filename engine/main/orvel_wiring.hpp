// orvel_wiring.hpp: builds the one application object from the configuration: every
// component in its fixed order, adapted to what the orchestrator needs. Components whose
// subsystem is not in this build are stand-ins that fail the way the missing component
// does (its own error naming what is missing), never with a fake success.
//
// Construction starts nothing: no thread, hook, stream, socket or model.
#pragma once

#include <filesystem>
#include <memory>

#include "core/config.hpp"
#include "core/status_overlay.hpp"
#include "main/orvel.hpp"

namespace core {
class History;
}

namespace orvel {

/// The history store as the orchestrator uses it.
std::shared_ptr<History> adapt_history(std::shared_ptr<core::History> history);

/// Which overlay the configuration asks for: "none", "ipc" or "legacy".
std::string overlay_kind(const core::OverlayCfg& cfg);
/// The overlay for the configuration (the no-op one, the IPC pill or the legacy window).
std::shared_ptr<core::StatusOverlay> make_overlay(const core::OverlayCfg& cfg);

/// The real components for `cfg`, files under `config_dir`. `cfg` is the engine's live
/// configuration and must outlive the components: with the IPC overlay the window bridge
/// changes it in memory when the windows save a setting (on the bridge's thread).
Components make_components(core::Config& cfg, const std::filesystem::path& config_dir);

/// The application object of the engine: components from `make_components` (so `cfg` must
/// outlive it).
/// `project_dir` empty: the running program's folder; `config_dir` empty: the data folder
/// (created).
std::unique_ptr<Orvel> make_orvel(core::Config& cfg, std::filesystem::path project_dir = {},
                                  std::filesystem::path config_dir = {});

}  // namespace orvel
