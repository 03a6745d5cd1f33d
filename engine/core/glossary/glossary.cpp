// glossary.cpp: the facade: its lock, the published snapshot, management and the calls into
// the store, the matching and the learning.
#include "core/glossary/glossary.hpp"

#include <algorithm>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/glossary/detail/glossary_detail.hpp"
#include "core/glossary/glossary_hint.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("orvel.glossary"); }

GlossaryValueError refused_pair() { return GlossaryValueError("нужны и вариант, и каноничный термин"); }

// Decides the const member enabled once, at construction. With the option off it returns before
// the probe, so load_fuzzy is not called and nothing is logged; an empty load_fuzzy counts as a
// matcher that loads.
bool fuzzy_loads(const GlossaryOptions& o) {
  if (!o.enabled) return false;
  if (o.load_fuzzy && !o.load_fuzzy()) {
    logger().warning("glossary: rapidfuzz не установлен — пост-коррекция отключена");
    return false;
  }
  return true;
}

}  // namespace

// Loads the snapshot anew, so the answer is the layer published at the moment of the call. The
// temporary pointer keeps the part alive to the end of the expression, and the name is copied into
// a string before that.
std::string detail::_source(const Glossary& glossary, std::string_view key) {
  return std::string(GlossaryView::source_name(glossary.snap_.load()->part(key).source(std::string(key))));
}

// Rows refer to their pairs by pointer, so each caller keeps the snapshot alive for as long as it
// uses them.
std::vector<GlossaryRow> Glossary::Snapshot::rows() const {
  std::vector<const GlossaryView*> views;
  for (const auto& p : parts) views.push_back(p.get());
  return rows_in_order(views);
}

namespace {

// effective and order run in parallel: order[i] is the place of effective[i] in the whole
// dictionary. It travels with the term so that terms from separate parts can be sorted into one
// sequence.
std::vector<GlossaryTerm> terms_of(const GlossaryView& v) {
  std::vector<GlossaryTerm> out;
  out.reserve(v.effective.size());
  for (std::size_t i = 0; i < v.effective.size(); ++i) out.push_back({v.effective[i].first, v.effective[i].second, v.order[i]});
  return out;
}

// position gives the index into both effective and order. A key without an effective term yields
// nullopt, which the keyed rebuild_ takes as nothing to remove or nothing to add.
std::optional<GlossaryTerm> term_of(const GlossaryView& v, const std::string& key) {
  auto it = v.position.find(key);
  if (it == v.position.end()) return std::nullopt;
  return GlossaryTerm{v.effective[it->second].first, v.effective[it->second].second, v.order[it->second]};
}

}  // namespace

// Reads every part from the store again. The constructor needs this form, since the keyed one
// copies a published snapshot and there is none yet; changes that may touch many keys use it too.
void Glossary::rebuild_() {
  auto next = std::make_shared<Snapshot>();
  std::vector<GlossaryTerm> all;
  for (std::size_t i = 0; i < GlossaryIndex::kParts; ++i) {
    next->parts[i] = std::make_shared<const GlossaryView>(store_.view(i));
    const std::vector<GlossaryTerm> terms = terms_of(*next->parts[i]);
    all.insert(all.end(), terms.begin(), terms.end());
    next->size += terms.size();
  }
  // The parts divide the terms by key, so the joined list is grouped by part. Sorting by order
  // restores the dictionary's sequence before the index is built from it.
  std::sort(all.begin(), all.end(), [](const GlossaryTerm& a, const GlossaryTerm& b) { return a.order < b.order; });
  next->index = GlossaryIndex(all, max_window);
  next->user_count = store_.user_count();
  // The finished snapshot replaces the old one in a single step. A reader that loaded the old one
  // keeps it alive through its own shared pointer until it is done.
  snap_.store(std::move(next));
}

