/*
 * Sends glossary pairs that have not gone out before and remembers those that have. Incoming JSON
 * is reduced to trimmed pairs, filtered against the keys already sent, capped, throttled and
 * posted; only a successful post is recorded, so a failed batch is offered again by a later call.
 * The record is a dated journal of bounded length, the older pairs cut from it, and a key set
 * covering both. One mutex guards them, and methods ending in _locked expect the caller to hold
 * it. Construction loads the record from its file, and each change writes it back whole.
 */
#include "core/glossary/glossary_contrib.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/user_layer.hpp"
#include "core/glossary/detail/contrib_detail.hpp"

namespace core {

namespace {

namespace fs = std::filesystem;

log::Logger& logger() { return log::get("orvel.glossary_contrib"); }

// The NUL between the texts keeps different pairs apart: "ab" with "c" and "a" with "bc" would
// otherwise give the same key.
std::string key_of(const std::string& v, const std::string& c) { return v + '\0' + c; }

/// A member's text: null, false, zero and empty count as empty; others as text, trimmed.
std::string member_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !truthy(*it)) return {};
  return text::strip(to_text(*it));
}

/// `primary` when the object has that member (even empty), else `fallback`.
std::string either(const Json& obj, const char* primary, const char* fallback) {
  // The fallback is not tried for an empty primary: an object with an empty "variant" and a filled
  // "v" gives empty text, and _norm_pairs drops the pair.
  return obj.contains(primary) ? member_text(obj, primary) : member_text(obj, fallback);
}

/// A loaded member's text: missing counts as empty; trimmed when asked.
std::string loaded_text(const Json& obj, const char* key, bool trim) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  const std::string s = to_text(*it);
  return trim ? text::strip(s) : s;
}

std::string utc_now_iso() { return local_time_with_offset(system_clock().time(), 0).iso_seconds(); }

}  // namespace

// Starting last_sent_ at minus infinity makes the elapsed time infinite, so the first send is
// never throttled.
GlossaryContributor::GlossaryContributor(std::string url, ContribOptions options)
    : url_(std::move(url)), opt_(std::move(options)), last_sent_(-std::numeric_limits<double>::infinity()) {
  opt_.throttle_s = std::max(0.0, opt_.throttle_s);
  // An empty path becomes none, so loading and saving need to test only the optional.
  if (opt_.outbox_path && opt_.outbox_path->empty()) opt_.outbox_path.reset();
  load_outbox();
}

