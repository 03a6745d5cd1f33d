// services.cpp: the three background services started near the end of start-up (update
// check, glossary contribution, usage ping), each one attempt on a thread of its own, and the
// evaluation channel (a record per inserted dictation, the reference of the last one).
// Every worker guards itself: a failure is logged and never reaches start-up or dictation.
// Shutdown raises the network cancel flag, so a request in flight ends at once and the
// workers, which the task runner joins, never outlive the application.
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/version.hpp"
#include "core/history/stats.hpp"
#include "core/services/updates.hpp"
#include "main/orvel.hpp"
#include "platform/system_info.hpp"

namespace orvel {

namespace {

core::log::Logger& _log() { return core::log::get("orvel"); }

Json _fail(const char* error) { return Json{{"ok", false}, {"error", error}}; }

}  // namespace

void Orvel::start_services() {
  start_update_check();
  start_glossary_contrib();
  start_usage_ping();
}

void Orvel::start_update_check() {
  const core::UpdateCfg& u = cfg_.update;
  if (!c_.app_bridge || !u.enabled || !u.check_on_start || u.manifest_url.empty()) return;
  spawn("orvel-update-check", [this, url = u.manifest_url] {
    try {
      const core::updates::UpdateStatus status = core::updates::check(
          url, std::string(core::kVersion), core::updates::kCheckTimeoutS, nullptr, c_.net_cancel.get());
      c_.app_bridge->set_update_status(status.as_dict());
    } catch (...) {
      _log().exception("update-check: фоновая проверка упала");
    }
  });
}

void Orvel::start_glossary_contrib() {
  if (!c_.app_bridge || !c_.glossary_contributor || !c_.glossary_contributor->enabled()) return;
  spawn("orvel-glossary-contrib", [this] {
    try {
      const core::FlushResult r = c_.glossary_contributor->flush(c_.app_bridge->contrib_pairs());
      if (r.sent > 0) _log().info("словарь-вклад: на старте отправлено новых пар: %d", r.sent);
    } catch (...) {
      _log().exception("словарь-вклад: фоновый флаш упал");
    }
  });
}

void Orvel::start_usage_ping() {
  if (!c_.usage_reporter || !c_.usage_reporter->enabled()) return;
  spawn("orvel-usage-ping", [this] {
    try {
      c_.usage_reporter->flush(usage_snapshot());
    } catch (...) {
      _log().exception("usage: фоновый пинг упал");
    }
  });
}

std::string Orvel::hw_profile() {
  std::optional<core::HardwareInfo> info = hw();
  if (!info) {
    info = c_.detect_hardware ? c_.detect_hardware() : core::detect();
    set_hw(info);
  }
  return core::classify_profile(*info);
}

Json Orvel::usage_snapshot() {
  const std::vector<Json> entries = c_.history ? c_.history->all_entries() : std::vector<Json>{};
  // One walk gives the summary and the activity figures.
  const core::stats::Dashboard d = core::stats::dashboard(entries);
  std::string profile;
  try {
    profile = hw_profile();
  } catch (const std::exception& e) {
    _log().debug("usage: профиль железа не определён: %s", e.what());
  }
  const platform::OsInfo os = platform::os_info();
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
  Json features = {{"cleaning_mode", cfg_.cleanup.mode},
                   {"transforms_enabled", cfg_.transforms.enabled},
                   {"command_enabled", cfg_.command.enabled},
                   {"fillers_enabled", cfg_.fillers.enabled},
                   {"glossary_terms", c_.glossary ? static_cast<long long>(c_.glossary->canonical_terms().size()) : 0}};
  return Json{{"os", core::text::strip(os.name + " " + os.release)},
              {"profile", profile},
              {"metrics", std::move(metrics)},
              {"features", std::move(features)}};
}

// ---------------------------------------------------------------------------------------
// Evaluation channel

std::string Orvel::eval_machine() const {
  const std::string configured = core::text::strip(cfg_.eval.machine);
  if (!configured.empty()) return configured;
  try {
    const std::string host = c_.host_name ? c_.host_name() : platform::host_name();
    if (!host.empty()) return host;
  } catch (const std::exception& e) {
    _log().debug("eval: имя компьютера не получено: %s", e.what());
  }
  return "unknown";
}

std::string Orvel::last_eval_id() const {
  std::lock_guard g(eval_mu_);
  return last_eval_id_;
}

void Orvel::eval_capture(const core::Audio& audio, const std::string& raw, const core::CleanupResult& cr,
                         double asr_ms) {
  const std::shared_ptr<core::eval_report::EvalReporter> reporter = c_.eval_reporter;
  if (!reporter || !reporter->admit()) return;
  const long long seq = ++eval_seq_;
  const std::string id = reporter->machine() + "-" + std::to_string(static_cast<long long>(std::floor(clock_->time()))) +
                         "-" + std::to_string(seq);
  {
    std::lock_guard g(eval_mu_);
    last_eval_id_ = id;
  }
  core::eval_report::RecordFields f{.rec_id = id,
                                    .machine = reporter->machine(),
                                    .model = "whisper:" + cfg_.asr.model,
                                    .raw = raw,
                                    .cleaned = cr.cleaned,
                                    .mode = std::string(core::to_string(cr.mode)),
                                    .asr_ms = asr_ms,
                                    .clean_ms = cr.latency_ms,
                                    .reason = cr.reason,
                                    .shadow = std::nullopt};
  // The samples are copied only for a shadow recogniser, the one reader of them.
  std::shared_ptr<core::ShadowAsr> shadow = c_.shadow_asr;
  core::Audio samples = shadow ? audio : core::Audio{};
  spawn("orvel-eval", [reporter, shadow, samples = std::move(samples), f = std::move(f),
                       sr = cfg_.audio.samplerate]() mutable {
    Json texts = Json::object();
    if (shadow) {
      try {
        for (auto& [model, text] : shadow->transcribe_all(samples, sr)) texts[model] = text;
      } catch (const std::exception& e) {
        core::log::get("orvel").info("eval: теневой прогон не удался: %s", e.what());
        texts = Json::object();
      }
    }
    f.shadow = std::move(texts);
    reporter->send(core::eval_report::build_record(f));
  });
}

Json Orvel::eval_correct(const std::string& reference) {
  const std::shared_ptr<core::eval_report::EvalReporter> reporter = c_.eval_reporter;
  if (!reporter) return _fail("eval выключен");
  const std::string id = last_eval_id();
  if (id.empty()) return _fail("нет последней диктовки");
  std::string ref = core::text::strip(reference);
  if (ref.empty()) return _fail("пустой эталон");
  spawn("orvel-eval-corr", [reporter, id, ref = std::move(ref)] { reporter->send_correction(id, ref); });
  return Json{{"ok", true}};
}

}  // namespace orvel
