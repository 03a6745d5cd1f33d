// eval_report.hpp: the evaluation channel: one record per inserted dictation (raw and cleaned
// text, mode, latencies, shadow recognisers' texts) and the human reference of the last one,
// posted to the maker's quality server. Off by default; audio never leaves the machine.
//
// Thread-safe: the throttle reading is atomic (set at capture on the dictation worker and when
// a POST begins on its sending thread). `send` and `send_correction` block their caller for
// the submitter's time-out at most; they never raise. Logger "orvel.eval".
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/services/feedback_report.hpp"

namespace core::eval_report {

struct RecordFields {
  std::string rec_id;
  std::string machine;
  std::string model;
  std::string raw;
  std::optional<std::string> cleaned;  // none: the raw text
  std::string mode;
  double asr_ms = 0.0;
  double clean_ms = 0.0;
  std::string reason;
  std::optional<Json> shadow;  // model id -> text; none: {}
};

/// The dictation record, keys in wire order; latencies rounded half to even.
Json build_record(const RecordFields& f);

struct ReporterOptions {
  double throttle_s = 0.0;  // below 0 counts as 0 (every record)
  feedback_report::Opener opener;
  std::function<double()> time_fn;  // monotonic seconds; none: the system's
  /// Cuts a POST in flight short when it turns true (engine shutdown).
  const std::atomic<bool>* cancel = nullptr;
};

class EvalReporter {
 public:
  using Options = ReporterOptions;

  EvalReporter(std::string url, std::string machine, Options options = {});
  virtual ~EvalReporter() = default;

  bool active() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  const std::string& machine() const { return machine_; }
  double throttle_s() const { return opt_.throttle_s; }

  /// Whether a dictation record may be sent now.
  bool should_send() const;
  /// should_send, and when it lets the record through, the throttle interval starts now:
  /// the decision and the mark are one step, so two quick dictations never both pass.
  bool admit();
  /// Posts a dictation record (the interval starts again, a failed POST included).
  virtual feedback_report::SubmitResult send(const Json& record);
  /// Posts {kind "correction", id, machine, reference}; "empty" without an id, a reference
  /// or an address. Not throttled.
  virtual feedback_report::SubmitResult send_correction(const std::string& rec_id, const std::string& reference);

 private:
  double now_s() const;

  const std::string url_;
  const std::string machine_;
  Options opt_;
  std::atomic<double> last_sent_;
};

}  // namespace core::eval_report
