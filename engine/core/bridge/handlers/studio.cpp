// ipc_app_studio.cpp: the studio's requests. The transcription studio's job queue is not part
// of this build, so every request answers as the windows expect without it.
#include "core/bridge/ipc_app.hpp"
#include "base/pyval.hpp"

namespace core {

namespace {
Json unavailable() { return Json{{"ok", false}, {"error", "студия недоступна"}}; }
Json unavailable_start() { return Json{{"ok", false}, {"error", "студия недоступна (ядро без IPC)"}}; }
}  // namespace

std::optional<long long> AppBridge::_num_speakers(const Json& value) {
  std::optional<std::int64_t> n = value.is_array() || value.is_object() ? std::nullopt : try_to_int(value);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

Json AppBridge::studio_transcribe(const std::string&, const std::string&, const Json&, const Json&, const Json&) {
  return unavailable_start();
}

Json AppBridge::studio_transcribe_batch(const Json&, const std::string&, const Json&, const Json&, const Json&) {
  return unavailable_start();
}

Json AppBridge::studio_queue() const {
  return Json{{"available", false}, {"items", Json::array()}, {"active", -1}};
}

Json AppBridge::studio_select(const Json&) { return unavailable(); }

Json AppBridge::studio_status() const { return Json{{"available", false}, {"state", "idle"}, {"pct", 0}}; }

Json AppBridge::studio_cancel() { return unavailable(); }

Json AppBridge::studio_export(const std::string&, const std::string&) { return unavailable(); }

Json AppBridge::studio_result() const { return Json{{"available", false}}; }

Json AppBridge::studio_edit(const Json&) { return unavailable(); }

Json AppBridge::studio_summarize() { return unavailable(); }

Json AppBridge::studio_summary() const { return Json{{"available", false}}; }

Json AppBridge::studio_export_summary(const std::string&, const std::string&) { return unavailable(); }

}  // namespace core