void Glossary::rebuild_(std::initializer_list<std::string_view> changed) {
  const auto current = snap_.load();
  auto next = std::make_shared<Snapshot>(*current);  // shares every part and table
  // Folds equal keys: update_term passes the same key twice when only the canonical term changes,
  // and its fuzzy entry must then be removed and added just once.
  const std::set<std::string> keys(changed.begin(), changed.end());
  // Two keys can fall into the same part; the set makes that part be rebuilt once.
  std::set<std::size_t> stale;
  for (const std::string& k : keys) stale.insert(GlossaryIndex::part_of(k));
  for (std::size_t i : stale) {
    // next still holds the old view here, so its count must come off before the view is replaced.
    // Example: size 200 and a part growing from 7 terms to 8 gives 200 - 7 + 8 = 201.
    next->size -= next->parts[i]->effective.size();
    next->parts[i] = std::make_shared<const GlossaryView>(store_.view(i));
    next->size += next->parts[i]->effective.size();
    next->index.set_part(i, terms_of(*next->parts[i]));
  }
  // Runs after the views are replaced, because it compares the old snapshot with the new one. An
  // added key has only a new term, a removed key only an old one, and a changed canonical term has
  // both, the old leaving first.
  for (const std::string& k : keys) {
    if (auto was = term_of(current->part(k), k)) next->index.remove_fuzzy(*was);
    if (auto now = term_of(next->part(k), k)) next->index.add_fuzzy(*now);
  }
  next->user_count = store_.user_count();
  snap_.store(std::move(next));
}

// Leaves time_fn and load_fuzzy empty, so the system's clock is used and the matcher counts as
// loadable. A missing path reaches the loader as an empty one.
std::shared_ptr<Glossary> Glossary::from_config(std::optional<fs::path> path, int fuzzy_threshold, int max_window,
                                                bool enabled, std::optional<fs::path> user_path,
                                                std::optional<fs::path> candidates_path,
                                                std::optional<fs::path> stats_path) {
  GlossaryOptions o;
  o.fuzzy_threshold = fuzzy_threshold;
  o.max_window = max_window;
  o.enabled = enabled;
  o.user_path = std::move(user_path);
  o.candidates_path = std::move(candidates_path);
  o.stats_path = std::move(stats_path);
  return std::make_shared<Glossary>(detail::_load_mapping(path.value_or(fs::path())), std::move(o));
}

// A max_window below 1 is raised to 1. A disabled glossary still loads its layers and can be
// managed; only correct and asr_hint look at enabled.
Glossary::Glossary(std::optional<GlossaryMapping> mapping, GlossaryOptions o)
    : fuzzy_threshold(o.fuzzy_threshold),
      max_window(std::max(1, o.max_window)),
      enabled(fuzzy_loads(o)),
      store_(mapping ? *mapping : DEFAULT_GLOSSARY, {o.user_path, o.candidates_path, o.stats_path}),
      learn_(std::move(o.time_fn)) {
  learn_.set_hits(store_.load_stats());
  store_.load_user();
  store_.load_candidates(learn_.queue());
  // Comes after the loads, so the first snapshot already includes the user's terms.
  rebuild_();
}

// Counts made since the last synced save reach the disk at the end.
Glossary::~Glossary() { learn_.flush_hits(store_); }

std::string Glossary::normalize_variant(std::string_view variant) { return GlossaryStore::normalize_variant(variant); }

// ---------------------------------------------------------------------------------------------
// Correction

std::string Glossary::correct(std::string_view input) {
  if (!enabled || input.empty()) return std::string(input);
  // One snapshot serves the whole text, so an edit published meanwhile cannot mix two dictionaries
  // in one result.
  const auto snap = snap_.load();
  GlossaryIndex::Corrected out = snap->index.correct(input, fuzzy_threshold);
  // Only a text with replacements goes on to the counter, which takes lock_.
  if (out.hits > 0) bump_hits_(out.hits);
  return std::move(out.text);
}

// Counts under lock_ but writes the file after releasing it, so a slow disk does not hold up
// edits. count_hits returns a save only when one is due; otherwise the count waits in memory.
void Glossary::bump_hits_(long long n) {
  std::optional<GlossaryLearner::HitSave> due;
  {
    std::lock_guard<std::mutex> g(lock_);
    due = learn_.count_hits(n, store_);
  }
  if (due) learn_.save_hits(*due, store_);
}

long long Glossary::hits_total() const { return learn_.hits(); }

std::string Glossary::asr_hint(std::size_t max_terms) const {
  if (!enabled) return {};
  // The temporary snapshot lives until the end of this expression, which keeps the rows valid
  // while the hint is built.
  return recognition_hint(snap_.load()->rows(), max_terms);
}

// Several variants may share a canonical term; the first row that has it fixes its place. Rows
// leading to X, Y, X give X, Y.
std::vector<std::string> Glossary::canonical_terms() const {
  const auto snap = snap_.load();
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const GlossaryRow& r : snap->rows())
    if (seen.insert(r.pair->second).second) out.push_back(r.pair->second);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading and managing the layers

