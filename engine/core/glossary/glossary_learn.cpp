// glossary_learn.cpp: suggestions from edits, the candidate queue and the hit counter.
#include "core/glossary/glossary_learn.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/seqmatch.hpp"
#include "base/text.hpp"
#include "core/glossary/detail/glossary_detail.hpp"

namespace core {

namespace {
// Seconds between two saves of the counter. Corrections counted sooner stay in memory, and the
// next save carries the whole total.
constexpr double kStatsSaveInterval = 2.0;
// A save makes the count visible in the file at once, which a crash of the program keeps; a
// synced one (data and rename on the disk: tens of milliseconds on a busy disk) comes at most
// this often, and at the end. A crash of the whole system loses at most this stretch of
// counting, and a long transcript does not wait on the disk.
constexpr double kStatsSyncInterval = 600.0;
}  // namespace

namespace detail {

// One Latin letter in either case is enough: "A/B-тест" passes, while "2024" or a purely Cyrillic
// word does not.
bool _looks_like_term(std::string_view text) {
  for (char32_t c : text::decode_utf8(text::lower(text)))
    if (c >= U'a' && c <= U'z') return true;
  return false;
}

}  // namespace detail

std::vector<Suggestion> suggest_corrections(std::string_view before, std::string_view after,
                                            const std::vector<std::string>& known, int max_words) {
  std::set<std::string> known_keys;
  for (const std::string& k : known) known_keys.insert(GlossaryStore::normalize_variant(k));
  const std::vector<std::string> a = text::split(before), b = text::split(after);
  if (a.empty() || b.empty()) return {};
  // The alignment runs on lower-cased copies, so a word changed in case alone is no replacement.
  // The results come from `a` and `b`, which keep the canonical's own case.
  std::vector<std::string> la, lb;
  for (const auto& w : a) la.push_back(text::lower(w));
  for (const auto& w : b) lb.push_back(text::lower(w));
  std::vector<Suggestion> out;
  std::set<std::string> produced;
  const seqmatch::SequenceMatcher<std::string> matcher(la, lb, seqmatch::Options{.autojunk = false});
  // For "смотрим серп сегодня" edited to "смотрим SERP сегодня", one replace opcode covers word 1
  // on both sides and yields {"серп", "SERP"}.
  for (const seqmatch::Opcode& op : matcher.get_opcodes()) {
    if (op.tag != seqmatch::Tag::replace) continue;
    const std::string variant = text::join(std::vector<std::string>(a.begin() + op.i1, a.begin() + op.i2), " ");
    const std::string canonical = text::join(std::vector<std::string>(b.begin() + op.j1, b.begin() + op.j2), " ");
    const std::string key = GlossaryStore::normalize_variant(variant);
    if (key.empty() || canonical.empty()) continue;
    if (static_cast<int>(text::count_words(key)) > max_words) continue;
    if (!detail::_looks_like_term(canonical) || key == text::lower(canonical)) continue;
    // `produced` is filled after the other filters, so a rejected pair does not block a later one:
    // "серп" changed to "выдача" is refused for having no Latin letter, and a later "SERP" is
    // still proposed.
    if (known_keys.count(key) || !produced.insert(key).second) continue;
    out.push_back({key, canonical});
  }
  return out;
}

// The fallback is a monotonic clock because the pacing subtracts times; a wall clock set back
// would hold saves up.
GlossaryLearner::GlossaryLearner(std::function<double()> time)
    : time_(time ? std::move(time) : [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      }) {}

std::vector<GlossaryCandidate> GlossaryLearner::enqueue(const std::vector<Suggestion>& suggestions,
                                                        const std::function<bool(const std::string&)>& known) {
  std::vector<GlossaryCandidate> out;
  std::set<std::string> reported;
  for (const Suggestion& sg : suggestions) {
    if (queue_.dismissed.count(sg.variant) || known(sg.variant)) continue;
    int count = 1;
    if (CandidateQueue::Item* c = queue_.items.find(sg.variant)) {
      c->count += 1;
      // The latest correction wins, while the count carries over from earlier ones.
      c->canonical = sg.canonical;
      count = c->count;
    } else {
      queue_.items.set(sg.variant, CandidateQueue::Item{sg.canonical, 1});
    }
    reported.insert(sg.variant);
    out.push_back({sg.variant, sg.canonical, count});
  }
  if (queue_.items.size() > kMaxCandidates) {
    // Most frequent first; what this capture reported always stays.
    auto items = queue_.items.items();
    // The sort is stable, so among equal counts the entries further back in the queue are dropped
    // first.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    // With 201 queued and 2 reported, 198 others stay and the total is 200. With 200 or more
    // reported, the guard gives 0 instead of wrapping round, and the queue may exceed the cap.
    const std::size_t others = kMaxCandidates > reported.size() ? kMaxCandidates - reported.size() : 0;
    std::vector<std::pair<std::string, CandidateQueue::Item>> kept;
    std::size_t taken = 0;
    for (auto& item : items) {
      if (reported.count(item.first)) kept.push_back(std::move(item));
      else if (taken < others) {
        kept.push_back(std::move(item));
        ++taken;
      }
    }
    queue_.items.assign(std::move(kept));
  }
  return out;
}

std::vector<GlossaryCandidate> GlossaryLearner::queued() const {
  std::vector<GlossaryCandidate> out;
  for (const auto& [k, c] : queue_.items.items()) out.push_back({k, c.canonical, c.count});
  return out;
}

void GlossaryLearner::sort_by_count(std::vector<GlossaryCandidate>& candidates) {
  // The variant breaks ties, so the unstable sort still gives one definite order.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.variant < b.variant;
  });
}

