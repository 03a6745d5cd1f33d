// glossary.cpp: the glossary tab's requests and the opt-in contribution of the user's pairs.
#include "core/bridge/handlers/glossary.hpp"

#include "base/value_error.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/glossary/glossary.hpp"
#include "core/glossary/glossary_contrib.hpp"

namespace core {

namespace {
Json entries_json(const std::vector<GlossaryEntry>& entries) {
  Json out = Json::array();
  for (const GlossaryEntry& e : entries) out.push_back(e.to_json());
  return out;
}
}  // namespace

namespace ipc_app_detail {

void after_glossary_change(BridgeContext& ctx) {
  const auto& glossary = ctx.opt.glossary;
  if (glossary) ctx.set_glossary_terms(glossary->canonical_terms());
  const long long size = glossary ? static_cast<long long>(glossary->size()) : 0;
  ctx.push(Json{{"type", "glossary"}, {"size", size}}, "словарь");
}

}  // namespace ipc_app_detail

void GlossaryHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("get:glossary", [this](const Json&) { return glossary_view(); });
  router.route("get:glossary_export", [this](const Json&) { return glossary_export(); });
  router.route("cmd:glossary_add",
               [this](const Json& r) { return glossary_add(f::text(r, "variant"), f::text(r, "canonical")); });
  router.route("cmd:glossary_remove", [this](const Json& r) { return glossary_remove(f::text(r, "variant")); });
  router.route("cmd:glossary_update", [this](const Json& r) {
    return glossary_update(f::text(r, "variant"), f::text(r, "new_variant"), f::text(r, "new_canonical"));
  });
  router.route("cmd:glossary_add_set", [this](const Json& r) { return glossary_add_set(f::text(r, "set_id")); });
  router.route("cmd:glossary_import", [this](const Json& r) { return glossary_import(f::text(r, "text")); });
  router.route("cmd:glossary_learn",
               [this](const Json& r) { return glossary_learn(f::text(r, "variant"), f::text(r, "canonical")); });
  router.route("cmd:glossary_suggest",
               [this](const Json& r) { return glossary_suggest(f::text(r, "before"), f::text(r, "after")); });
  router.route("cmd:glossary_approve", [this](const Json& r) { return glossary_approve(f::text(r, "variant")); });
  router.route("cmd:glossary_dismiss", [this](const Json& r) { return glossary_dismiss(f::text(r, "variant")); });
  router.route("cmd:glossary_clear_user", [this](const Json&) { return glossary_clear_user(); });
  router.route("get:contribution_preview", [this](const Json&) { return contribution_preview(); });
  router.route("get:contribution_journal", [this](const Json&) { return contribution_journal(); });
  router.route("cmd:contribute_flush", [this](const Json&) { return contribute_flush(); });
}

Glossary& GlossaryHandlers::_require_glossary() const {
  if (!ctx_.opt.glossary) throw ValueError("словарь недоступен (ядро без IPC-оверлея)");
  return *ctx_.opt.glossary;
}

Json GlossaryHandlers::glossary_view() const {
  const Glossary* g = ctx_.opt.glossary.get();
  const std::shared_ptr<const Config> snapshot = ctx_.cfg();
  const Config& cfg = *snapshot;
  Json sets = Json::array();
  for (const StarterSet& s : starter_sets()) sets.push_back(Json{{"id", s.id}, {"label", s.label}, {"count", s.count}});
  Json candidates = Json::array();
  if (g)
    for (const GlossaryCandidate& c : g->candidates()) candidates.push_back(c.to_json());
  return Json{{"enabled", cfg.glossary.enabled},
              {"available", g != nullptr},
              {"entries", g ? entries_json(g->entries()) : Json::array()},
              {"size", g ? g->size() : 0},
              {"user_count", g ? g->user_count() : 0},
              {"smart_learning", cfg.glossary.smart_learning},
              {"threshold", cfg.glossary.fuzzy_threshold},
              {"sets", sets},
              {"candidates", candidates}};
}

