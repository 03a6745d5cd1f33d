// dashboard.hpp: the bridge's dashboard group: the main page's overview (today's count, the
// streak, latency, insights, speed, the recent rows, the quick switches, the glossary, the
// milestone to announce) and the evaluation reference. The recent rows carry no dictation text.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/bridge/detail/dashboard.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

struct DashboardOptions {
  /// How many recent dictations the dashboard lists.
  int recent_limit = 6;
  /// milestones.json in the data folder; none (or empty) switches the milestones off.
  std::optional<std::filesystem::path> milestones_path;
  /// Whether recognition is loaded and warmed; none counts as ready.
  std::function<bool()> asr_ready;
  /// Sends the human reference of the last dictation to the evaluation channel; answers at once.
  std::function<Json(const std::string& reference)> eval_correct;
};

class DashboardHandlers {
 public:
  /// Reads the achieved milestones when a milestones file is given.
  DashboardHandlers(BridgeContext& ctx, DashboardOptions options);

  /// get:overview cmd:eval_correct
  void register_keys(AppBridge& router);

  Json overview();
  Json eval_correct(const std::string& reference);

 private:
  bool asr_ready_now() const;

  BridgeContext& ctx_;
  const DashboardOptions opt_;
  ipc_app_detail::MilestoneLog milestones_;
};

}  // namespace core
