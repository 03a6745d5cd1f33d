// studio.cpp: file check, the recogniser's segment stream, cleaning, speaker labelling and
// the output files.
#include "core/studio/studio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/plural_ru.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/asr/asr.hpp"
#include "core/asr/asr_file.hpp"
#include "core/asr/asr_filters.hpp"
#include "core/audio/media_decode.hpp"
#include "core/export/docx_export.hpp"
#include "core/export/pdf_export.hpp"
#include "core/glossary/glossary.hpp"
#include "core/studio/detail/studio_detail.hpp"

namespace core::studio {

namespace fs = std::filesystem;

namespace {

// Seconds from the steady clock, so a change of the system time during a run can't bend the
// elapsed time. The zero point is arbitrary: only the difference of two readings means anything.
double _monotonic_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

/// The suffix of a file name from its last dot, dot included; none for a name whose only dot
/// leads it or ends it.
std::string _suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  // "talk.final.MP3" gives ".MP3", while ".mp3" and "talk." give an empty suffix. write() cuts the
  // suffix by its length, so for these last two the whole name stays as the stem.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

std::string _decode_failure(const std::string& why) {
  return "не удалось декодировать звук из файла (" + why +
         "). Если это видео — проверьте, что в нём есть звуковая дорожка.";
}

bool _cancelled(const std::shared_ptr<const CancelFlag>& cancel) {
  // A null flag means the caller offers no way to cancel. The acquire load pairs with a release
  // store on the thread that sets the flag.
  return cancel && cancel->load(std::memory_order_acquire);
}

}  // namespace

// The comparison is exact, so the caller must pass the suffix already in lower case and with its
// dot, as check_file does.
bool is_media_ext(const std::string& lower_suffix) {
  return std::find(kAudioExts.begin(), kAudioExts.end(), lower_suffix) != kAudioExts.end() ||
         std::find(kVideoExts.begin(), kVideoExts.end(), lower_suffix) != kVideoExts.end();
}

// Returns a new object each time. _render_options keeps a pointer to the names it gets, so callers
// hold this result in a local for as long as they render.
transcript::SpeakerNames StudioTranscript::names() const {
  transcript::SpeakerNames n;
  n.by_index = speaker_names;
  return n;
}

std::string _clean_path(std::string_view path) {
  std::string s = text::strip(path);
  // Drops one pair of surrounding quotes, as in a pasted "C:\a b.mp3", and the blanks inside them.
  // The size test keeps a lone quote from counting as both ends of a pair.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = text::strip(std::string_view(s).substr(1, s.size() - 2));
  return s;
}

// Fills the clock, decoder and ledger here so that the methods can call them without a null test.
// The default ledger has no record file: output left by an earlier engine is then not known as its
// own, and the next automatic output takes a " (2)" name. `asr` may be null, and so may the
// glossary and diarizer, which are tested where they are used.
StudioEngine::StudioEngine(std::shared_ptr<ASR> asr, StudioCfg cfg, Options options)
    : asr_(std::move(asr)), cfg_(std::move(cfg)), opt_(std::move(options)) {
  if (!opt_.time_fn) opt_.time_fn = _monotonic_s;
  if (!opt_.decoder) opt_.decoder = media::decode_file;
  if (!opt_.ledger) opt_.ledger = std::make_shared<OutputLedger>();
}

// The configuration given in the options wins over the recogniser's own. The pointer refers into
// this engine or its ASR and is null when there is neither, so every caller tests it.
const AsrCfg* StudioEngine::asr_cfg() const {
  if (opt_.asr_cfg) return &*opt_.asr_cfg;
  return asr_ ? &asr_->cfg : nullptr;
}

std::string StudioEngine::check_file(std::string_view path) {
  const std::string p = _clean_path(path);
  std::error_code ec;
  const fs::path fp = path_from_utf8(p);
  // The error_code form turns a path that can't be examined into the same "not found" refusal
  // instead of a file-system exception.
  if (p.empty() || !fs::is_regular_file(fp, ec)) throw StudioError("файл не найден: " + p);
  const std::string suffix = text::lower(_suffix(path_utf8(fp.filename())));
  // A name without a suffix passes: whether it holds sound is left to the decoder.
  if (!suffix.empty() && !is_media_ext(suffix))
    throw StudioError("формат " + suffix +
                      " не поддержан — импортируйте аудио (mp3/wav/m4a/flac/ogg/opus) или видео (mp4/mkv/mov/webm…).");
  return p;
}

StudioTranscript StudioEngine::transcribe_file(std::string_view path, const TranscribeOptions& o) const {
  const std::string p = check_file(path);
  const bool vad = o.vad.value_or(cfg_.vad_filter);
  // Shared boxes, because the stream's closure fills them while segments are pulled. Their values
  // count only after the loop below has ended.
  auto language = std::make_shared<std::string>();
  auto audio_s = std::make_shared<double>(0.0);  // the decoded file's length, once known
  SegmentStream stream = o.segment_source ? o.segment_source(p, o.progress_cb)
                                          : _asr_segments(p, o.progress_cb, vad, language, audio_s);
  // _asr_segments only builds a closure, so the model lookup and the decoding happen at the first
  // pull and fall inside the measured time.
  const double t0 = opt_.time_fn();

  std::vector<Segment> raw;
  while (std::optional<Segment> s = stream ? stream() : std::nullopt) {
    // Cancelling takes effect between segments: a flag set during a long pull is seen when that
    // pull returns, and its segment is dropped. The check after cleaning covers a flag set during
    // the last pull.
    if (_cancelled(o.cancel)) throw StudioCancelled(kCancelledText);
    raw.push_back(std::move(*s));
  }
  stream = nullptr;  // the recogniser's stream is released before the slower steps
  // Read before `raw` is moved away. It tests the uncleaned list, so a recording whose segments
  // are all dropped by _clean still keeps its detected language.
  const std::string lang = raw.empty() || o.segment_source ? std::string() : *language;
  std::vector<Segment> segments = _clean(std::move(raw));
  if (_cancelled(o.cancel)) throw StudioCancelled(kCancelledText);
  // Changes `segments` in place and turns standard exceptions into a note, so a failed speaker
  // step still leaves a transcript. It must run before the segments are moved into the result.
  std::string speakers_note = _maybe_diarize(p, segments, o.diarize, o.num_speakers);

  StudioTranscript t;
  t.path = p;
  double end = 0.0;
  for (const Segment& s : segments) end = std::max(end, s.end);
  t.segments = std::move(segments);
  t.speakers_note = std::move(speakers_note);
  // The file's length as decoded; the last segment's end ends at the last speech, often
  // seconds before the file does. An injected source has only its segments.
  t.duration_s = transcript::round3(*audio_s > 0 ? *audio_s : end);
  t.language = lang;
  const AsrCfg* acfg = asr_cfg();
  if (acfg && !acfg->model.empty()) t.model = acfg->model;
  else if (asr_ && !asr_->model_path.empty()) t.model = asr_->model_path;
  t.elapsed_s = transcript::round3(opt_.time_fn() - t0);
  // The only place that reports 1.0 here; the recogniser's stream stops at 0.99 because cleaning
  // and speaker labelling still follow.
  if (o.progress_cb) o.progress_cb(1.0);
  _log().info("studio: %s → %s, %s с аудио, за %s с", path_utf8(path_from_utf8(p).filename()),
              core::count_ru(static_cast<double>(t.segment_count()), "сегмент", "сегмента", "сегментов"),
              core::decimal_ru(t.duration_s, 1), core::decimal_ru(t.elapsed_s, 1));
  return t;
}

// Builds a lazy stream: nothing is loaded or decoded until the first call. The state sits behind a
// shared pointer because std::function needs a copyable closure and the inner stream is a
// unique_ptr. The closure captures `this`, so the engine must outlive it.
SegmentStream StudioEngine::_asr_segments(const std::string& path, const ProgressCb& progress_cb, bool vad,
                                          std::shared_ptr<std::string> language_out,
                                          std::shared_ptr<double> audio_s_out) const {
  struct State {
    bool started = false;
    std::unique_ptr<TimedSegmentStream> stream;
    double duration = 0.0;
    bool first = true;
  };
  auto st = std::make_shared<State>();
  return [this, st, path, progress_cb, vad, language_out, audio_s_out]() -> std::optional<Segment> {
    if (!st->started) {
      // Set before the work that can throw: after a failed start, a further call finds no stream
      // and reports the end instead of decoding again.
      st->started = true;
      std::shared_ptr<AsrBackend> model = asr_ ? asr_->model() : nullptr;
      // The user can act on this; the recogniser's load is not theirs to call.
      if (!model) throw StudioError("Модель распознавания не загружена, поэтому транскрипция недоступна. Укажите путь к модели GGML Whisper (файл ggml-*.bin) в [asr] model файла config.local.toml в папке данных Quillory и перезапустите программу");
      const AsrCfg* acfg = asr_cfg();
      FileTranscribeOptions fo;
      // The studio's language goes first, then the recogniser's; with both empty the option keeps
      // its default.
      if (!cfg_.language.empty()) fo.language = cfg_.language;
      else if (acfg && !acfg->language.empty()) fo.language = acfg->language;
      fo.vad_filter = vad;
      fo.beam_size = acfg ? acfg->beam_size : 5;
      fo.word_timestamps = cfg_.word_timestamps;
      fo.condition_on_previous_text = acfg && acfg->condition_on_previous_text;
      // Transcribing whole files is a separate interface that a backend may lack, hence the
      // run-time test.
      auto* files = dynamic_cast<FileRecognizer*>(model.get());
      if (!files)
        throw StudioError("ошибка транскрипции: распознаватель " + (asr_ ? asr_->backend() : std::string()) +
                          " не умеет транскрибировать файлы (нужен Whisper)");
      std::vector<float> samples;
      try {
        samples = opt_.decoder(path, kFileSampleRate);
      } catch (const std::exception& e) {
        throw StudioError(_decode_failure(e.what()));
      }
      if (samples.empty()) throw StudioError(kNoAudioText);
      try {
        st->stream = files->transcribe_samples(std::move(samples), fo);
        // Thrown as a plain error on purpose: the handler below adds the transcription prefix,
        // while a StudioError passes through unchanged.
        if (!st->stream) throw std::runtime_error("распознаватель не вернул сегменты");
      } catch (const StudioError&) {
        throw;
      } catch (const std::exception& e) {
        throw StudioError(std::string("ошибка транскрипции: ") + e.what());
      }
      st->duration = st->stream->duration_s();
      *audio_s_out = st->duration;
    }
    if (!st->stream) return std::nullopt;
    try {
      std::optional<TimedSegment> ts = st->stream->next();
      if (!ts) {
        // Releases the recogniser's stream at its end; later calls then stop at the null test
        // above.
        st->stream.reset();
        return std::nullopt;
      }
      std::vector<transcript::Word> words;
      for (const TimedWord& w : ts->words) words.push_back({w.start, w.end, text::strip(w.word)});
      Segment s = Segment::make(ts->start, ts->end, ts->text, std::nullopt, std::move(words));
      // The language is read once, after the first segment has come out, so a file without
      // segments leaves it empty.
      if (st->first) {
        st->first = false;
        *language_out = st->stream->language();
      }
      // A segment ending at 30 s of 120 s reports 0.25, and one ending at 120 s reports 0.99. An
      // unknown length of 0 reports nothing, which also avoids the division.
      if (progress_cb && st->duration > 0) progress_cb(std::min(s.end / st->duration, 0.99));
      return s;
    } catch (const StudioError&) {
      throw;
    } catch (const std::exception& e) {
      throw StudioError(_decode_failure(e.what()));
    }
  };
}

std::vector<Segment> StudioEngine::_clean(std::vector<Segment> segments) const {
  const AsrCfg* acfg = asr_cfg();
  const bool filter = acfg && acfg->suppress_hallucinations;
  const std::vector<std::string> phrases = acfg ? acfg->hallucination_phrases : std::vector<std::string>{};
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (Segment& s : segments) {
    if (s.text.empty()) continue;
    // Tested before the glossary changes the text, so the phrases are compared with what the
    // recogniser wrote.
    if (filter && is_hallucinated_segment(s.text, phrases)) {
      _log().info("studio: отброшен сегмент-галлюцинация: %r", text::cut(s.text, 80));
      continue;
    }
    // Only the segment's text is corrected; its timed words stay as recognised.
    s.text = _correct_terms(s.text);
    out.push_back(std::move(s));
  }
  return out;
}

std::string StudioEngine::_correct_terms(const std::string& text) const {
  if (!opt_.glossary) return text;
  try {
    return opt_.glossary->correct(text);
  } catch (const std::exception& e) {
    _log().warning("studio: глоссарий дал сбой (%s) — сегмент без правки", e.what());
    return text;
  }
}

// Returns an empty note both on success and when there was nothing to do, otherwise the reason why
// speakers are missing.
std::string StudioEngine::_maybe_diarize(const std::string& path, std::vector<Segment>& segments,
                                         std::optional<bool> diarize, std::optional<long long> num_speakers) const {
  const bool wanted = diarize.value_or(cfg_.diarize);
  if (!wanted || segments.empty()) return {};
  if (!opt_.diarizer) return std::string(kNoSpeakersText) + "диаризация не подключена";
  // Zero or a negative count means the number of speakers is not fixed.
  const int fixed = num_speakers && *num_speakers > 0 ? static_cast<int>(*num_speakers) : 0;
  try {
    const std::vector<diarize::Turn> turns =
        opt_.diarizer->diarize(path, nullptr, nullptr, fixed > 0 ? std::optional<int>(fixed) : std::nullopt);
    // Splitting comes first, so that a segment spanning two voices becomes pieces which can each
    // get their own speaker.
    segments = diarize::split_segments_by_speaker(segments, turns);
    int n = diarize::assign_speakers(segments, turns);
    const int cap = fixed > 0 ? fixed : cfg_.diar_max_speakers;
    // With a fixed count of 3 the cap is 3 and the share 0, so the configured minimum share plays
    // no part. Without one both limits come from the settings, and the step is skipped when both
    // are 0.
    const double share = fixed > 0 ? 0.0 : cfg_.diar_min_speaker_share;
    if (cap != 0 || share > 0) n = diarize::consolidate_speakers(segments, cap, share);
    _log().info("studio: диаризация — спикеров %d", n);
    if (n == 0) return std::string(kNoSpeakersText) + "диаризация не нашла голосов в записи";
    return {};
  } catch (const diarize::DiarizeError& e) {
    _log().warning("studio: диаризация пропущена (%s)", e.what());
    // The lower failure says what is missing where (the library file, say).
    std::string why = e.what();
    if (e.cause()) {
      try {
        std::rethrow_exception(e.cause());
      } catch (const std::exception& c) {
        // The cause is added only when the message doesn't already contain it, so the user doesn't
        // read it twice.
        if (why.find(c.what()) == std::string::npos) why += ": " + std::string(c.what());
      } catch (...) {
      }
    }
    return std::string(kNoSpeakersText) + why;
  } catch (const std::exception& e) {
    _log().warning("studio: диаризация упала (%s) — отдаю без спикеров", e.what());
    return std::string(kNoSpeakersText) + "ошибка диаризации: " + e.what();
  }
}

transcript::RenderOptions StudioEngine::_render_options(const transcript::SpeakerNames& names) const {
  transcript::RenderOptions ro;
  ro.max_line_chars = cfg_.max_line_chars;
  ro.max_lines = cfg_.max_lines;
  ro.max_duration = cfg_.max_cue_duration_s;
  // Stores the address of the caller's object, which must live until rendering is done; null
  // stands for no names.
  ro.names = names.empty() ? nullptr : &names;
  return ro;
}

std::string StudioEngine::render(const StudioTranscript& t, std::string_view fmt) const {
  const transcript::SpeakerNames names = t.names();
  return transcript::render(t.segments, fmt, _render_options(names));
}

namespace {

/// Hands the renderer's pieces to the temporary file of an atomic replacement.
class FileSink final : public transcript::TextSink {
 public:
  explicit FileSink(AtomicFile& file) : file_(file) {}
  void write(std::string_view piece) override { file_.write(piece); }

