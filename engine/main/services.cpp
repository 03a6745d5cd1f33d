// services.cpp: the background services, the hardware record and the evaluation channel.
#include "main/services.hpp"

#include <cmath>

#include "base/outcome.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/foundation/version.hpp"
#include "core/history/stats.hpp"
#include "core/services/updates.hpp"
#include "platform/system_info.hpp"

namespace orvel {

namespace {

// Runs the optional network chores of the application away from the thread that starts them, and
// keeps the small state they share. Each starter tests its conditions first and only then hands a
// lambda to the task runner, so a disabled service costs no task. The hardware record comes in
// through set_hw or is detected on demand, and ends up as the profile in the usage snapshot.
// Unless a reporter was injected, init_eval has to run before the first capture, because it builds
// the reporter that eval_capture and eval_correct look for. A capture leaves its id behind for a
// later correction.
core::log::Logger& _log() { return core::log::get("orvel"); }

/// The evaluation channel's capture as the dictation pipeline calls it.
class EvalChannel final : public EvalCapture {
 public:
  explicit EvalChannel(BackgroundServices& services) : services_(services) {}
  void capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr,
               double asr_ms) override {
    services_.eval_capture(audio, raw, cr, asr_ms);
  }

 private:
  // Not owned: a port handed out by init_eval must not be called once the services object is gone.
  BackgroundServices& services_;
};

}  // namespace

BackgroundServices::BackgroundServices(Deps deps) : deps_(std::move(deps)) {}

// An injected reporter skips the building step and turns the channel on even when eval.enabled is
// false. A second call finds the reporter in deps_ and only wraps the same services in another
// port.
std::shared_ptr<EvalCapture> BackgroundServices::init_eval() {
  const core::Config& cfg = deps_.cfg;
  if (cfg.eval.enabled && !deps_.eval_reporter) {
    core::eval_report::EvalReporter::Options o;
    o.throttle_s = cfg.eval.throttle_s;
    // The monotonic clock keeps the throttle independent of changes to the system time; the lambda
    // co-owns the clock.
    o.time_fn = [clock = deps_.clock] { return clock->monotonic(); };
    // A raw pointer to the flag that deps_ co-owns, so the flag must stay alive as long as the
    // reporter can still use it.
    o.cancel = deps_.net_cancel.get();
    deps_.eval_reporter = std::make_shared<core::eval_report::EvalReporter>(cfg.eval.report_url, eval_machine(), o);
    // Reached only when the reporter is built here; a shadow recogniser that was passed in is
    // kept.
    if (cfg.eval.shadow && !cfg.eval.shadow_models.empty() && !deps_.shadow_asr)
      deps_.shadow_asr = std::make_shared<core::ShadowAsr>(cfg.eval.shadow_models);
  }
  if (!deps_.eval_reporter) return nullptr;
  _log().warning("eval-режим ВКЛЮЧЁН — текст диктовок уходит на %s (машина %r). НЕ для прода.",
                 deps_.eval_reporter->url(), deps_.eval_reporter->machine());
  return std::make_shared<EvalChannel>(*this);
}

void BackgroundServices::start_services() {
  start_update_check();
  start_glossary_contrib();
  start_usage_ping();
}

void BackgroundServices::start_update_check() {
  const core::UpdateCfg& u = deps_.cfg.update;
  // The result goes only to the bridge, so without an attached one the request is not made at all.
  if (!deps_.bridge.attached() || !u.enabled || !u.check_on_start || u.manifest_url.empty()) return;
  // The URL is copied into the task but `this` is captured bare, so the task must end before this
  // object is destroyed. The same holds for the two starters below.
  deps_.tasks->spawn("orvel-update-check", [this, url = u.manifest_url] {
    try {
      const core::updates::UpdateStatus status = core::updates::check(
          url, std::string(core::kVersion), core::updates::kCheckTimeoutS, nullptr, deps_.net_cancel.get());
      deps_.bridge.set_update_status(status.as_dict());
    } catch (...) {
      _log().exception("update-check: фоновая проверка упала");
    }
  });
}

