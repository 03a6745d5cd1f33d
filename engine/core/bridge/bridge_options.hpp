// bridge_options.hpp: everything the window bridge is built with: what several handler groups
// share (SharedOptions) and each group's own options, declared beside its group. Only the one
// who builds the bridge needs this header; a group sees its own options and the shared ones.
#pragma once

#include "core/bridge/handlers/dashboard.hpp"
#include "core/bridge/handlers/feedback.hpp"
#include "core/bridge/handlers/history.hpp"
#include "core/bridge/handlers/settings.hpp"
#include "core/bridge/handlers/studio.hpp"
#include "core/bridge/handlers/system.hpp"
#include "core/bridge/handlers/transforms.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

/// The glossary group has no options of its own: the glossary and the contribution client
/// are shared with the overview and the data wipe.
struct AppBridgeOptions {
  SharedOptions shared;
  SettingsOptions settings;
  HistoryOptions history;
  DashboardOptions dashboard;
  FeedbackOptions feedback;
  TransformOptions transforms;
  StudioOptions studio;
  SystemOptions system;
};

}  // namespace core