Json GlossaryHandlers::glossary_add(const std::string& variant, const std::string& canonical) {
  const GlossaryEntry entry = _require_glossary().add_term(variant, canonical);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"entry", entry.to_json()}});
}

Json GlossaryHandlers::glossary_remove(const std::string& variant) {
  const bool removed = _require_glossary().remove_term(variant);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"removed", removed}});
}

Json GlossaryHandlers::glossary_update(const std::string& variant, const std::string& new_variant,
                                       const std::string& new_canonical) {
  const GlossaryEntry entry = _require_glossary().update_term(variant, new_variant, new_canonical);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"entry", entry.to_json()}});
}

Json GlossaryHandlers::glossary_add_set(const std::string& set_id) {
  const StarterAdded r = _require_glossary().add_starter_set(set_id);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"added", r.added}, {"label", r.label}});
}

Json GlossaryHandlers::glossary_import(const std::string& text) {
  const ImportResult r = _require_glossary().import_text(text);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"added", r.added}, {"skipped", r.skipped}});
}

Json GlossaryHandlers::glossary_export() { return Json{{"text", _require_glossary().export_text()}}; }

Json GlossaryHandlers::glossary_learn(const std::string& variant, const std::string& canonical) {
  const GlossaryEntry entry = _require_glossary().learn(variant, canonical);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"entry", entry.to_json()}});
}

// Needs no glossary: without one no variant counts as known.
Json GlossaryHandlers::glossary_suggest(const std::string& before, const std::string& after) const {
  std::vector<std::string> known;
  if (ctx_.opt.glossary)
    for (const GlossaryEntry& e : ctx_.opt.glossary->entries()) known.push_back(e.variant);
  Json out = Json::array();
  for (const Suggestion& s : suggest_corrections(before, after, known)) out.push_back(s.to_json());
  return Json{{"suggestions", out}};
}

Json GlossaryHandlers::glossary_approve(const std::string& variant) {
  const GlossaryEntry entry = _require_glossary().approve_candidate(variant);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"entry", entry.to_json()}});
}

Json GlossaryHandlers::glossary_dismiss(const std::string& variant) {
  const bool removed = _require_glossary().dismiss_candidate(variant);
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"removed", removed}});
}

Json GlossaryHandlers::glossary_clear_user() {
  const ClearedUser r = _require_glossary().clear_user();
  ipc_app_detail::after_glossary_change(ctx_);
  return reply::ok({{"terms", r.terms}, {"candidates", r.candidates}});
}

Json GlossaryHandlers::contrib_pairs() const {
  Json pairs = Json::array();
  if (!ctx_.opt.glossary) return pairs;
  for (const GlossaryEntry& e : ctx_.opt.glossary->entries())
    if (e.source == "user" || e.source == "learned")
      pairs.push_back(Json{{"variant", e.variant}, {"canonical", e.canonical}});
  return pairs;
}

Json GlossaryHandlers::contribution_preview() const {
  Json pairs = contrib_pairs();
  const std::size_t count = pairs.size();
  return Json{{"enabled", ctx_.cfg()->contribute.enabled},
              {"domain", ctx_.cfg()->contribute.domain},
              {"count", count},
              {"pairs", std::move(pairs)},
              {"sent_count", ctx_.opt.contributor ? static_cast<long long>(ctx_.opt.contributor->sent_count()) : 0}};
}

Json GlossaryHandlers::contribute_flush() {
  if (!ctx_.opt.contributor) return reply::fail("вклад недоступен");
  const FlushResult r = ctx_.opt.contributor->flush(contrib_pairs());
  Json out = {{"ok", r.ok}, {"sent", r.sent}, {"skipped", r.skipped}, {"reason", r.reason}};
  if (!r.error.empty()) out["error"] = r.error;
  return out;
}

Json GlossaryHandlers::contribution_journal(long long limit) const {
  if (!ctx_.opt.contributor) return Json{{"count", 0}, {"items", Json::array()}};
  return Json{{"count", static_cast<long long>(ctx_.opt.contributor->sent_count())},
              {"items", ctx_.opt.contributor->journal(limit)}};
}

}  // namespace core
