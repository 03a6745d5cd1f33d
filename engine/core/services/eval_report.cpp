/*
 * Turns dictation results into JSON records and posts them, with human corrections, through
 * feedback_report::submit. The caller asks should_send or admit first, because send itself does
 * not check the throttle. The methods share one atomic time of the last send; corrections neither
 * read nor change it.
 */
#include "core/services/eval_report.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"

namespace core::eval_report {

namespace {

log::Logger& logger() { return log::get("orvel.eval"); }

/// Whole milliseconds, halves to the even neighbour.
long long round_ms(double ms) {
  // NaN and infinity have no integer value to cast to, so they become 0.
  if (!std::isfinite(ms)) return 0;
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return static_cast<long long>(std::nearbyint(ms));
}

}  // namespace

Json build_record(const RecordFields& f) {
  // A cleaned text that is present but empty stays empty; the raw text replaces an absent one
  // only. A shadow value that is no object becomes {}.
  return Json{{"kind", "dictation"},
              {"id", f.rec_id},
              {"machine", f.machine},
              {"model", f.model},
              {"raw", f.raw},
              {"cleaned", f.cleaned ? *f.cleaned : f.raw},
              {"mode", f.mode},
              {"asr_ms", round_ms(f.asr_ms)},
              {"clean_ms", round_ms(f.clean_ms)},
              {"reason", f.reason},
              {"shadow", f.shadow && f.shadow->is_object() ? *f.shadow : Json::object()}};
}

// Minus infinity makes the first record pass whatever the clock reads.
EvalReporter::EvalReporter(std::string url, std::string machine, Options options)
    : url_(std::move(url)),
      machine_(std::move(machine)),
      opt_(std::move(options)),
      last_sent_(-std::numeric_limits<double>::infinity()) {
  if (!(opt_.throttle_s > 0.0)) opt_.throttle_s = 0.0;  // NaN too
}

double EvalReporter::now_s() const {
  if (opt_.time_fn) return opt_.time_fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool EvalReporter::should_send() const {
  if (!active()) return false;
  if (opt_.throttle_s <= 0.0) return true;
  return now_s() - last_sent_.load() >= opt_.throttle_s;
}

bool EvalReporter::admit() {
  if (!active()) return false;
  if (opt_.throttle_s <= 0.0) return true;
  const double now = now_s();
  double last = last_sent_.load();
  // With a 60 s throttle and last at 100, two threads may both arrive at 170. One stores 170; the
  // other's exchange fails and reloads last, finds 0 s elapsed and is refused.
  while (now - last >= opt_.throttle_s)
    if (last_sent_.compare_exchange_weak(last, now)) return true;
  return false;
}

feedback_report::SubmitResult EvalReporter::send(const Json& record) {
  // Marked before the POST, so time spent sending counts towards the interval.
  last_sent_.store(now_s());
  auto r = feedback_report::submit(url_, record, feedback_report::kSubmitTimeoutS, opt_.opener, opt_.cancel);
  if (!r.ok) logger().info("eval: отправка не удалась: %s", r.error);
  return r;
}

feedback_report::SubmitResult EvalReporter::send_correction(const std::string& rec_id, const std::string& reference) {
  const std::string ref = text::strip(reference);
  if (!active() || rec_id.empty() || ref.empty()) return {false, "empty"};
  const Json record = {{"kind", "correction"}, {"id", rec_id}, {"machine", machine_}, {"reference", ref}};
  return feedback_report::submit(url_, record, feedback_report::kSubmitTimeoutS, opt_.opener, opt_.cancel);
}

}  // namespace core::eval_report
