// glossary.cpp: the interface's bodies for a build without the term dictionary.
#include "core/glossary.hpp"

#include "core/text.hpp"

namespace core {

namespace {
// Stands in for the term dictionary: text passes through unchanged and lookups come back empty.
// Additions, updates, starter sets and imports end in GlossaryValueError. Where input is checked,
// the check comes first, so a bad pair or an unknown set gets its own message rather than the
// general refusal.
constexpr const char* kUnavailable = "глоссарий недоступен в этой сборке";

void check_pair(const Glossary& g, std::string_view variant, std::string_view canonical) {
  const std::string v = Glossary::normalize_variant(variant);
  if (v.empty() || text::strip(canonical).empty()) throw GlossaryValueError("нужны и вариант, и каноничный термин");
  // Counts words after normalisation, so extra blanks do not matter: with a max_window of 3, a
  // three-word variant passes and a four-word one is refused.
  if (static_cast<int>(text::split(v).size()) > g.max_window) {
    throw GlossaryValueError("вариант длиннее " + std::to_string(g.max_window) +
                             " слов — не сматчится при распознавании");
  }
}
}  // namespace

std::vector<StarterSet> starter_sets() {
  return {{"seo", "SEO / GEO", 18}, {"dev", "Разработка", 18}, {"marketing", "Маркетинг", 12}, {"design", "Дизайн / UX", 10}};
}

std::shared_ptr<Glossary> Glossary::from_config(std::optional<std::filesystem::path>, int fuzzy_threshold,
                                                int max_window, bool enabled, std::optional<std::filesystem::path>,
                                                std::optional<std::filesystem::path>,
                                                std::optional<std::filesystem::path>) {
  return std::make_shared<Glossary>(fuzzy_threshold, max_window, enabled);
}

std::string Glossary::normalize_variant(std::string_view variant) {
  // Splitting and rejoining removes outer blanks and folds inner runs: "  Foo   BAR " becomes "foo
  // bar".
  return text::lower(text::join(text::split(variant), " "));
}

std::string Glossary::correct(std::string_view text) { return std::string(text); }

std::string Glossary::asr_hint(std::size_t) const { return {}; }

std::vector<GlossaryCandidate> Glossary::capture(std::string_view, std::string_view) { return {}; }

GlossaryEntry Glossary::add_term(std::string_view variant, std::string_view canonical) {
  check_pair(*this, variant, canonical);
  throw GlossaryValueError(kUnavailable);
}

// Reports that nothing was removed instead of throwing, unlike the operations around it.
bool Glossary::remove_term(std::string_view) { return false; }

GlossaryEntry Glossary::update_term(std::string_view, std::string_view variant, std::string_view canonical) {
  // Calls the virtual add_term(), so a subclass that overrides it changes updates as well.
  return add_term(variant, canonical);
}

StarterAdded Glossary::add_starter_set(std::string_view set_id) {
  for (const auto& s : starter_sets()) {
    if (s.id == set_id) throw GlossaryValueError(kUnavailable);
  }
  throw GlossaryValueError("стартовый набор " + std::string(set_id) + " неизвестен");
}

ImportResult Glossary::import_text(std::string_view) { throw GlossaryValueError(kUnavailable); }

}  // namespace core
