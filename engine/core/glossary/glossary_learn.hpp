// glossary_learn.hpp: learning from the user's corrections. Term pairs proposed from an edit
// (suggest_corrections) feed a queue of candidates, counted up on each repeat, capped at the
// most frequent 200 and dismissed for good on request; a counter of corrections made is
// saved at most every two seconds, synced to the disk at most every ten minutes and at the end.
//
// Thread-safety: the queue and the counter's pacing are the caller's to serialise (the
// Glossary facade holds its lock around them); the count itself reads without a lock, and the
// counter's own lock keeps one write of its file at a time and none across a wipe, taken
// after the facade's lock when both are held. Failure: nothing here throws for a file; the
// store logs its failures.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "core/glossary/glossary_store.hpp"

namespace core {

struct GlossaryCandidate {
  std::string variant, canonical;
  int count = 1;
  Json to_json() const { return Json{{"variant", variant}, {"canonical", canonical}, {"count", count}}; }
};

/// A term pair proposed from an edit.
struct Suggestion {
  std::string variant;  // normalised
  std::string canonical;
  Json to_json() const { return Json{{"variant", variant}, {"canonical", canonical}}; }
  bool operator==(const Suggestion&) const = default;
};

/// Term pairs from the spans an edit replaced: the words of `before` and `after` (split at
/// white space) are aligned compared in lower case; each replaced run whose before side has
/// at most `max_words` words and whose after side looks like a term gives {variant, canonical},
/// unless the variant equals the lower-cased canonical, is in `known` (any spacing or case)
/// or was already proposed. Stores nothing.
std::vector<Suggestion> suggest_corrections(std::string_view before, std::string_view after,
                                            const std::vector<std::string>& known = {}, int max_words = 3);

class GlossaryLearner {
 public:
  static constexpr std::size_t kMaxCandidates = 200;

  /// `time`: seconds of a monotonic clock, pacing the counter's saves.
  explicit GlossaryLearner(std::function<double()> time);
  GlossaryLearner(const GlossaryLearner&) = delete;
  GlossaryLearner& operator=(const GlossaryLearner&) = delete;

  CandidateQueue& queue() { return queue_; }
  const CandidateQueue& queue() const { return queue_; }

  /// Queues the suggestions neither dismissed nor in `known` (or counts them up), then trims
  /// the queue to the most frequent kMaxCandidates, keeping every pair reported; the pairs
  /// queued or counted up.
  std::vector<GlossaryCandidate> enqueue(const std::vector<Suggestion>& suggestions,
                                         const std::function<bool(const std::string&)>& known);
  /// The queued candidates in queue order.
  std::vector<GlossaryCandidate> queued() const;
  /// Most frequent first, then by variant.
  static void sort_by_count(std::vector<GlossaryCandidate>& candidates);
  /// Takes a candidate out of the queue with its place; none when it is not queued.
  std::optional<std::pair<CandidateQueue::Item, std::size_t>> take(const std::string& key);
  /// Puts a taken candidate back at its place unless the key was queued again meanwhile.
  void put_back(std::size_t at, const std::string& key, const CandidateQueue::Item& item);
  /// Forgets a candidate for good; whether it was queued.
  bool dismiss(const std::string& key);
  void clear_queue();

  /// A counter value due to be written, the wipe it was counted after, and whether the save
  /// waits until the file is on the disk.
  struct HitSave {
    long long hits = 0;
    unsigned epoch = 0;
    bool synced = false;
  };
  long long hits() const { return hits_; }
  /// The count as stored (construction).
  void set_hits(long long hits) {
    hits_ = hits;
    synced_hits_ = hits;
  }
  /// Counts `n` corrections; a save when the counter is stored and the last one is old enough.
  [[nodiscard]] std::optional<HitSave> count_hits(long long n, const GlossaryStore& store);
  /// Writes a due save unless a wipe came in between (its zero stands). Takes the counter's lock.
  void save_hits(const HitSave& save, const GlossaryStore& store);
  /// Writes and syncs the count unless the disk has it already (the glossary's end). Takes the
  /// counter's lock.
  void flush_hits(const GlossaryStore& store);
  /// Zeroes the counter and removes its file. Takes the counter's lock.
  void clear_hits(const GlossaryStore& store);

 private:
  CandidateQueue queue_;
  std::function<double()> time_;
  std::atomic<long long> hits_{0};
  double hits_saved_at_ = -1000000000.0;
  double hits_synced_at_ = -1000000000.0;  // the first save is synced
  long long synced_hits_ = 0;              // the count the disk has, under stats_io_
  std::mutex stats_io_;                  // one counter write at a time, and none across a wipe
  std::atomic<unsigned> clear_epoch_{0};  // bumped by each wipe
};

}  // namespace core