void BackgroundServices::start_glossary_contrib() {
  if (!deps_.bridge.attached() || !deps_.glossary_contributor || !deps_.glossary_contributor->enabled()) return;
  deps_.tasks->spawn("orvel-glossary-contrib", [this] {
    try {
      // The pairs are read from the bridge when the task runs, not when it is spawned.
      const core::FlushResult r = deps_.glossary_contributor->flush(deps_.bridge.contrib_pairs());
      if (r.sent > 0) _log().info("словарь-вклад: на старте отправлено новых пар: %d", r.sent);
    } catch (...) {
      _log().exception("словарь-вклад: фоновый флаш упал");
    }
  });
}

void BackgroundServices::start_usage_ping() {
  // Unlike the other two starters this one does not need the bridge, so it also runs when no pages
  // are served.
  if (!deps_.usage_reporter || !deps_.usage_reporter->enabled()) return;
  deps_.tasks->spawn("orvel-usage-ping", [this] {
    try {
      // The snapshot is built inside the task: the walk over the whole history does not delay
      // start-up, and an unreadable history ends in the catch below.
      deps_.usage_reporter->flush(usage_snapshot());
    } catch (...) {
      _log().exception("usage: фоновый пинг упал");
    }
  });
}

void BackgroundServices::set_hw(std::optional<core::HardwareInfo> hw) {
  std::lock_guard g(hw_mu_);
  hw_ = std::move(hw);
}

std::optional<core::HardwareInfo> BackgroundServices::hw() const {
  std::lock_guard g(hw_mu_);
  return hw_;
}

// The lock is held only inside hw() and set_hw, not during detection. Two callers at once may
// therefore both detect, and the later record stays. If detection throws, nothing is cached and
// the next call tries again.
std::string BackgroundServices::hw_profile() {
  std::optional<core::HardwareInfo> info = hw();
  if (!info) {
    info = deps_.detect_hardware ? deps_.detect_hardware() : core::detect();
    set_hw(info);
  }
  return core::classify_profile(*info);
}

Json BackgroundServices::usage_snapshot() {
  const std::vector<Json> entries = deps_.history ? deps_.history->all_entries() : std::vector<Json>{};
  // One walk gives the summary and the activity figures.
  const core::stats::Dashboard d = core::stats::dashboard(entries);
  // Stays empty when detection throws; the rest of the snapshot is still reported.
  std::string profile;
  try {
    profile = hw_profile();
  } catch (const std::exception& e) {
    _log().debug("usage: профиль железа не определён: %s", e.what());
  }
  const platform::OsInfo os = platform::os_info();
  // A figure that is absent or not a number counts as 0.
  auto count = [&](const char* key) -> long long {
    auto it = d.insights.find(key);
    return it != d.insights.end() && it->is_number() ? it->get<long long>() : 0;
  };
  Json metrics = {{"dictations_total", d.summary.total},
                  {"active_days", count("active_days")},
                  {"current_streak", count("current_streak")},
                  {"longest_streak", count("longest_streak")},
                  {"p50_total_ms", static_cast<long long>(std::trunc(d.summary.p50_total_ms))},
                  {"success_rate", d.summary.success_rate}};  // already to 3 decimals
  // Only settings and the number of glossary terms go in, not the terms themselves.
  Json features = {{"cleaning_mode", deps_.cfg.cleanup.mode},
                   {"transforms_enabled", deps_.cfg.transforms.enabled},
                   {"command_enabled", deps_.cfg.command.enabled},
                   {"fillers_enabled", deps_.cfg.fillers.enabled},
                   {"glossary_terms", deps_.glossary ? static_cast<long long>(deps_.glossary->canonical_terms().size()) : 0}};
  // The strip removes the trailing space left when the release is empty.
  return Json{{"os", core::text::strip(os.name + " " + os.release)},
              {"profile", profile},
              {"metrics", std::move(metrics)},
              {"features", std::move(features)}};
}

