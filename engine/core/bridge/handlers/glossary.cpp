// ipc_app_glossary.cpp: the glossary tab's requests (snapshot, term edits, starter sets,
// import and export, learning, suggestions, candidates, clearing the user's layer) and the
// opt-in contribution. After every successful change the dashboard's term list is refreshed
// and the "glossary" push goes out. The contribution client is not part of this build, so its
// requests answer as without one.
#include "core/glossary/glossary.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

namespace {
Json entries_json(const std::vector<GlossaryEntry>& entries) {
  Json out = Json::array();
  for (const GlossaryEntry& e : entries) out.push_back(e.to_json());
  return out;
}
}  // namespace

Glossary& AppBridge::_require_glossary() const {
  if (!opt_.glossary) throw std::invalid_argument("словарь недоступен (ядро без IPC-оверлея)");
  return *opt_.glossary;
}

void AppBridge::_after_glossary_change() {
  if (opt_.glossary) glossary_terms_ = opt_.glossary->canonical_terms();
  const long long size = opt_.glossary ? static_cast<long long>(opt_.glossary->size()) : 0;
  try {
    server_.broadcast(Json{{"type", "glossary"}, {"size", size}});
  } catch (...) {
    // A push that cannot go out changes nothing for the request.
  }
}

Json AppBridge::glossary_view() const {
  const Glossary* g = opt_.glossary.get();
  Json sets = Json::array();
  for (const StarterSet& s : starter_sets()) sets.push_back(Json{{"id", s.id}, {"label", s.label}, {"count", s.count}});
  Json candidates = Json::array();
  if (g)
    for (const GlossaryCandidate& c : g->candidates()) candidates.push_back(c.to_json());
  return Json{{"enabled", cfg_.glossary.enabled},
              {"available", g != nullptr},
              {"entries", g ? entries_json(g->entries()) : Json::array()},
              {"size", g ? g->size() : 0},
              {"user_count", g ? g->user_count() : 0},
              {"smart_learning", cfg_.glossary.smart_learning},
              {"threshold", cfg_.glossary.fuzzy_threshold},
              {"sets", sets},
              {"candidates", candidates}};
}

Json AppBridge::glossary_add(const std::string& variant, const std::string& canonical) {
  const GlossaryEntry entry = _require_glossary().add_term(variant, canonical);
  _after_glossary_change();
  return Json{{"ok", true}, {"entry", entry.to_json()}};
}

Json AppBridge::glossary_remove(const std::string& variant) {
  const bool removed = _require_glossary().remove_term(variant);
  _after_glossary_change();
  return Json{{"ok", true}, {"removed", removed}};
}

Json AppBridge::glossary_update(const std::string& variant, const std::string& new_variant,
                                const std::string& new_canonical) {
  const GlossaryEntry entry = _require_glossary().update_term(variant, new_variant, new_canonical);
  _after_glossary_change();
  return Json{{"ok", true}, {"entry", entry.to_json()}};
}

Json AppBridge::glossary_add_set(const std::string& set_id) {
  const StarterAdded r = _require_glossary().add_starter_set(set_id);
  _after_glossary_change();
  return Json{{"ok", true}, {"added", r.added}, {"label", r.label}};
}

Json AppBridge::glossary_import(const std::string& text) {
  const ImportResult r = _require_glossary().import_text(text);
  _after_glossary_change();
  return Json{{"ok", true}, {"added", r.added}, {"skipped", r.skipped}};
}

Json AppBridge::glossary_export() { return Json{{"text", _require_glossary().export_text()}}; }

Json AppBridge::glossary_learn(const std::string& variant, const std::string& canonical) {
  const GlossaryEntry entry = _require_glossary().learn(variant, canonical);
  _after_glossary_change();
  return Json{{"ok", true}, {"entry", entry.to_json()}};
}

// Needs no glossary: without one no variant counts as known.
Json AppBridge::glossary_suggest(const std::string& before, const std::string& after) const {
  std::vector<std::string> known;
  if (opt_.glossary)
    for (const GlossaryEntry& e : opt_.glossary->entries()) known.push_back(e.variant);
  Json out = Json::array();
  for (const Suggestion& s : suggest_corrections(before, after, known)) out.push_back(s.to_json());
  return Json{{"suggestions", out}};
}

Json AppBridge::glossary_approve(const std::string& variant) {
  const GlossaryEntry entry = _require_glossary().approve_candidate(variant);
  _after_glossary_change();
  return Json{{"ok", true}, {"entry", entry.to_json()}};
}

Json AppBridge::glossary_dismiss(const std::string& variant) {
  const bool removed = _require_glossary().dismiss_candidate(variant);
  _after_glossary_change();
  return Json{{"ok", true}, {"removed", removed}};
}

Json AppBridge::glossary_clear_user() {
  const ClearedUser r = _require_glossary().clear_user();
  _after_glossary_change();
  return Json{{"ok", true}, {"terms", r.terms}, {"candidates", r.candidates}};
}

Json AppBridge::_contrib_pairs() const {
  Json pairs = Json::array();
  if (!opt_.glossary) return pairs;
  for (const GlossaryEntry& e : opt_.glossary->entries())
    if (e.source == "user" || e.source == "learned")
      pairs.push_back(Json{{"variant", e.variant}, {"canonical", e.canonical}});
  return pairs;
}

Json AppBridge::contribution_preview() const {
  Json pairs = _contrib_pairs();
  const std::size_t count = pairs.size();
  return Json{{"enabled", cfg_.contribute.enabled},
              {"domain", cfg_.contribute.domain},
              {"count", count},
              {"pairs", std::move(pairs)},
              {"sent_count", 0}};
}

Json AppBridge::contribute_flush() { return Json{{"ok", false}, {"error", "вклад недоступен"}}; }

Json AppBridge::contribution_journal(long long) const { return Json{{"count", 0}, {"items", Json::array()}}; }

}  // namespace core
