// glossary.cpp: the interface's bodies for a build without the term dictionary.
#include "core/glossary/glossary.hpp"

#include <set>

#include "base/seqmatch.hpp"
#include "base/text.hpp"

namespace core {

namespace {
constexpr const char* kUnavailable = "глоссарий недоступен в этой сборке";

void check_pair(const Glossary& g, std::string_view variant, std::string_view canonical) {
  const std::string v = Glossary::normalize_variant(variant);
  if (v.empty() || text::strip(canonical).empty()) throw GlossaryValueError("нужны и вариант, и каноничный термин");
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
  return text::lower(text::join(text::split(variant), " "));
}

std::string Glossary::correct(std::string_view text) { return std::string(text); }

std::string Glossary::asr_hint(std::size_t) const { return {}; }

std::vector<GlossaryCandidate> Glossary::capture(std::string_view, std::string_view) { return {}; }

GlossaryEntry Glossary::add_term(std::string_view variant, std::string_view canonical) {
  check_pair(*this, variant, canonical);
  throw GlossaryValueError(kUnavailable);
}

bool Glossary::remove_term(std::string_view) { return false; }

GlossaryEntry Glossary::update_term(std::string_view, std::string_view variant, std::string_view canonical) {
  return add_term(variant, canonical);
}

StarterAdded Glossary::add_starter_set(std::string_view set_id) {
  for (const auto& s : starter_sets()) {
    if (s.id == set_id) throw GlossaryValueError(kUnavailable);
  }
  throw GlossaryValueError("стартовый набор " + std::string(set_id) + " неизвестен");
}

ImportResult Glossary::import_text(std::string_view) { throw GlossaryValueError(kUnavailable); }

GlossaryEntry Glossary::learn(std::string_view variant, std::string_view canonical) {
  check_pair(*this, variant, canonical);
  throw GlossaryValueError(kUnavailable);
}

GlossaryEntry Glossary::approve_candidate(std::string_view) { throw GlossaryValueError("кандидат не найден"); }

bool Glossary::dismiss_candidate(std::string_view) { return false; }

ClearedUser Glossary::clear_user() { return {}; }

bool _looks_like_term(std::string_view text) {
  for (char32_t c : text::decode_utf8(text::lower(text)))
    if (c >= U'a' && c <= U'z') return true;
  return false;
}

std::vector<Suggestion> suggest_corrections(std::string_view before, std::string_view after,
                                            const std::vector<std::string>& known, int max_words) {
  std::set<std::string> known_keys;
  for (const std::string& k : known) known_keys.insert(Glossary::normalize_variant(k));
  const std::vector<std::string> a = text::split(before), b = text::split(after);
  if (a.empty() || b.empty()) return {};
  std::vector<std::string> la, lb;
  for (const auto& w : a) la.push_back(text::lower(w));
  for (const auto& w : b) lb.push_back(text::lower(w));
  std::vector<Suggestion> out;
  std::set<std::string> produced;
  const seqmatch::SequenceMatcher<std::string> matcher(la, lb, seqmatch::Options{.autojunk = false});
  for (const seqmatch::Opcode& op : matcher.get_opcodes()) {
    if (op.tag != seqmatch::Tag::replace) continue;
    const std::string variant = text::join(std::vector<std::string>(a.begin() + op.i1, a.begin() + op.i2), " ");
    const std::string canonical = text::join(std::vector<std::string>(b.begin() + op.j1, b.begin() + op.j2), " ");
    const std::string key = Glossary::normalize_variant(variant);
    if (key.empty() || canonical.empty()) continue;
    if (static_cast<int>(text::split(key).size()) > max_words) continue;
    if (!_looks_like_term(canonical) || key == text::lower(canonical)) continue;
    if (known_keys.count(key) || !produced.insert(key).second) continue;
    out.push_back({key, canonical});
  }
  return out;
}

}  // namespace core