std::optional<std::pair<CandidateQueue::Item, std::size_t>> GlossaryLearner::take(const std::string& key) {
  const CandidateQueue::Item* c = queue_.items.find(key);
  if (!c) return std::nullopt;
  // Copied before the erase, which ends the life of what `c` points to.
  CandidateQueue::Item taken = *c;
  const std::size_t at = *queue_.items.erase(key);
  return std::make_pair(std::move(taken), at);
}

void GlossaryLearner::put_back(std::size_t at, const std::string& key, const CandidateQueue::Item& item) {
  if (!queue_.items.contains(key)) queue_.items.insert_at(at, key, item);
}

// The key is remembered even when it was not queued, so enqueue skips it from then on, until
// clear_queue forgets the dismissals too.
bool GlossaryLearner::dismiss(const std::string& key) {
  const bool queued = queue_.items.erase(key).has_value();
  queue_.dismissed.insert(key);
  return queued;
}

void GlossaryLearner::clear_queue() {
  queue_.items.clear();
  queue_.dismissed.clear();
}

// Decides on a save but leaves the writing to save_hits, so the caller can release its own lock
// before touching the file. Calls at 0, 1 and 2.5 seconds give a synced save, none, and a plain
// one.
std::optional<GlossaryLearner::HitSave> GlossaryLearner::count_hits(long long n, const GlossaryStore& store) {
  hits_ += n;
  if (!store.keeps_stats()) return std::nullopt;
  const double now = time_();
  if (now - hits_saved_at_ < kStatsSaveInterval) return std::nullopt;
  hits_saved_at_ = now;
  const bool synced = now - hits_synced_at_ >= kStatsSyncInterval;
  if (synced) hits_synced_at_ = now;
  return HitSave{hits_, clear_epoch_, synced};
}

void GlossaryLearner::save_hits(const HitSave& save, const GlossaryStore& store) {
  std::lock_guard<std::mutex> io(stats_io_);
  if (save.epoch != clear_epoch_) return;  // a wipe came in between: its zero stands
  store.save_stats(save.hits, save.synced);
  // A plain save does not count here, so flush_hits still writes that value out to the disk.
  if (save.synced) synced_hits_ = save.hits;
}

void GlossaryLearner::flush_hits(const GlossaryStore& store) {
  if (!store.keeps_stats()) return;
  std::lock_guard<std::mutex> io(stats_io_);
  // Read once, so the value compared, written and recorded is the same even if the atomic changes
  // meanwhile.
  const long long hits = hits_;
  if (hits == synced_hits_) return;
  store.save_stats(hits, true);
  synced_hits_ = hits;
}

void GlossaryLearner::clear_hits(const GlossaryStore& store) {
  hits_ = 0;
  if (!store.keeps_stats()) return;
  // Waits for a write under way, whose file is then removed below. The new epoch makes save_hits
  // drop any save decided before the wipe.
  std::lock_guard<std::mutex> io(stats_io_);
  ++clear_epoch_;
  synced_hits_ = 0;  // no file is a zero on the disk
  store.remove_stats();
}

}  // namespace core
