/*
 * Loads an installation id and a last-sent date from a JSON state file and posts a payload built
 * from the caller's snapshot when that date differs from today's. The constructor reads the file
 * and creates an id if none is stored. flush then checks the switch, the URL and the date, posts,
 * and records the day only after the POST succeeded, so a failed ping can be tried again the same
 * day. Without a state path the id and date live in memory only.
 */
#include "core/services/usage_report.hpp"

#include <ctime>
#include <fstream>
#include <iterator>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "platform/crypto.hpp"

namespace core::usage_report {

namespace {

log::Logger& logger() { return log::get("orvel.usage_report"); }


std::string local_today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// A missing member and a falsy one both give an empty string, so callers need no separate check
// for null.
std::string text_of(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || !truthy(*it) ? std::string() : to_text(*it);
}

// Anything but a non-empty object becomes {}, so the payload's "metrics" and "features" are
// objects whatever the snapshot holds.
Json object_of(const Json& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() || !it->is_object() || it->empty() ? Json::object() : *it;
}

}  // namespace

std::string new_install_id() {
  unsigned char b[16];
  platform::secure_random(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first, so the byte 0x4f is written as "4f" and 16 bytes give 32 digits.
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

UsageReporter::UsageReporter(std::string url, Options options) : url_(std::move(url)), options_(std::move(options)) {
  Json data = Json::object();
  std::error_code ec;
  // With the error code argument a failed check counts as "no file" instead of throwing out of the
  // constructor.
  if (options_.state_path && std::filesystem::exists(*options_.state_path, ec)) {
    try {
      Json parsed = loads(read_file(*options_.state_path));
      if (parsed.is_object()) data = parsed;
    } catch (const std::exception& e) {
      logger().warning("usage: не прочитать %s: %s", core::path_utf8(*options_.state_path), std::string(e.what()));
    }
  }
  std::lock_guard lock(mutex_);
  install_id_ = text_of(data, "install_id");
  last_date_ = text_of(data, "last_date");
  // Reached for a first run, an unreadable file and a file without an id; saving at once lets the
  // new id survive a restart.
  if (install_id_.empty()) {
    install_id_ = new_install_id();
    save_locked();
  }
}

std::string UsageReporter::today() const { return options_.today_fn ? options_.today_fn() : local_today(); }

// The caller holds mutex_. A failed write is only logged, and the values in memory stay in force.
void UsageReporter::save_locked() const {
  if (!options_.state_path) return;
  const Json state = {{"version", kStateVersion}, {"install_id", install_id_}, {"last_date", last_date_}};
  try {
    std::filesystem::create_directories(options_.state_path->parent_path());
    DumpOptions o;
    o.indent = 2;
    atomic_write(*options_.state_path, dumps(state, o));
  } catch (const std::exception& e) {
    logger().warning("usage: не сохранить %s: %s", core::path_utf8(*options_.state_path), std::string(e.what()));
  }
}

bool UsageReporter::should_send() const {
  if (!options_.enabled || url_.empty()) return false;
  const std::string day = today();
  std::lock_guard lock(mutex_);
  // Compares for difference, not order: an empty date or a clock set back also allows a ping.
  return last_date_ != day;
}

Json UsageReporter::build_payload(const Json& snapshot) const {
  Json payload = Json::object();
  payload["schema"] = kSchema;
  payload["install_id"] = install_id();
  payload["version"] = options_.version;
  payload["ts"] = options_.now_fn ? options_.now_fn() : utc_now();
  payload["os"] = text::cut(text_of(snapshot, "os"), 64);
  payload["profile"] = text::cut(text_of(snapshot, "profile"), 32);
  payload["metrics"] = object_of(snapshot, "metrics");
  payload["features"] = object_of(snapshot, "features");
  return payload;
}

UsageResult UsageReporter::flush(const Json& snapshot) {
  if (!options_.enabled) return {false, false, "", "disabled"};
  if (url_.empty()) return {false, false, "no-url", "no-url"};
  if (!should_send()) return {true, false, "", "throttled"};
  const auto sent = feedback_report::submit(url_, build_payload(snapshot), feedback_report::kSubmitTimeoutS, options_.opener,
                                           options_.cancel);
  if (!sent.ok) {
    logger().info("usage: пинг не отправлен: %s", sent.error);
    return {false, false, sent.error, "net"};
  }
  {
    std::lock_guard lock(mutex_);
    // The day is read after the POST, so a ping that crosses midnight counts for the new day.
    last_date_ = today();
    save_locked();
  }
  logger().info("usage: ежедневный пинг отправлен (профиль %s)", text_of(snapshot, "profile"));
  return {true, true, "", "sent"};
}

void UsageReporter::reset() {
  std::lock_guard lock(mutex_);
  install_id_ = new_install_id();
  // With the date cleared, the next flush may send again on the same day, under the new id.
  last_date_.clear();
  save_locked();
}

std::string UsageReporter::install_id() const {
  std::lock_guard lock(mutex_);
  return install_id_;
}

}  // namespace core::usage_report
