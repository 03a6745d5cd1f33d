// glossary.hpp: the bridge's glossary group: the glossary tab's requests (snapshot, term
// edits, starter sets, import and export, learning, suggestions, candidates, clearing the
// user's layer) and the opt-in contribution. After every successful change the terms shown
// are refreshed and the "glossary" push goes out. Without a contribution client its requests
// answer as without one ("вклад недоступен", an empty journal).
#pragma once

#include <string>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class Glossary;

class GlossaryHandlers {
 public:
  explicit GlossaryHandlers(BridgeContext& ctx) : ctx_(ctx) {}

  /// get:glossary get:glossary_export cmd:glossary_add cmd:glossary_remove cmd:glossary_update
  /// cmd:glossary_add_set cmd:glossary_import cmd:glossary_learn cmd:glossary_suggest
  /// cmd:glossary_approve cmd:glossary_dismiss cmd:glossary_clear_user
  /// get:contribution_preview get:contribution_journal cmd:contribute_flush
  void register_keys(AppBridge& router);

  // Without a glossary every operation that needs one throws ValueError
  // "словарь недоступен (ядро без IPC-оверлея)".
  Json glossary_view() const;
  Json glossary_add(const std::string& variant, const std::string& canonical);
  Json glossary_remove(const std::string& variant);
  Json glossary_update(const std::string& variant, const std::string& new_variant, const std::string& new_canonical);
  Json glossary_add_set(const std::string& set_id);
  Json glossary_import(const std::string& text);
  Json glossary_export();
  Json glossary_learn(const std::string& variant, const std::string& canonical);
  Json glossary_suggest(const std::string& before, const std::string& after) const;
  Json glossary_approve(const std::string& variant);
  Json glossary_dismiss(const std::string& variant);
  Json glossary_clear_user();
  /// The user's own and learned term pairs {variant, canonical}, the only content ever contributed.
  Json contrib_pairs() const;
  Json contribution_preview() const;
  Json contribute_flush();
  Json contribution_journal(long long limit = 200) const;

 private:
  Glossary& _require_glossary() const;

  BridgeContext& ctx_;
};

}  // namespace core
