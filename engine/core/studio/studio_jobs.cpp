// studio_jobs.cpp: the three parts put together, and the order in which they stop.
#include "core/studio/studio_jobs.hpp"

#include <chrono>
#include <thread>

#include "base/text.hpp"

namespace core::studio {

namespace {

// Runs in the first member initialiser, so the parts built after it get the settled format: "SRT"
// becomes "srt", and an empty one becomes "srt".
StudioJobsOptions _normalised(StudioJobsOptions o) {
  o.default_format = o.default_format.empty() ? std::string("srt") : text::lower(o.default_format);
  return o;
}

}  // namespace

// Members are built in declaration order (options, mutex, session, protocol, queue), and each part
// is handed references to the ones before it. The engine is copied for the session and moved only
// into the queue, the last to need it; declaring the queue earlier would leave the session with an
// empty pointer.
StudioJobs::StudioJobs(std::shared_ptr<const StudioEngine> engine, StudioJobsOptions options)
    : opt_(_normalised(std::move(options))),
      session_(engine, mu_, opt_.default_format, opt_.check_out),
      summary_(session_, mu_,
               SummaryJobOptions{.broadcast = opt_.broadcast,
                                 .run_async = opt_.run_async,
                                 .summarizer = opt_.summarizer,
                                 .check_out = opt_.check_out}),
      queue_(std::move(engine), session_, mu_,
             JobQueueOptions{.broadcast = opt_.broadcast,
                             .run_async = opt_.run_async,
                             .default_format = opt_.default_format,
                             .preview_limit = opt_.preview_limit,
                             .url_fetcher = opt_.url_fetcher,
                             .diar_fetcher = opt_.diar_fetcher}) {
  // A protocol belongs to the result it was built from.
  session_.on_active_changed([this] { summary_.reset_locked(); });
}

// The queue stops before the protocol job is joined: while its worker can still change the active
// result, the callback set in the constructor can still reach summary_.
StudioJobs::~StudioJobs() {
  queue_.stop();
  summary_.join();
}

Json StudioJobs::start(const std::string& path, const std::string& fmt, std::optional<bool> vad,
                       std::optional<bool> diarize, std::optional<long long> num_speakers) {
  return start_batch({path}, fmt, vad, diarize, num_speakers);
}

Json StudioJobs::start_batch(const std::vector<std::string>& sources, const std::string& fmt,
                             std::optional<bool> vad, std::optional<bool> diarize,
                             std::optional<long long> num_speakers) {
  return queue_.start_batch(sources, fmt, vad, diarize, num_speakers);
}

// Both parts are asked under one lock, so the answer describes a single moment. The sleep comes
// after the lock is released, which lets the workers take it and finish. There is no time limit.
void StudioJobs::wait_idle() {
  for (;;) {
    bool done;
    {
      std::lock_guard lock(mu_);
      done = queue_.idle_locked() && summary_.idle_locked();
    }
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace core::studio