// ---------------------------------------------------------------------------------------
// Evaluation channel

std::string BackgroundServices::eval_machine() const {
  // A label of blanks only counts as not set and falls through to the host name.
  const std::string configured = core::text::strip(deps_.cfg.eval.machine);
  if (!configured.empty()) return configured;
  try {
    const std::string host = deps_.host_name ? deps_.host_name() : platform::host_name();
    if (!host.empty()) return host;
  } catch (const std::exception& e) {
    _log().debug("eval: имя компьютера не получено: %s", e.what());
  }
  return "unknown";
}

std::string BackgroundServices::last_eval_id() const {
  std::lock_guard g(eval_mu_);
  return last_eval_id_;
}

void BackgroundServices::eval_capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr,
                         double asr_ms) {
  const std::shared_ptr<core::eval_report::EvalReporter> reporter = deps_.eval_reporter;
  // A refused capture stops before the counter and the id change, so a correction still refers to
  // the last admitted dictation.
  if (!reporter || !reporter->admit()) return;
  const long long seq = ++eval_seq_;
  // Machine "pc", time 1700000000.8 and sequence 3 give "pc-1700000000-3"; the sequence keeps two
  // captures within one second apart.
  const std::string id = reporter->machine() + "-" +
                         std::to_string(static_cast<long long>(std::floor(deps_.clock->time()))) + "-" +
                         std::to_string(seq);
  {
    // Published before the task is spawned, so a correction can name this record while it is still
    // being prepared.
    std::lock_guard g(eval_mu_);
    last_eval_id_ = id;
  }
  core::eval_report::RecordFields f{.rec_id = id,
                                    .machine = reporter->machine(),
                                    .model = "whisper:" + deps_.cfg.asr.model,
                                    .raw = raw,
                                    .cleaned = cr.cleaned,
                                    .mode = std::string(core::to_string(cr.mode)),
                                    .asr_ms = asr_ms,
                                    .clean_ms = cr.latency_ms,
                                    .reason = cr.reason,
                                    .shadow = std::nullopt};
  // The samples are copied only for a shadow recogniser, the one reader of them.
  std::shared_ptr<core::ShadowAsr> shadow = deps_.shadow_asr;
  core::Audio samples = shadow ? audio : core::Audio{};
  // The task owns or co-owns everything it uses and does not touch `this`. It is mutable because
  // the shadow texts are filled into f only after the shadow run.
  deps_.tasks->spawn("orvel-eval", [reporter, shadow, samples = std::move(samples), f = std::move(f),
                                 sr = deps_.cfg.audio.samplerate]() mutable {
    Json texts = Json::object();
    if (shadow) {
      try {
        for (auto& [model, text] : shadow->transcribe_all(samples, sr)) texts[model] = text;
      } catch (const std::exception& e) {
        core::log::get("orvel").info("eval: теневой прогон не удался: %s", e.what());
        // A failed shadow run drops any partial texts; the record is still sent, with an empty
        // object.
        texts = Json::object();
      }
    }
    f.shadow = std::move(texts);
    reporter->send(core::eval_report::build_record(f));
  });
}

// Refuses in order: channel off, nothing captured yet, blank reference. The id is copied now, so a
// capture that follows does not redirect the correction. A positive reply means that the task was
// handed over, not that the reference was delivered.
Json BackgroundServices::eval_correct(const std::string& reference) {
  const std::shared_ptr<core::eval_report::EvalReporter> reporter = deps_.eval_reporter;
  if (!reporter) return core::reply::fail("eval выключен");
  const std::string id = last_eval_id();
  if (id.empty()) return core::reply::fail("нет последней диктовки");
  std::string ref = core::text::strip(reference);
  if (ref.empty()) return core::reply::fail("пустой эталон");
  deps_.tasks->spawn("orvel-eval-corr", [reporter, id, ref = std::move(ref)] { reporter->send_correction(id, ref); });
  return core::reply::ok();
}

}  // namespace orvel