// Anything but an array gives an empty list. Malformed elements are dropped here, before flush
// counts, so they do not appear in its skipped figure.
std::vector<ContribPair> detail::_norm_pairs(const Json& pairs) {
  std::vector<ContribPair> out;
  if (!pairs.is_array()) return out;
  for (const Json& el : pairs) {
    if (!el.is_object()) continue;
    ContribPair p{either(el, "variant", "v"), either(el, "canonical", "c")};
    if (!p.v.empty() && !p.c.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<ContribPair> GlossaryContributor::pending_locked(const std::vector<ContribPair>& all) const {
  std::vector<ContribPair> fresh;
  std::set<std::string> seen;
  for (const ContribPair& p : all) {
    // Pairs beyond the cap are left for later: once a batch is recorded, its keys are filtered out
    // and the next ones move up. 1200 new pairs take three successful flushes, of 500, 500 and
    // 200.
    if (fresh.size() >= kContribMaxPairsPerFlush) break;
    const std::string key = key_of(p.v, p.c);
    if (sent_keys_.count(key) || !seen.insert(key).second) continue;
    fresh.push_back(p);
  }
  return fresh;
}

std::vector<ContribPair> GlossaryContributor::pending(const Json& pairs) const {
  const std::vector<ContribPair> all = detail::_norm_pairs(pairs);
  std::lock_guard g(mu_);
  return pending_locked(all);
}

// A steady clock keeps changes of the wall clock from stretching or shortening the throttle
// interval.
double GlossaryContributor::now_s() const {
  if (opt_.time_fn) return opt_.time_fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool GlossaryContributor::should_send_locked() const {
  if (opt_.throttle_s <= 0.0) return true;
  return now_s() - last_sent_ >= opt_.throttle_s;
}

bool GlossaryContributor::should_send() const {
  std::lock_guard g(mu_);
  return should_send_locked();
}

Json GlossaryContributor::build_payload(const std::vector<ContribPair>& pairs) const {
  Json list = Json::array();
  for (const ContribPair& p : pairs) list.push_back(Json{{"v", p.v}, {"c", p.c}});
  return Json{{"pairs", std::move(list)}, {"domain", opt_.domain}, {"version", opt_.version}};
}

FlushResult GlossaryContributor::flush(const Json& pairs) {
  FlushResult r;
  if (!opt_.enabled) {
    r.reason = "disabled";
    return r;
  }
  if (url_.empty()) {
    r.reason = r.error = "no-url";
    return r;
  }
  const std::vector<ContribPair> all = detail::_norm_pairs(pairs);
  std::lock_guard g(mu_);
  const std::vector<ContribPair> fresh = pending_locked(all);
  // Covers pairs already sent, repeats within the input and those over the cap. Ten pairs with
  // four sent and one repeated leave five fresh and five skipped.
  r.skipped = static_cast<long long>(all.size() - fresh.size());
  // Tested before the throttle, so having nothing to send counts as success and does not start an
  // interval.
  if (fresh.empty()) {
    r.ok = true;
    r.reason = "nothing";
    return r;
  }
  if (!should_send_locked()) {
    r.reason = "throttled";
    return r;
  }
  last_sent_ = now_s();  // a failed attempt starts the interval too
  const feedback_report::SubmitResult sent = feedback_report::submit(
      url_, build_payload(fresh), feedback_report::kSubmitTimeoutS, opt_.opener, opt_.cancel);
  if (!sent.ok) {
    logger().info("словарь-вклад: отправка не удалась: %s", sent.error);
    r.error = sent.error;
    r.reason = "net";
    return r;
  }
  // Reached only after a successful post; the lock has been held since the pairs were chosen, so
  // no other flush can pick them in between.
  record_sent_locked(fresh);
  logger().info("словарь-вклад: отправлено новых пар: %d (домен %r)", static_cast<long long>(fresh.size()),
                opt_.domain);
  r.ok = true;
  r.sent = static_cast<long long>(fresh.size());
  r.reason = "sent";
  return r;
}

void GlossaryContributor::record_sent_locked(const std::vector<ContribPair>& pairs) {
  // One stamp is taken for the whole batch.
  const std::string at = opt_.now_fn ? opt_.now_fn() : utc_now_iso();
  for (const ContribPair& p : pairs) {
    sent_keys_.insert(key_of(p.v, p.c));
    journal_.push_back(Entry{p.v, p.c, at});
  }
  // Example: 400 entries plus a batch of 300 make 700, so the oldest 200 move to earlier_ and 500
  // stay.
  if (journal_.size() > kContribJournalLimit) {
    // The oldest entries leave the listing but stay known as sent, so they never go out twice.
    const auto cut = journal_.end() - static_cast<std::ptrdiff_t>(kContribJournalLimit);
    for (auto it = journal_.begin(); it != cut; ++it) earlier_.push_back(ContribPair{it->v, it->c});
    journal_.erase(journal_.begin(), cut);
    rebuild_keys_locked();
  }
  save_outbox_locked();
}

// The journal's keys go in first, so a pair found in both lists is dropped from earlier_. The key
// set must end up covering both lists, or a trimmed pair would count as new.
void GlossaryContributor::rebuild_keys_locked() {
  sent_keys_.clear();
  std::vector<ContribPair> kept;
  for (const Entry& e : journal_) sent_keys_.insert(key_of(e.v, e.c));
  for (const ContribPair& p : earlier_)
    if (sent_keys_.insert(key_of(p.v, p.c)).second) kept.push_back(p);
  earlier_ = std::move(kept);  // one entry per pair, none that the journal still lists
}

std::size_t GlossaryContributor::sent_count() const {
  std::lock_guard g(mu_);
  return journal_.size();
}

Json GlossaryContributor::journal(long long limit) const {
  std::lock_guard g(mu_);
  Json items = Json::array();
  // The sign is tested before the cast, since a negative limit would turn into a huge unsigned
  // number.
  const std::size_t n = limit <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(limit), journal_.size());
  for (std::size_t i = 0; i < n; ++i) {
    // New entries are appended at the back, so this reads backwards: with three entries and limit
    // 2 it takes indexes 2 and 1.
    const Entry& e = journal_[journal_.size() - 1 - i];
    items.push_back(Json{{"variant", e.v}, {"canonical", e.c}, {"at", e.at}});
  }
  return items;
}

// With the keys gone, the same pairs count as new again. last_sent_ is kept, so a running throttle
// interval still applies.
long long GlossaryContributor::clear_outbox() {
  std::lock_guard g(mu_);
  const auto n = static_cast<long long>(journal_.size());
  journal_.clear();
  earlier_.clear();
  sent_keys_.clear();
  save_outbox_locked();
  return n;
}

// Takes no lock, as it runs only from the constructor. A missing file is no error and leaves the
// record empty.
void GlossaryContributor::load_outbox() {
  if (!opt_.outbox_path) return;
  const fs::path& path = *opt_.outbox_path;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  Json doc;
  try {
    doc = loads(read_file(path));
  } catch (const std::exception& e) {
    logger().warning("словарь-вклад: не прочитать outbox %s: %s", path_utf8(path), std::string(e.what()));
    return;
  }
  if (!doc.is_object()) return;
  auto sent = doc.find("sent");
  if (sent == doc.end() || !sent->is_array()) return;
  for (const Json& el : *sent) {
    if (!el.is_object()) continue;
    // Trimmed as _norm_pairs does, so the keys built from the file match those of incoming pairs.
    Entry e{loaded_text(el, "v", true), loaded_text(el, "c", true), loaded_text(el, "at", false)};
    if (e.v.empty() || e.c.empty()) continue;
    sent_keys_.insert(key_of(e.v, e.c));
    journal_.push_back(std::move(e));
  }
  auto earlier = doc.find("sent_earlier");
  if (earlier != doc.end() && earlier->is_array()) {
    for (const Json& el : *earlier) {
      if (!el.is_object()) continue;
      ContribPair p{loaded_text(el, "v", true), loaded_text(el, "c", true)};
      // The insert doubles as the duplicate test, which is why the journal has to be loaded first.
      if (!p.v.empty() && !p.c.empty() && sent_keys_.insert(key_of(p.v, p.c)).second) earlier_.push_back(std::move(p));
    }
  }
}

void GlossaryContributor::save_outbox_locked() const {
  if (!opt_.outbox_path) return;
  const fs::path& path = *opt_.outbox_path;
  Json sent = Json::array();
  for (const Entry& e : journal_) sent.push_back(Json{{"v", e.v}, {"c", e.c}, {"at", e.at}});
  Json doc = {{"version", kContribOutboxVersion}, {"sent", std::move(sent)}};
  // Written only when there is something to list; loading accepts its absence.
  if (!earlier_.empty()) {
    Json earlier = Json::array();
    for (const ContribPair& p : earlier_) earlier.push_back(Json{{"v", p.v}, {"c", p.c}});
    doc["sent_earlier"] = std::move(earlier);
  }
  try {
    user_layer::write(path, dumps(doc, DumpOptions::indented(2)));
  } catch (const std::exception& e) {
    // Memory stays ahead of the file: the pairs count as sent for the rest of the process.
    logger().warning("словарь-вклад: не сохранить outbox %s: %s", path_utf8(path), std::string(e.what()));
  }
}

}  // namespace core
