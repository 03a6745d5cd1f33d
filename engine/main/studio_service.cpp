// studio_service.cpp: the studio's fetchers, its construction and the headless transcription.
#include "main/studio_service.hpp"

#include "main/detail/studio_service_detail.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/asr/asr.hpp"
#include "core/audio/media_decode.hpp"
#include "core/downloads/diar_fetch.hpp"
#include "core/downloads/model_fetch.hpp"
#include "core/downloads/ytdlp_fetch.hpp"
#include "core/foundation/paths.hpp"
#include "core/glossary/glossary.hpp"
#include "core/llm/llm_backend.hpp"
#include "core/studio/summarize.hpp"
#include "main/provisioning.hpp"
#include "core/system/hardware.hpp"

namespace orvel {

namespace fs = std::filesystem;
using core::media_fetch::DownloadResult;

namespace {

// Assembles the studio from its parts for two uses: make_studio_jobs builds a job object with
// fetch callbacks, and run_transcribe takes one source from link or file to written transcript on
// the calling thread. Both derive their folders from one data folder and build the engine through
// _engine, so they share the output ledger file and the diarization models. In the job object the
// fetchers read the live configuration on each call, while the engine and the summarizer keep the
// settings they were built with. The headless path works from the single configuration it is
// given.
auto& _log() {
  static auto& logger = core::log::get("orvel");
  return logger;
}

// Filled by position: segmentation first, then embedding. An empty string means that the user
// named no file of their own.
core::diar_fetch::UserModelPaths _user_models(const core::StudioCfg& s) {
  return {s.diar_segmentation_model, s.diar_embedding_model};
}

}  // namespace

StudioFolders StudioFolders::under(const fs::path& data_dir) {
  // Filled by position, so the order must follow the fields bin, downloads, diar; all three are
  // paths and a swap would still compile.
  return {data_dir / "bin", data_dir / "studio-downloads", data_dir / "models" / "diar"};
}

// Holds the live configuration rather than a snapshot, so a changed mirror address takes effect at
// the next fetch without rebuilding the jobs.
StudioFetchers::StudioFetchers(std::shared_ptr<core::LiveConfig> live, StudioFolders folders, StudioNet net)
    : live_(std::move(live)), folders_(std::move(folders)), net_(std::move(net)) {}

// Makes sure of the executable before each download. Its absence comes back as a result with an
// error text, in the same form as a failed download, so the caller has one kind of failure to
// handle.
DownloadResult StudioFetchers::_studio_url_fetcher(const std::string& source,
                                                  const core::studio::FetchProgressCb& on_progress) const {
  // This build has no in-process downloader library: the executable is the only way.
  const std::string exe = _ensure_ytdlp(on_progress);
  if (exe.empty()) {
    DownloadResult r;
    r.error = "импорт по ссылке недоступен (yt-dlp.exe не догружен с зеркала)";
    return r;
  }
  return core::media_fetch::download_audio_exe(source, folders_.downloads, core::path_from_utf8(exe), on_progress,
                                               net_.runner, net_.resolver);
}

// Returns the executable's path as UTF-8, or an empty string when there is none to use. Without a
// mirror address it returns empty at once and does not look into the bin folder.
std::string StudioFetchers::_ensure_ytdlp(const core::studio::FetchProgressCb& on_progress) const {
  const std::string url = live_->get()->studio.ytdlp_mirror_url;
  if (url.empty()) return "";
  const core::ytdlp_fetch::YtdlpResult r =
      core::ytdlp_fetch::ensure_ytdlp(url, folders_.bin, on_progress, net_.opener, net_.downloader);
  if (r.ok) {
    if (!r.installed) _log().info("ytdlp: yt-dlp.exe v%s готов", r.version.empty() ? std::string("?") : r.version);
    return r.path;
  }
  _log().warning("ytdlp: yt-dlp.exe не догружен: %s", r.error);
  return "";
}

// True means that nothing more has to be fetched: diarization is not wanted, the models are
// settled, or the download succeeded. False means that the models are not available.
bool StudioFetchers::_studio_diar_fetcher(std::optional<bool> diarize,
                                          const core::studio::FetchProgressCb& on_progress) const {
  // A copy of the section, so the whole call works with one set of values even if the
  // configuration is replaced during a download.
  const core::StudioCfg s = live_->get()->studio;
  // The job's own choice wins over the setting: an explicit false skips the fetch even when
  // studio.diarize is true, and no choice falls back to the setting.
  if (!diarize.value_or(s.diarize)) return true;
  const core::diar_fetch::UserModelPaths user = _user_models(s);
  if (core::diar_fetch::models_settled(folders_.diar, &user)) return true;
  // With no mirror nothing can be fetched, so the answer is simply whether the models are there.
  if (s.diar_mirror_url.empty()) return core::diar_fetch::models_present(folders_.diar, &user);
  _log().info("diar: модели диаризации не найдены — догружаю с %s …", s.diar_mirror_url);
  const core::diar_fetch::DiarFetchResult r = core::diar_fetch::ensure_diar_models(
      s.diar_mirror_url, folders_.diar, on_progress, net_.opener, net_.downloader);
  if (r.ok) _log().info("diar: модели диаризации готовы → %s", r.path);
  else _log().warning("diar: догрузка моделей не удалась: %s", r.error);
  return r.ok;
}

// Each model path is chosen on its own, so a user's segmentation model can run with the embedding
// model from the data folder. Only paths are put together here; whether the files exist is not
// checked.
std::shared_ptr<core::diarize::Diarizer> _build_diarizer(const core::StudioCfg& s, const fs::path& diar_dir) {
  core::diarize::DiarizeConfig c;
  c.segmentation_model =
      s.diar_segmentation_model.empty() ? core::path_utf8(diar_dir / "segmentation.onnx") : s.diar_segmentation_model;
  c.embedding_model =
      s.diar_embedding_model.empty() ? core::path_utf8(diar_dir / "embedding.onnx") : s.diar_embedding_model;
  c.num_speakers = s.diar_num_speakers;
  // Exactly 0.0 counts as not set and becomes 0.7; another value, such as 0.5, passes through
  // unchanged.
  c.cluster_threshold = s.diar_cluster_threshold == 0.0 ? 0.7 : s.diar_cluster_threshold;
  return std::make_shared<core::diarize::Diarizer>(c, nullptr, core::media::decode_file);
}

namespace {

// Only the [asr] and [studio] sections are taken from cfg, and they are read once: a later
// configuration change does not reach an engine already built.
std::shared_ptr<const core::studio::StudioEngine> _engine(const core::Config& cfg, std::shared_ptr<core::ASR> asr,
                                                          std::shared_ptr<core::Glossary> glossary,
                                                          const fs::path& diar_dir, const fs::path& data_dir) {
  core::studio::StudioEngine::Options eo;
  // What the studio wrote beside its sources, so it never replaces a file of the user's.
  eo.ledger = std::make_shared<core::studio::OutputLedger>(data_dir / "studio_outputs.json");
  eo.asr_cfg = cfg.asr;
  eo.glossary = std::move(glossary);
  eo.diarizer = _build_diarizer(cfg.studio, diar_dir);
  return std::make_shared<core::studio::StudioEngine>(std::move(asr), cfg.studio, std::move(eo));
}

}  // namespace

std::shared_ptr<core::studio::StudioJobs> make_studio_jobs(std::shared_ptr<core::LiveConfig> live,
                                                          const fs::path& data_dir, StudioDeps deps, StudioNet net) {
  // One snapshot for the engine, the summarizer and the default format; only the fetchers below
  // get the live object.
  const std::shared_ptr<const core::Config> cfg = live->get();
  const StudioFolders folders = StudioFolders::under(data_dir);
  auto engine = _engine(*cfg, deps.asr, deps.glossary, folders.diar, data_dir);

  core::summarize::SummarizerOptions so;
  so.glossary = deps.glossary;
  so.max_chunk_chars = cfg->studio.summary_max_chunk_chars;
  so.timeout_s = cfg->studio.summary_timeout_s;
  so.temperature = cfg->studio.summary_temperature;
  // The in-process model cuts answers at 512 tokens unless told otherwise.
  so.num_predict = cfg->llm.num_ctx;
  auto summarizer = std::make_shared<const core::summarize::Summarizer>(deps.local_llm, so);

  // Both callbacks below co-own the fetchers, which keeps them alive as long as the jobs hold
  // either callback.
  auto fetchers = std::make_shared<StudioFetchers>(live, folders, std::move(net));
  core::studio::StudioJobsOptions jo;
  jo.broadcast = std::move(deps.broadcast);
  jo.default_format = cfg->studio.default_format;
  jo.summarizer = summarizer;
  // The optional is always filled here; a failed download is told by the result's own error.
  jo.url_fetcher = [fetchers](const std::string& url, const core::studio::FetchProgressCb& cb) {
    return std::optional<DownloadResult>(fetchers->_studio_url_fetcher(url, cb));
  };
  jo.diar_fetcher = [fetchers](std::optional<bool> d, const core::studio::FetchProgressCb& cb) {
    return fetchers->_studio_diar_fetcher(d, cb);
  };
  jo.check_out = core::studio::default_out_check();
  return std::make_shared<core::studio::StudioJobs>(std::move(engine), std::move(jo));
}

namespace {

/// The recogniser of [asr] on the backend this machine can run, its model fetched from the
/// mirror when one is set; nothing loaded yet.
std::shared_ptr<core::ASR> _prepare_asr(const core::Config& cfg, const fs::path& data_dir,
                                        const core::AsrBackendFactory& backends) {
  // An empty factory selects the recogniser's own default backends.
  auto asr = backends ? std::make_shared<core::ASR>(cfg.asr, backends) : std::make_shared<core::ASR>(cfg.asr);
  const bool cpu_setting = cfg.asr.device == "cpu";
  try {
    const core::HardwareInfo hw = core::detect();
    // Device "cuda" on a machine without an NVIDIA card gives true here, as device "cpu" does on
    // any machine.
    asr->resolve_backend(cpu_setting || !hw.has_nvidia());
  } catch (const std::exception&) {
    // With the hardware unknown, the setting alone decides.
    asr->resolve_backend(cpu_setting);
  }
  if (!cfg.asr.model_mirror_url.empty()) {
    try {
      // Must come after resolve_backend, because the name to fetch depends on the backend chosen.
      const ModelFetchName fetch = model_fetch_name(cfg.asr, asr->backend());
      const core::model_fetch::ModelResult r =
          core::model_fetch::ensure_model(cfg.asr.model_mirror_url, fetch.name, data_dir / "models", fetch.marker);
      // A failing mirror is silent: the recogniser loads the model by name.
      if (r.ok && !r.path.empty()) asr->model_path = r.path;
    } catch (const std::exception& e) {
      _log().info("transcribe: зеркало модели недоступно (%s) — грузим по имени", std::string(e.what()));
    }
  }
  return asr;
}

}  // namespace

// Returns 0 once the transcript is written and 1 after a failure handled here, which is logged
// first. Progress and the result line go to `out`. The seams replace the data folder, the network
// and the recogniser backends.
int run_transcribe(std::ostream& out, const core::Config& cfg, const std::string& path_in,
                   const std::optional<std::string>& fmt_in, const std::optional<std::string>& out_path,
                   const TranscribeSeams& seams) {
  // The first non-empty of the argument, the setting and "srt" wins, in lower case: an argument
  // "VTT" gives "vtt", and an empty argument counts as none.
  const std::string fmt = core::text::lower(
      fmt_in && !fmt_in->empty() ? *fmt_in : (cfg.studio.default_format.empty() ? "srt" : cfg.studio.default_format));
  const fs::path data_dir = seams.data_dir ? *seams.data_dir : core::app_data_dir();
  const StudioFolders folders = StudioFolders::under(data_dir);
  std::string path = path_in;

  if (core::media_fetch::is_url(path)) {
    out << "Загрузка по ссылке…\n" << std::flush;
    const core::ytdlp_fetch::YtdlpResult y = core::ytdlp_fetch::ensure_ytdlp(
        cfg.studio.ytdlp_mirror_url, folders.bin, nullptr, seams.net.opener, seams.net.downloader);
    if (!y.ok) {
      _log().error("Студия: yt-dlp.exe не догружен (%s)", y.error);
      return 1;
    }
    const DownloadResult d = core::media_fetch::download_audio_exe(core::text::strip(path), folders.downloads,
                                                                  core::path_from_utf8(y.path), nullptr, seams.net.runner,
                                                                  seams.net.resolver);
    if (!d.ok) {
      _log().error("Студия: %s", d.error);
      return 1;
    }
    out << "  скачано: " << (d.title.empty() ? d.path : d.title) << "\n" << std::flush;
    // From here on a link and a local file take the same path.
    path = d.path;
  }
  try {
    // Checked before the recogniser is prepared, so a bad source fails without a model download or
    // load.
    path = core::studio::StudioEngine::check_file(path);
  } catch (const core::studio::StudioError& e) {
    _log().error("Студия: %s", std::string(e.what()));
    return 1;
  }
  // A first model download runs before the loading line, without progress.
  const std::shared_ptr<core::ASR> asr = _prepare_asr(cfg, data_dir, seams.asr_backends);
  out << "Загрузка модели " << cfg.asr.model << "…\n" << std::flush;
  try {
    asr->load();
  } catch (const core::ASRError& e) {
    _log().error("Не удалось загрузить модель: %s", std::string(e.what()));
    return 1;
  }
  // An empty setting is passed as no path rather than as an empty one.
  auto glossary = core::Glossary::from_config(
      cfg.glossary.path.empty() ? std::nullopt : std::optional<fs::path>(core::path_from_utf8(cfg.glossary.path)),
      cfg.glossary.fuzzy_threshold, cfg.glossary.max_window, cfg.glossary.enabled, data_dir / "glossary.user.json");
  // The engine gets model paths under folders.diar, the same folder that the download below fills.
  auto engine = _engine(cfg, asr, glossary, folders.diar, data_dir);

  const core::diar_fetch::UserModelPaths user = _user_models(cfg.studio);
  // Fetches only when diarization is on, a mirror is set and the models are not settled yet.
  if (cfg.studio.diarize && !cfg.studio.diar_mirror_url.empty() &&
      !core::diar_fetch::models_settled(folders.diar, &user)) {
    out << "Загрузка моделей диаризации…\n" << std::flush;
    const core::diar_fetch::DiarFetchResult r = core::diar_fetch::ensure_diar_models(
        cfg.studio.diar_mirror_url, folders.diar, nullptr, seams.net.opener, seams.net.downloader);
    // Not fatal: the transcription goes on without the downloaded models.
    if (!r.ok) _log().info("transcribe: модели диаризации не догружены (%s) — без спикеров", r.error);
  }

  // Starts below the range so that 0% is printed too.
  long long last = -1;
  core::studio::TranscribeOptions o;
  // The callback refers to `out` and `last` by reference; both outlive the transcribe_file call
  // that uses it.
  o.progress_cb = [&](double p) {
    // Cut to whole percents: 0.426 and 0.428 both give 42, so the second call prints nothing.
    const auto pct = static_cast<long long>(p * 100.0);
    if (pct == last) return;
    last = pct;
    // The carriage return rewrites the same console line instead of adding a new one.
    out << "\rТранскрипция… " << pct << "%" << std::flush;
  };
  core::studio::StudioTranscript t;
  try {
    t = engine->transcribe_file(path, o);
  } catch (const core::studio::StudioError& e) {
    // Ends the progress line, so that the error does not run on behind the percentage.
    out << "\n";
    _log().error("Студия: %s", std::string(e.what()));
    return 1;
  }
  out << "\n";
  // Without an output path the engine picks the place itself and returns it for the result line.
  // This call stands outside the try blocks, so what it throws goes to the caller instead of
  // becoming a return value of 1.
  const fs::path written =
      engine->write(t, fmt, out_path ? std::optional<fs::path>(core::path_from_utf8(*out_path)) : std::nullopt);
  out << "✅ " << core::count_ru(static_cast<double>(t.segment_count()), "сегмент", "сегмента", "сегментов") << " · "
      << core::decimal_ru(t.duration_s, 0) << " с аудио · " << core::decimal_ru(t.elapsed_s, 1) << " с обработки → "
      << core::path_utf8(written) << "\n"
      << std::flush;
  return 0;
}

}  // namespace orvel
