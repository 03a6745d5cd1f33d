// summary.hpp: the studio's meeting-protocol job. SummaryJob runs the Summarizer over a copy
// of the session's active result on `orvel-studio-summary`, keeps the protocol while that
// result stays active, pushes every phase as a `studio_summary` message, and writes the
// protocol as Markdown or text.
// Threading: the job locks the mutex that the studio's parts share (given at construction);
// members named `_locked` expect it held. It is never held while summarizing, writing or
// pushing. Destruction joins the protocol threads.
// Failures: operations answer {ok, error} outcomes with a Russian `error`; the protocol
// thread never lets an exception escape (a failure is its `error` phase).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/thread.hpp"
#include "core/studio/studio.hpp"
#include "core/studio/studio_session.hpp"
#include "core/studio/summarize.hpp"

namespace core::studio {

struct SummaryJobOptions {
  Broadcast broadcast;
  bool run_async = true;
  std::shared_ptr<const summarize::Summarizer> summarizer;  // none: no protocol in this build
  OutPathCheck check_out;                                   // none: every path is written
};

class SummaryJob {
 public:
  SummaryJob(StudioSession& session, std::mutex& mu, SummaryJobOptions options);
  ~SummaryJob();
  SummaryJob(const SummaryJob&) = delete;
  SummaryJob& operator=(const SummaryJob&) = delete;

  Json summarize();
  Json summary_result() const;
  Json summary_status() const;
  Json export_summary(const std::string& fmt = "md", const std::string& out_path = "");

  /// Forgets the protocol: the session's active result changed.
  void reset_locked();
  /// Whether every protocol thread has ended.
  bool idle_locked() const;
  /// Joins the protocol threads.
  void join();

 private:
  using Transcript = StudioSession::Transcript;

  void _run_summary(const Transcript& t, std::vector<Segment> segments, std::map<long long, std::string> names,
                    const std::string& name);
  bool _set_summary_if_active(const Json& record, const Transcript& t);

  StudioSession& session_;
  std::mutex& mu_;
  SummaryJobOptions opt_;

  std::optional<summarize::MeetingProtocol> protocol_;
  Json summary_state_;
  std::vector<NamedThread> summary_threads_;
};

}  // namespace core::studio