std::size_t Glossary::size() const { return snap_.load()->size; }

std::size_t Glossary::user_count() const { return snap_.load()->user_count; }

std::vector<GlossaryEntry> Glossary::entries() const {
  const auto snap = snap_.load();
  std::vector<GlossaryRow> rows = snap->rows();
  std::sort(rows.begin(), rows.end(), [](const GlossaryRow& a, const GlossaryRow& b) {
    return a.source != b.source ? a.source < b.source : a.pair->first < b.pair->first;
  });
  std::vector<GlossaryEntry> out;
  out.reserve(rows.size());
  for (const GlossaryRow& r : rows)
    out.push_back({r.pair->first, r.pair->second, std::string(GlossaryView::source_name(r.source))});
  return out;
}

// Sorts by variant alone, unlike entries, so learned, user and built-in lines are mixed.
std::string Glossary::export_text() const {
  const auto snap = snap_.load();
  std::vector<GlossaryRow> rows = snap->rows();
  std::sort(rows.begin(), rows.end(), [](const GlossaryRow& a, const GlossaryRow& b) { return a.pair->first < b.pair->first; });
  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (const GlossaryRow& r : rows) lines.push_back(r.pair->first + "," + r.pair->second);
  return text::join(lines, "\n");
}

namespace {
/// The stored form of a pair, or the refusal message.
std::pair<std::string, std::string> checked_pair(std::string_view variant, std::string_view canonical, int max_window) {
  // Input made only of blanks becomes empty here and is refused like missing input.
  std::string key = Glossary::normalize_variant(variant);
  std::string canon = text::strip(canonical);
  if (key.empty() || canon.empty()) throw refused_pair();
  // Words are counted after normalising, so extra blanks do not matter. With max_window 3, "a b c"
  // passes and "a b c d" is refused.
  if (text::count_words(key) > static_cast<std::size_t>(max_window))
    throw GlossaryValueError("вариант длиннее " + std::to_string(max_window) +
                             " слов — не сматчится при распознавании");
  return {std::move(key), std::move(canon)};
}
}  // namespace

// Takes lock_ itself, so the caller must not hold it. The pair is checked first, which leaves the
// store and the file untouched by a refusal; the store, the snapshot and the file then change
// under one lock, so saves follow the order of the edits.
GlossaryEntry Glossary::add_locked_(std::string_view variant, std::string_view canonical, bool learned) {
  auto [key, canon] = checked_pair(variant, canonical, max_window);
  {
    std::lock_guard<std::mutex> g(lock_);
    store_.put(key, canon, learned);
    rebuild_({key});
    store_.save_user();
  }
  return {key, canon, detail::_source(*this, key)};
}

GlossaryEntry Glossary::add_term(std::string_view variant, std::string_view canonical) {
  return add_locked_(variant, canonical, false);
}

GlossaryEntry Glossary::learn(std::string_view variant, std::string_view canonical) {
  return add_locked_(variant, canonical, true);
}

bool Glossary::remove_term(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  std::lock_guard<std::mutex> g(lock_);
  const bool changed = store_.remove(key);
  // When nothing was removed, the snapshot and the file stay as they are.
  if (changed) {
    rebuild_({key});
    store_.save_user();
  }
  return changed;
}

// The new pair is checked before the old term goes, and both happen in one change, so
// readers never see the term missing.
GlossaryEntry Glossary::update_term(std::string_view old_variant, std::string_view variant,
                                    std::string_view canonical) {
  auto [key, canon] = checked_pair(variant, canonical, max_window);
  const std::string old_key = normalize_variant(old_variant);
  {
    std::lock_guard<std::mutex> g(lock_);
    // The removal must come first: if both variants normalise to the same key, the reverse order
    // would delete the pair just written. Its result is ignored, so an unknown old variant turns
    // the edit into a plain addition.
    store_.remove(old_key);
    store_.put(key, canon, false);
    rebuild_({old_key, key});
    store_.save_user();
  }
  return {key, canon, detail::_source(*this, key)};
}