 private:
  AtomicFile& file_;
};

bool _is_path_like(const std::string& model) {
  if (model.empty()) return false;
  if (model.front() == '/' || model.front() == '\\' || model.front() == '~') return true;
  if (model.size() >= 2 && model[1] == ':') return true;  // a drive letter
  std::error_code ec;
  // A relative spelling such as "models/a.bin" counts as a path only if it exists from the working
  // directory.
  return fs::exists(path_from_utf8(model), ec);
}

}  // namespace

fs::path StudioEngine::write(const StudioTranscript& t, std::string_view fmt_in,
                             const std::optional<fs::path>& out_path) const {
  const std::string fmt = fmt_in.empty() ? std::string("srt") : text::lower(fmt_in);
  const bool document = fmt == "docx" || fmt == "pdf";
  // An unknown format fails in the renderer before a name is chosen or a file opened.
  if (!document && std::find(transcript::kFormats.begin(), transcript::kFormats.end(), fmt) == transcript::kFormats.end())
    (void)render(t, fmt);
  const fs::path source = path_from_utf8(t.path);
  // An explicit path is used as given, replacing what is there, and the ledger neither chooses nor
  // records it.
  const bool automatic = !out_path || out_path->empty();
  fs::path target;
  if (!automatic) {
    target = *out_path;
  } else {
    const std::string name = path_utf8(source.filename());
    const std::string suffix = _suffix(name);
    // "talk.mp3" with "srt" gives "talk.srt" beside the source.
    target = source.parent_path() / path_from_utf8(name.substr(0, name.size() - suffix.size()) + "." + fmt);
  }
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  if (automatic) target = opt_.ledger->choose(target, t.path);
  if (document) {
    const std::string name = path_utf8(source.filename());
    const std::string title = name.substr(0, name.size() - _suffix(name).size());
    const transcript::SpeakerNames names = t.names();
    const transcript::SpeakerNames* n = names.empty() ? nullptr : &names;
    const std::string bytes = fmt == "docx" ? docx_export::to_docx(t.segments, title, _doc_subtitle(t), true, n)
                                            : pdf_export::to_pdf(t.segments, title, _doc_subtitle(t), true, n, opt_.pdf_font_dir);
    atomic_write(target, bytes);
  } else {
    const transcript::SpeakerNames names = t.names();
    AtomicFile file(target);
    FileSink sink(file);
    transcript::render_to(sink, t.segments, fmt, _render_options(names));
    // The target is replaced only here, so a renderer that throws midway leaves the earlier file
    // as it was.
    file.commit();
  }
  // Must follow the finished write, since the ledger stamps the size and time found on disk; a
  // later run for the same source may then replace this file.
  if (automatic) opt_.ledger->note(target, t.path);
  return target;
}

std::string _model_label(const std::string& model) {
  if (!_is_path_like(model)) return model;
  // A model given as a folder is named by its last element: the user's folders stay private.
  std::string s = model;
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  const std::size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? s : s.substr(cut + 1);
}

std::string _doc_subtitle(const StudioTranscript& t) {
  const auto whole = static_cast<long long>(std::floor(std::max(0.0, t.duration_s)));
  char stamp[48];
  // Minutes don't roll over into hours: 3725.9 s is floored to 3725 and shown as "62:05".
  std::snprintf(stamp, sizeof stamp, "%02lld:%02lld", whole / 60, whole % 60);
  std::string s = core::count_ru(static_cast<double>(t.segment_count()), "сегмент", "сегмента", "сегментов") + " · " +
                  stamp + " аудио";
  if (!t.model.empty()) s += " · " + _model_label(t.model);
  return s;
}

}  // namespace core::studio
