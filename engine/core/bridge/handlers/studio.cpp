// studio.cpp: the studio's requests as this build answers them.
#include "core/bridge/handlers/studio.hpp"

#include "base/pyval.hpp"
#include "core/bridge/handlers/common.hpp"
#include "core/bridge/reply.hpp"

namespace core {

namespace {
Json unavailable() { return reply::fail("студия недоступна"); }
Json unavailable_start() { return reply::fail("студия недоступна (ядро без IPC)"); }
}  // namespace

void StudioHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("cmd:studio_transcribe", [this](const Json& r) {
    return studio_transcribe(f::text(r, "path"), f::text(r, "format"), f::as_sent(r, "vad"), f::as_sent(r, "diarize"),
                             f::as_sent(r, "num_speakers"));
  });
  router.route("cmd:studio_transcribe_batch", [this](const Json& r) {
    return studio_transcribe_batch(f::list(r, "paths"), f::text(r, "format"), f::as_sent(r, "vad"),
                                   f::as_sent(r, "diarize"), f::as_sent(r, "num_speakers"));
  });
  router.route("get:studio_queue", [this](const Json&) { return studio_queue(); });
  router.route("cmd:studio_select", [this](const Json& r) { return studio_select(f::as_sent(r, "index")); });
  router.route("get:studio_status", [this](const Json&) { return studio_status(); });
  router.route("cmd:studio_cancel", [this](const Json&) { return studio_cancel(); });
  router.route("cmd:studio_export",
               [this](const Json& r) { return studio_export(f::text(r, "format"), f::text(r, "out")); });
  router.route("get:studio_result", [this](const Json&) { return studio_result(); });
  router.route("cmd:studio_edit", [this](const Json& r) { return studio_edit(f::object(r, "edits")); });
  router.route("cmd:studio_summarize", [this](const Json&) { return studio_summarize(); });
  router.route("get:studio_summary", [this](const Json&) { return studio_summary(); });
  router.route("cmd:studio_export_summary",
               [this](const Json& r) { return studio_export_summary(f::text(r, "format"), f::text(r, "out")); });
}

std::optional<long long> StudioHandlers::_num_speakers(const Json& value) {
  std::optional<std::int64_t> n = value.is_array() || value.is_object() ? std::nullopt : try_to_int(value);
  if (!n || *n <= 0) return std::nullopt;
  return *n;
}

Json StudioHandlers::studio_transcribe(const std::string&, const std::string&, const Json&, const Json&, const Json&) {
  return unavailable_start();
}

Json StudioHandlers::studio_transcribe_batch(const Json&, const std::string&, const Json&, const Json&, const Json&) {
  return unavailable_start();
}

Json StudioHandlers::studio_queue() const {
  return Json{{"available", false}, {"items", Json::array()}, {"active", -1}};
}

Json StudioHandlers::studio_select(const Json&) { return unavailable(); }

Json StudioHandlers::studio_status() const { return Json{{"available", false}, {"state", "idle"}, {"pct", 0}}; }

Json StudioHandlers::studio_cancel() { return unavailable(); }

Json StudioHandlers::studio_export(const std::string&, const std::string&) { return unavailable(); }

Json StudioHandlers::studio_result() const { return Json{{"available", false}}; }

Json StudioHandlers::studio_edit(const Json&) { return unavailable(); }

Json StudioHandlers::studio_summarize() { return unavailable(); }

Json StudioHandlers::studio_summary() const { return Json{{"available", false}}; }

Json StudioHandlers::studio_export_summary(const std::string&, const std::string&) { return unavailable(); }

}  // namespace core
