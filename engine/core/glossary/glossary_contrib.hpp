// glossary_contrib.hpp: the opt-in contribution of the user's own glossary pairs (spoken
// variant -> canonical term) to the maker's server, once each. A journal of what was sent,
// "glossary.contrib.sent.json" in the data folder, keeps a pair from going out twice and is
// shown to the user. A request carries the pairs, a domain label and the engine's version,
// nothing else.
//
// Thread-safety: every operation takes one lock, so the start-up flush and a page's flush
// never overlap (a flush holds it for its POST, at most the submitter's time-out). Never
// raises for a network or file failure: the POST's outcome is a FlushResult, file failures
// are logged (logger "orvel.glossary_contrib").
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/services/feedback_report.hpp"

namespace core {

inline constexpr std::size_t kContribMaxPairsPerFlush = 500;
inline constexpr std::size_t kContribJournalLimit = 500;
inline constexpr int kContribOutboxVersion = 1;

struct FlushResult {
  bool ok = false;
  long long sent = 0;
  long long skipped = 0;
  std::string error;
  std::string reason;  // "disabled", "no-url", "nothing", "throttled", "net" or "sent"
};

/// A normalised pair: both texts trimmed and non-empty.
struct ContribPair {
  std::string v, c;
  bool operator==(const ContribPair&) const = default;
};

struct ContribOptions {
  std::string domain;
  std::string version;
  bool enabled = false;
  double throttle_s = 0.0;  // below 0 counts as 0 (no throttle)
  std::optional<std::filesystem::path> outbox_path;  // none: the journal lives in memory
  feedback_report::Opener opener;                    // none: the submitter's HTTP POST
  std::function<double()> time_fn;                   // monotonic seconds; none: the system's
  std::function<std::string()> now_fn;               // journal stamps; none: UTC ISO 8601 to the second
  /// Cuts a POST in flight short when it turns true (engine shutdown).
  const std::atomic<bool>* cancel = nullptr;
};

class GlossaryContributor {
 public:
  /// Loads the journal file (a file that cannot be read is logged and the journal starts empty).
  GlossaryContributor(std::string url, ContribOptions options = {});
  virtual ~GlossaryContributor() = default;
  GlossaryContributor(const GlossaryContributor&) = delete;
  GlossaryContributor& operator=(const GlossaryContributor&) = delete;

  bool enabled() const { return opt_.enabled; }
  /// A URL is set (whether or not contribution is on).
  bool active() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& domain() const { return opt_.domain; }

  /// What a flush would send now: new pairs, each once, at most 500.
  std::vector<ContribPair> pending(const Json& pairs) const;
  bool should_send() const;
  /// The wire body {pairs: [{v, c}…], domain, version}.
  Json build_payload(const std::vector<ContribPair>& pairs) const;
  /// One send attempt with the new pairs of `pairs`.
  virtual FlushResult flush(const Json& pairs);
  /// Journal entries kept.
  virtual std::size_t sent_count() const;
  /// Journal items {variant, canonical, at}, newest first, at most max(0, limit).
  virtual Json journal(long long limit = 200) const;
  /// Empties the journal (and every pair known as sent); the number of entries it held.
  virtual long long clear_outbox();

 private:
  struct Entry {
    std::string v, c, at;
  };
  std::vector<ContribPair> pending_locked(const std::vector<ContribPair>& all) const;
  bool should_send_locked() const;
  double now_s() const;
  void record_sent_locked(const std::vector<ContribPair>& pairs);
  void rebuild_keys_locked();
  void load_outbox();
  void save_outbox_locked() const;

  const std::string url_;
  ContribOptions opt_;
  mutable std::mutex mu_;
  double last_sent_;
  std::vector<Entry> journal_;  // oldest first
  /// Pairs trimmed from the journal: no longer listed, still never sent again.
  std::vector<ContribPair> earlier_;
  std::set<std::string> sent_keys_;  // keys of journal_ and earlier_
};

}  // namespace core