StarterAdded Glossary::add_starter_set(std::string_view set_id) {
  const StarterSetDef* set = nullptr;
  for (const StarterSetDef& s : STARTER_SETS())
    if (s.id == set_id) set = &s;
  // Thrown before lock_ is taken and before anything changes.
  if (!set) throw GlossaryValueError("стартовый набор " + text::repr(set_id) + " неизвестен");
  int added = 0;
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [variant, canonical] : set->terms) {
    const std::string key = normalize_variant(variant);
    // An overlong variant is passed over rather than refused, so the rest of the set still goes
    // in.
    if (text::count_words(key) > static_cast<std::size_t>(max_window)) continue;
    if (store_.merge(key, canonical)) ++added;
  }
  // One full rebuild after the loop replaces a rebuild per term.
  rebuild_();
  store_.save_user();
  return {added, set->label};
}

ImportResult Glossary::import_text(std::string_view raw) {
  // Parsing is done before lock_ is taken, so a long text does not hold up other changes.
  const GlossaryMapping pairs = detail::_parse_pairs(raw);
  ImportResult r;
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& [left, right] : pairs) {
    const std::string key = normalize_variant(left);
    std::string canon = text::strip(right);
    // A bad pair is counted and the import goes on. With max_window 3, five pairs of which one
    // lacks a canonical term and one has a four-word variant give added 3, skipped 2.
    if (key.empty() || canon.empty() || text::count_words(key) > static_cast<std::size_t>(max_window)) {
      ++r.skipped;
      continue;
    }
    store_.put(key, std::move(canon), false);
    ++r.added;
  }
  if (r.added > 0) {
    rebuild_();
    store_.save_user();
  }
  return r;
}

ClearedUser Glossary::clear_user() {
  std::lock_guard<std::mutex> g(lock_);
  // Read before the clearing, which empties what is being counted.
  const ClearedUser r{static_cast<int>(store_.user_count()), static_cast<int>(learn_.queue().items.size())};
  store_.clear_user();
  learn_.clear_queue();
  rebuild_();
  store_.save_user();
  store_.save_candidates(learn_.queue());
  learn_.clear_hits(store_);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Learning

std::vector<GlossaryCandidate> Glossary::capture(std::string_view before, std::string_view after) {
  std::vector<std::string> known;
  // Held for the loop: a range over a member of the temporary would outlive the snapshot
  // when another thread swaps it meanwhile.
  const auto current = snap_.load();
  for (const auto& p : current->parts)
    for (const auto& e : p->effective) known.push_back(e.first);
  // The comparison runs without lock_, against the variants of the snapshot held above.
  const std::vector<Suggestion> suggestions = suggest_corrections(before, after, known, max_window);
  if (suggestions.empty()) return {};
  std::lock_guard<std::mutex> g(lock_);
  // Loaded again under lock_: a term may have been added since the first load, and no change can
  // be published while the lock is held. The predicate tells enqueue which keys the dictionary
  // already has.
  const auto snap = snap_.load();
  std::vector<GlossaryCandidate> out = learn_.enqueue(
      suggestions, [&](const std::string& key) { return snap->part(key).position.count(key) != 0; });
  if (!out.empty()) store_.save_candidates(learn_.queue());
  return out;
}

std::vector<GlossaryCandidate> Glossary::candidates() const {
  std::vector<GlossaryCandidate> out;
  {
    std::lock_guard<std::mutex> g(lock_);
    out = learn_.queued();
  }
  // Sorts the copy once lock_ is released.
  GlossaryLearner::sort_by_count(out);
  return out;
}

std::size_t Glossary::candidate_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return learn_.queue().items.size();
}

// Works in two locked steps with learn between them. learn takes lock_ itself and the mutex is not
// re-entrant, so the lock must be released before that call.
GlossaryEntry Glossary::approve_candidate(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  CandidateQueue::Item taken;
  std::size_t at = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto found = learn_.take(key);
    if (!found) throw GlossaryValueError("кандидат не найден");
    taken = std::move(found->first);
    at = found->second;
    store_.save_candidates(learn_.queue());
  }
  try {
    return learn(key, taken.canonical);
  } catch (const GlossaryValueError&) {
    // A refused pair goes back to its place in the queue.
    std::lock_guard<std::mutex> g(lock_);
    // Uses the index remembered by take. For example, a queued three-word variant under max_window
    // 2 is refused by checked_pair and returns here; the caller still gets the error.
    learn_.put_back(at, key, taken);
    store_.save_candidates(learn_.queue());
    throw;
  }
}

bool Glossary::dismiss_candidate(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  std::lock_guard<std::mutex> g(lock_);
  const bool queued = learn_.dismiss(key);
  store_.save_candidates(learn_.queue());
  return queued;
}

}  // namespace core
