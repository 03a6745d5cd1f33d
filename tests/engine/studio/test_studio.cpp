// The studio engine: file check, the recogniser's segment stream, cleaning, output files.
#include "core/studio/studio.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/asr/asr_sherpa.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/audio/media_decode.hpp"
#include "core/glossary/glossary.hpp"
#include "core/studio/detail/studio_detail.hpp"
#include "core/studio/output_ledger.hpp"
#include "support/fake_studio.hpp"
#include "support/generated_models.hpp"

namespace {

using core::studio::StudioEngine;
using core::studio::StudioError;
using core::studio::StudioTranscript;
using testsupport::seg;

/// Capitalises "привет" and fails on any text holding "сбой".
class TestGlossary : public core::Glossary {
 public:
  // The first check looks for the word anywhere in the text, the second compares the whole text.
  // So "сбой тут" throws, "привет" comes back capitalised, and "привет всем" comes back as it went
  // in.
  std::string correct(std::string_view text) override {
    if (text.find("сбой") != std::string_view::npos) throw std::runtime_error("индекс сломан");
    std::string s(text);
    if (s == "привет") return "Привет";
    return s;
  }
};

// Turns an outcome into a string the tests can compare: the exception's what(), or "" when fn
// returned normally. A table row with an empty expected error therefore means "must not throw".
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The surroundings of one engine: a temporary folder, the scripted recogniser, both configs and a
// captured log. Tests change cfg, asr_cfg and script first and call engine() afterwards, because
// engine() hands over the configs as they stand at that moment.
struct Studio {
  core::TempDir dir;
  // Shared with the fake recogniser in both directions: a test puts the segments, language or
  // failure to play here, and afterwards reads from `seen` the options the engine asked with.
  std::shared_ptr<testsupport::FileScript> script = std::make_shared<testsupport::FileScript>();
  core::StudioCfg cfg;
  core::AsrCfg asr_cfg;
  std::shared_ptr<core::Glossary> glossary = std::make_shared<TestGlossary>();
  std::shared_ptr<core::log::CaptureHandler> log = std::make_shared<core::log::CaptureHandler>();

  Studio() {
    // Several tests look for info lines such as the closing summary, so the level has to be
    // lowered to INFO besides adding the handler.
    core::log::get("orvel.studio").add_handler(log);
    core::log::get("orvel.studio").set_level(core::log::INFO);
  }
  ~Studio() {
    // The logger is fetched by name and is not owned by this struct, so both changes are undone.
    // Otherwise the next test would log into this test's handler too.
    core::log::get("orvel.studio").remove_handler(log);
    core::log::get("orvel.studio").set_level(core::log::NOTSET);
  }

  // Builds an engine whose decoder yields audio_s seconds of silence, so the contents of the input
  // files do not matter. That length also becomes the duration and the base for progress when the
  // scripted recogniser is used.
  StudioEngine engine(double audio_s = 10.0) {
    StudioEngine::Options o;
    o.asr_cfg = asr_cfg;
    o.glossary = glossary;
    o.decoder = testsupport::silent_decoder(audio_s);
    // A clock that steps 0.25 on each reading: 100.25, then 100.5. A run that reads it once at the
    // start and once at the end takes exactly 0.25 s, which makes elapsed_s comparable. The lambda
    // is mutable because it advances its own copy of t.
    double t = 100.0;
    o.time_fn = [t]() mutable { return t += 0.25; };
    o.pdf_font_dir = "/usr/share/fonts/truetype/dejavu";
    return StudioEngine(testsupport::file_asr(script, asr_cfg), cfg, std::move(o));
  }
  // Creates a file holding the single letter "x" and returns its path. Tests that must show the
  // source was left alone compare against that letter.
  std::string file(const std::string& name) { return dir.write(name, "x").string(); }
};

TEST(StudioCheckFile, PathsAndSuffixes) {
  Studio s;
  const std::string mp3 = s.file("Talk.MP3");
  s.file("plain");
  s.file("notes.txt");
  std::filesystem::create_directories(s.dir / "folder");
  const std::string d = s.dir.path().string();
  // Surrounding blanks and quotes are stripped before the lookup, but a lone quote mark stays and
  // is reported as the name. A folder counts as not found, a file without a suffix is accepted,
  // and a wrong suffix is named in the message.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  \"" + mp3 + "\" ", ""},
      {mp3, ""},
      {d + "/plain", ""},
      {"\"", "файл не найден: \""},
      {d + "/folder", "файл не найден: " + d + "/folder"},
      {d + "/missing.wav", "файл не найден: " + d + "/missing.wav"},
      {d + "/notes.txt",
       "формат .txt не поддержан — импортируйте аудио (mp3/wav/m4a/flac/ogg/opus) или видео (mp4/mkv/mov/webm…)."},
  };
  for (const Case& c : cases) {
    std::string got = error_of([&] { StudioEngine::check_file(c.path); });
    EXPECT_EQ(got, c.error) << c.path;
  }
  // The cleaned path is also the return value, so a caller can go on with it in place of the text
  // the user pasted.
  EXPECT_EQ(StudioEngine::check_file("  \"" + mp3 + "\" "), mp3);
}

// The suffixes accepted are exactly the decoder's (whose tests decode a file of each); near
// misses are refused up front with the format text.
TEST(StudioCheckFile, AcceptsTheDecodersSuffixesInAnyCase) {
  Studio s;
  std::vector<std::string> accepted = core::media::kAudioExts;
  accepted.insert(accepted.end(), core::media::kVideoExts.begin(), core::media::kVideoExts.end());
  // The list is spelled out in order, audio suffixes before video ones. Adding, removing or moving
  // a suffix in the decoder's lists fails here until this line is changed as well.
  EXPECT_EQ(accepted, (std::vector<std::string>{".m4a", ".aac", ".wav", ".mp3", ".flac", ".opus", ".wma", ".ogg", ".oga",
                                                 ".webm", ".mp4", ".m4v", ".mov", ".avi", ".flv", ".wmv", ".mkv", ".ts"}));
  for (const std::string& ext : accepted) {
    // For ".mp3" this makes "a.mp3" and "B.MP3", so the comparison has to ignore case.
    for (const std::string& name : {"a" + ext, "B" + core::text::upper(ext)}) {
      const std::string p = s.file(name);
      EXPECT_EQ(error_of([&] { StudioEngine::check_file(p); }), "") << name;
    }
  }
  // ".tsx" begins with the accepted ".ts", and "a.mp4.part" has an accepted suffix in the middle.
  // They catch a check that matches a prefix or searches the whole name instead of comparing the
  // last suffix.
  for (const std::string name : {"a.asf", "a.mka", "a.3gp", "a.tsx", "a.mp4.part"}) {
    const std::string p = s.file(name);
    const std::string ext = name.substr(name.rfind('.'));
    EXPECT_EQ(error_of([&] { StudioEngine::check_file(p); }),
              "формат " + ext + " не поддержан — импортируйте аудио (mp3/wav/m4a/flac/ogg/opus) или видео (mp4/mkv/mov/webm…).");
  }
}

TEST(StudioTranscribe, InjectedSourceIsCleanedAndCorrected) {
  Studio s;
  const std::string mp3 = s.file("Talk.MP3");
  StudioEngine engine = s.engine();
  std::vector<double> progress;
  core::studio::TranscribeOptions o;
  o.progress_cb = [&](double p) { progress.push_back(p); };
  // Stands in for the recogniser: the engine pulls segments one at a time until nullopt. The list
  // and the position sit behind shared pointers because the inner function outlives this call, and
  // copies of it must go on from the same place.
  o.segment_source = [](const std::string&, const core::studio::ProgressCb& cb) {
    auto items = std::make_shared<std::vector<core::studio::Segment>>(std::vector<core::studio::Segment>{
        core::studio::Segment::make(0, 2, "Субтитры сделал DimaTorzok"), core::studio::Segment::make(2, 3, ""),
        core::studio::Segment::make(3, 5, "привет"), core::studio::Segment::make(5, 9.5, "мир")});
    auto i = std::make_shared<std::size_t>(0);
    return core::studio::SegmentStream([items, i, cb]() -> std::optional<core::studio::Segment> {
      if (*i >= items->size()) return std::nullopt;
      core::studio::Segment seg = (*items)[(*i)++];
      // Reports 0.2, 0.3, 0.5 and 0.95 for the four ends. The cap at 0.99 leaves 1.0 to the
      // engine, which sends it once when all the work is done.
      if (cb) cb(std::min(seg.end / 10.0, 0.99));
      return seg;
    });
  };
  const StudioTranscript t = engine.transcribe_file("  \"" + mp3 + "\" ", o);
  // Four segments went in; the known hallucination and the empty one are dropped, and the two with
  // real speech stay in order.
  ASSERT_EQ(t.segment_count(), 2u);
  EXPECT_EQ(t.segments[0].text, "Привет");
  EXPECT_EQ(t.segments[1].text, "мир");
  EXPECT_EQ(t.path, mp3);
  // This is the end of the last segment. The fixture's decoder would have given 10 s, so the value
  // also shows that an injected source does not take its duration from there.
  EXPECT_DOUBLE_EQ(t.duration_s, 9.5);
  EXPECT_EQ(t.language, "");  // an injected source reports none
  EXPECT_EQ(t.model, "large-v3-turbo");
  EXPECT_DOUBLE_EQ(t.elapsed_s, 0.25);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 0.99);
  // Exactly one 1.0, and by the checks above it is the last value, so a listener may treat 1.0 as
  // the end of the run.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
  EXPECT_TRUE(s.log->contains("studio: отброшен сегмент-галлюцинация: 'Субтитры сделал DimaTorzok'"));
  // The summary uses the file's name without its folder, the plural form for two, and decimal
  // commas. The elapsed 0.25 s is shown with one digit as 0,2.
  EXPECT_TRUE(s.log->contains("studio: Talk.MP3 → 2 сегмента, 9,5 с аудио, за 0,2 с"));
}

TEST(StudioTranscribe, RecogniserStreamTimesWordsLanguageAndOptions) {
  Studio s;
  // With no language in the studio config the engine falls back to the recogniser's config, so
  // "ru" has to reach the recogniser's options further down.
  s.cfg.language = "";
  s.asr_cfg.language = "ru";
  s.asr_cfg.beam_size = 3;
  // The text and both words carry outer blanks, which cleaning must remove from each of them.
  core::TimedSegment a = seg(0.5, 4.0, "  привет всем ");
  a.words = {{0.5, 1.0, " привет"}, {1.2, 4.0, " всем"}};
  // The second segment makes the test glossary throw, and the third ends at 12 s, beyond the 10 s
  // of decoded audio.
  s.script->segments = {a, seg(4.0, 9.9, "сбой тут"), seg(9.9, 12.0, "конец")};
  s.script->language = "ru";
  const std::string wav = s.file("a.wav");
  std::vector<double> progress;
  core::studio::TranscribeOptions o;
  o.progress_cb = [&](double p) { progress.push_back(p); };
  const StudioTranscript t = s.engine(10.0).transcribe_file(wav, o);
  ASSERT_EQ(t.segment_count(), 3u);
  EXPECT_EQ(t.segments[0].text, "привет всем");
  ASSERT_EQ(t.segments[0].words.size(), 2u);
  EXPECT_EQ(t.segments[0].words[1].text, "всем");
  EXPECT_EQ(t.segments[1].text, "сбой тут");  // the glossary failed: kept as recognised
  EXPECT_TRUE(s.log->contains("studio: глоссарий дал сбой (индекс сломан) — сегмент без правки"));
  EXPECT_EQ(t.language, "ru");
  EXPECT_DOUBLE_EQ(t.duration_s, 10.0);  // the decoded file's length, not the last end
  // Each value is the segment's end over the 10 s length: 4.0 gives 0.4, 9.9 gives 0.99, and 12.0
  // would give 1.2 but is held at 0.99. The final 1.0 follows after the last segment.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 0.99, 0.99, 1.0}));
  ASSERT_EQ(s.script->seen.size(), 1u);
  EXPECT_EQ(s.script->seen[0].language, std::optional<std::string>("ru"));
  EXPECT_EQ(s.script->seen[0].beam_size, 3);
  EXPECT_TRUE(s.script->seen[0].word_timestamps);
  EXPECT_FALSE(s.script->seen[0].vad_filter);
}

TEST(StudioTranscribe, LanguageDetectedWhenBothEmptyAndAllHallucinations) {
  Studio s;
  s.asr_cfg.language = "";
  // The only segment is a known hallucination, so cleaning leaves nothing. That is a valid empty
  // transcript and not an error.
  s.script->segments = {seg(0, 2, "Продолжение следует...")};
  s.script->language = "en";
  std::vector<double> progress;
  core::studio::TranscribeOptions o;
  o.progress_cb = [&](double p) { progress.push_back(p); };
  o.vad = true;
  const StudioTranscript t = s.engine().transcribe_file(s.file("a.wav"), o);
  EXPECT_EQ(t.segment_count(), 0u);
  EXPECT_EQ(t.duration_s, 10.0);  // the file's length stays when no segment does
  EXPECT_EQ(t.language, "en");
  // An unset language is passed as nullopt rather than as an empty string, which lets the
  // recogniser detect it. The detected "en" is what the transcript reports.
  EXPECT_EQ(s.script->seen[0].language, std::nullopt);
  EXPECT_TRUE(s.script->seen[0].vad_filter);
  EXPECT_EQ(progress.back(), 1.0);
}

TEST(StudioTranscribe, Failures) {
  // setup changes the script before the recogniser is built. A failure when the call starts keeps
  // its own text behind a general prefix, while one raised as the stream is read is reported as
  // undecodable audio.
  struct Case {
    const char* name;
    std::function<void(Studio&)> setup;
    std::string error;
  } cases[] = {
      {"not loaded", [](Studio&) {},
       "Модель распознавания не загружена, поэтому транскрипция недоступна. Укажите путь к модели GGML Whisper (файл ggml-*.bin) в [asr] model файла config.local.toml в папке данных Quillory и перезапустите программу"},
      {"call fails", [](Studio& s) { s.script->fail_start = "нет памяти"; }, "ошибка транскрипции: нет памяти"},
      {"stream fails", [](Studio& s) { s.script->fail_at = 0; },
       "не удалось декодировать звук из файла (битый кадр). Если это видео — проверьте, что в нём есть звуковая "
       "дорожка."},
  };
  for (const Case& c : cases) {
    Studio s;
    c.setup(s);
    StudioEngine::Options o;
    o.decoder = testsupport::silent_decoder();
    std::shared_ptr<core::ASR> asr = testsupport::file_asr(s.script);
    // Unloading cannot be done in setup, because the recogniser does not exist yet when setup
    // runs. This case is therefore picked out by its name.
    if (std::string(c.name) == "not loaded") asr->unload();
    StudioEngine engine(asr, s.cfg, o);
    const std::string path = s.file("a.wav");
    EXPECT_EQ(error_of([&] { engine.transcribe_file(path); }), c.error) << c.name;
  }
  // A backend without file transcription (the transducer) fails the same way as a failed call.
  Studio s;
  auto asr = std::make_shared<core::ASR>(core::AsrCfg{}, [](const std::string&, const core::AsrBackendContext&) {
    // Implements loading, warming and plain transcription only, so a request for a whole file ends
    // in whatever the base class does.
    struct Plain : core::AsrBackend {
      void load() override {}
      bool warm() override { return true; }
      core::TranscribeResult transcribe(core::AudioView, const std::optional<std::string>&) override { return {}; }
    };
    return std::make_shared<Plain>();
  });
  // Needed to get past the "not loaded" check; without it the test would see that message instead
  // of the backend's refusal.
  asr->load();
  StudioEngine engine(asr, s.cfg, {});
  const std::string err = error_of([&] { engine.transcribe_file(s.file("b.wav")); });
  // Only the start of the message is compared; rfind with position 0 is a prefix test and yields 0
  // on a match.
  EXPECT_EQ(err.rfind("ошибка транскрипции: распознаватель ", 0), 0u) << err;
  // A file that does not decode.
  StudioEngine::Options o;
  // The decoder's own reason has to appear in brackets inside the longer hint, so the user sees
  // both.
  o.decoder = [](const std::string&, int) -> std::vector<float> { throw std::runtime_error("нет звуковой дорожки"); };
  StudioEngine bad(testsupport::file_asr(s.script), s.cfg, o);
  EXPECT_EQ(error_of([&] { bad.transcribe_file(s.file("c.mp4")); }),
            "не удалось декодировать звук из файла (нет звуковой дорожки). Если это видео — проверьте, что в нём "
            "есть звуковая дорожка.");
}

TEST(StudioTranscribe, NoAudioAtAllIsAnError) {
  Studio s;
  // The recogniser has a segment ready, so an engine that asked it despite the empty audio would
  // return text instead of the error.
  s.script->segments = {testsupport::seg(0, 1, "призрак")};
  StudioEngine::Options o;
  o.decoder = [](const std::string&, int) { return std::vector<float>{}; };  // a stream of no samples
  StudioEngine engine(testsupport::file_asr(s.script), s.cfg, o);
  EXPECT_EQ(error_of([&] { engine.transcribe_file(s.file("empty.wav")); }), core::studio::kNoAudioText);
  EXPECT_TRUE(s.script->seen.empty());  // the recogniser was never asked
}

TEST(StudioTranscribe, CancelAtFirstSegmentOrAfterCleaning) {
  // The flag is already set before the run begins. With segments, the cancel can be noticed as
  // they arrive; with none there is no segment to notice it at, so the engine must also look once
  // the stream has ended.
  for (bool empty : {false, true}) {
    Studio s;
    if (!empty) s.script->segments = {seg(0, 1, "раз"), seg(1, 2, "два")};
    auto flag = std::make_shared<core::studio::CancelFlag>(true);
    core::studio::TranscribeOptions o;
    o.cancel = flag;
    const std::string path = s.file("a.wav");
    // Caught by type and not through error_of, because callers tell a cancel from a failure by
    // StudioCancelled. ADD_FAILURE does not throw, so a run that finishes is still reported.
    try {
      s.engine().transcribe_file(path, o);
      ADD_FAILURE() << "not cancelled";
    } catch (const core::studio::StudioCancelled& e) {
      EXPECT_STREQ(e.what(), "транскрипция отменена");
    }
  }
}

TEST(StudioTranscribe, DiarizationUnavailableIsLoggedAndSkipped) {
  Studio s;
  s.script->segments = {seg(0, 1, "раз")};
  StudioEngine::Options o;
  o.decoder = testsupport::silent_decoder();
  core::diarize::DiarizeConfig dc;
  // Both paths point into the fresh temporary folder, where no such files exist, so the diarizer
  // cannot load its models. The transcript must come out all the same, just without speakers.
  dc.segmentation_model = (s.dir / "none-seg.onnx").string();
  dc.embedding_model = (s.dir / "none-emb.onnx").string();
  o.diarizer = std::make_shared<core::diarize::Diarizer>(dc);
  StudioEngine engine(testsupport::file_asr(s.script), s.cfg, o);
  core::studio::TranscribeOptions to;
  to.diarize = true;
  const StudioTranscript t = engine.transcribe_file(s.file("a.wav"), to);
  EXPECT_FALSE(t.segments[0].speaker);
  bool skipped = false;
  // Matches the start of the line only, since the reason in the brackets is not what this test
  // fixes.
  for (const std::string& m : s.log->messages()) skipped = skipped || m.rfind("studio: диаризация пропущена (", 0) == 0;
  EXPECT_TRUE(skipped);
}

TEST(StudioWrite, TargetsFormatsAndSubtitle) {
  Studio s;
  StudioEngine engine = s.engine();
  StudioTranscript t;
  t.path = s.file("rec/talk.mp3");
  t.segments = {core::studio::Segment::make(0, 2, "привет", 0), core::studio::Segment::make(2, 4, "мир", 1)};
  t.duration_s = 4.0;
  const auto dir = s.dir / "rec";
  // Without a target the export goes beside the source, under its stem with the format as suffix.
  // An empty format means srt, and "PDF" in capitals still gives ".pdf".
  EXPECT_EQ(engine.write(t, "vtt"), dir / "talk.vtt");
  EXPECT_EQ(core::read_file(dir / "talk.vtt").rfind("WEBVTT", 0), 0u);
  EXPECT_EQ(engine.write(t, ""), dir / "talk.srt");
  EXPECT_EQ(engine.write(t, "PDF"), dir / "talk.pdf");
  // A target that is given is used as it stands: missing folders are created, and the format
  // decides the content even where the suffix says otherwise. Here a file named x.docx holds plain
  // text.
  EXPECT_EQ(engine.write(t, "txt", s.dir / "new" / "deep" / "x.docx"), s.dir / "new" / "deep" / "x.docx");
  EXPECT_EQ(core::read_file(s.dir / "new" / "deep" / "x.docx"), "Спикер 1:\nпривет\n\nСпикер 2:\nмир\n");
  // Names may cover only some of the speakers. Index 0 gets its name, while index 1 keeps the
  // default label, which counts from one: "Спикер 2".
  t.speaker_names = {{0, "Анна"}};
  engine.write(t, "txt");
  EXPECT_EQ(core::read_file(dir / "talk.txt"), "Анна:\nпривет\n\nСпикер 2:\nмир\n");
  // An unknown format fails before anything is written, even though its target is the source.
  EXPECT_EQ(error_of([&] { engine.write(t, "mp3"); }),
            "неизвестный формат 'mp3'; ожидается один из ('srt', 'vtt', 'txt')");
  EXPECT_EQ(core::read_file(t.path), "x");

  // Seconds are cut, not rounded (59.99 gives 00:59), and minutes do not roll over into hours:
  // 3725.9 s is 62 × 60 + 5.9, hence 62:05. The noun follows Russian plurals, where 21 goes with
  // 1, but 11 and 214 take the same form as 0. An empty model drops the last part.
  struct Case {
    std::size_t n;
    double duration;
    std::string model, line;
  } cases[] = {{0, 0.0, "", "0 сегментов · 00:00 аудио"},
               {1, 59.99, "", "1 сегмент · 00:59 аудио"},
               {2, 60.0, "m", "2 сегмента · 01:00 аудио · m"},
               {3, 6000.0, "", "3 сегмента · 100:00 аудио"},
               {11, 1.0, "", "11 сегментов · 00:01 аудио"},
               {21, 1.0, "", "21 сегмент · 00:01 аудио"},
               {214, 3725.9, "large-v3-turbo", "214 сегментов · 62:05 аудио · large-v3-turbo"}};
  for (const Case& c : cases) {
    StudioTranscript x;
    x.segments.resize(c.n);
    x.duration_s = c.duration;
    x.model = c.model;
    EXPECT_EQ(core::studio::_doc_subtitle(x), c.line);
  }
}

// Runs a shell command and returns what it printed. The exit status is dropped and a command that
// cannot start gives "", so a missing tool shows up as expected text not being found.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(StudioWrite, PdfOfALongTalkShowsItsMetadataLine) {
  Studio s;
  StudioEngine engine = s.engine();
  StudioTranscript t;
  t.path = s.file("talk.mp3");
  // The last segment starts at 213 × 17.4 = 3706.2 s and ends at 3723.2 s, within the 3725.9 s
  // duration set below.
  for (int i = 0; i < 214; ++i)
    t.segments.push_back(core::studio::Segment::make(i * 17.4, i * 17.4 + 17.0, "сегмент номер " + std::to_string(i)));
  t.duration_s = 3725.9;
  t.model = "large-v3-turbo";
  const auto pdf = engine.write(t, "PDF");
  ASSERT_EQ(pdf, s.dir / "talk.pdf");
  // "-l 1" stops after the first page, so the metadata line must be there and not further into the
  // document; "-" sends the text to standard output.
  const std::string text = run("pdftotext -l 1 '" + pdf.string() + "' -");
  EXPECT_NE(text.find("214 сегментов · 62:05 аудио · large-v3-turbo"), std::string::npos) << text;
  EXPECT_NE(text.find("talk"), std::string::npos);
  // A docx is a zip archive with its text in word/document.xml. Searching the raw XML finds the
  // line only if it is stored in one piece, not split by markup.
  const std::string docx = run("unzip -p '" + engine.write(t, "docx").string() + "' word/document.xml");
  EXPECT_NE(docx.find("214 сегментов · 62:05 аудио · large-v3-turbo"), std::string::npos);
}

TEST(StudioWrite, DocumentsNameAModelFolderByItsLastElement) {
  Studio s;
  const auto folder = s.dir / "Личное" / "models" / "whisper-large-v3";
  std::filesystem::create_directories(folder);
  // The third folder does not exist and the fourth is written the Windows way, so the label cannot
  // depend on finding the folder on this machine. A trailing slash must not produce an empty
  // label.
  struct Case {
    std::string model, label;
  } cases[] = {{folder.string(), "whisper-large-v3"},
               {folder.string() + "/", "whisper-large-v3"},
               {"/opt/нет/такой/tiny", "tiny"},
               {"C:\\Users\\Анна\\models\\small", "small"},
               {"large-v3-turbo", "large-v3-turbo"},
               {"Systran/faster-whisper-small", "Systran/faster-whisper-small"}};  // a model name, not a folder
  for (const Case& c : cases) {
    StudioTranscript t;
    t.segments.resize(3);
    t.duration_s = 61;
    t.model = c.model;
    EXPECT_EQ(core::studio::_doc_subtitle(t), "3 сегмента · 01:01 аудио · " + c.label) << c.model;
  }
  StudioEngine engine = s.engine();
  StudioTranscript t;
  t.path = s.file("talk.mp3");
  t.segments = {core::studio::Segment::make(0, 1, "текст")};
  t.model = folder.string();
  const std::string pdf = run("pdftotext '" + engine.write(t, "pdf").string() + "' -");
  // The label is looked for first because it proves that text was read at all; empty output would
  // also lack the parent folder's name, which the next check wants absent.
  EXPECT_NE(pdf.find("whisper-large-v3"), std::string::npos) << pdf;
  EXPECT_EQ(pdf.find("Личное"), std::string::npos) << pdf;
  const std::string docx = run("unzip -p '" + engine.write(t, "docx").string() + "' word/document.xml");
  EXPECT_NE(docx.find("whisper-large-v3"), std::string::npos);
  EXPECT_EQ(docx.find("Личное"), std::string::npos);
}

/// A transcript long enough that each format needs several times `kSmallFileBytes` more than one segment.
StudioTranscript long_talk(const std::string& path) {
  // Segments start 3 s apart and last 2.5 s, so they stay in order and do not overlap. The number
  // in each text makes them all different.
  StudioTranscript t;
  t.path = path;
  for (int i = 0; i < 2000; ++i)
    t.segments.push_back(core::studio::Segment::make(i * 3.0, i * 3.0 + 2.5,
                                                     "длинный сегмент номер " + std::to_string(i) + " про бюджет"));
  t.duration_s = 1200;
  return t;
}

// How far beyond the earlier file's size the child may write before the limit stops it.
constexpr rlim_t kSmallFileBytes = 4096;

TEST(StudioWrite, AWriteThatFailsMidwayLeavesTheEarlierFileWhole) {
  // A child process writes the export under a file-size limit, as a full disk would stop it;
  // the earlier export beside the source must survive whole, and no temporary file remain.
  for (const std::string fmt : {"srt", "vtt", "txt", "docx", "pdf"}) {
    SCOPED_TRACE(fmt);
    Studio s;
    StudioEngine engine = s.engine();
    StudioTranscript small;
    small.path = s.file("talk.mp3");
    small.segments = {core::studio::Segment::make(0, 1, "короткий")};
    const auto target = engine.write(small, fmt);
    const std::string earlier = core::read_file(target);
    // Room for more than the earlier file (a PDF embeds its font), not for the new one.
    const rlim_t room = std::max<rlim_t>(kSmallFileBytes, earlier.size() + kSmallFileBytes);
    const StudioTranscript big = long_talk(small.path);
    // The limit cannot be set in the test process itself, where it would also hit the later
    // writes. The child inherits the engine and the transcripts, so nothing needs to be passed to
    // it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
      rlimit limit{room, room};
      setrlimit(RLIMIT_FSIZE, &limit);
      try {
        engine.write(big, fmt, target);
      } catch (const std::exception&) {
        // The exit code carries the result: 0 when the write threw as wanted, 1 when it went
        // through. _exit skips destructors and the test framework's own ending, which belong to
        // the parent.
        _exit(0);
      }
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the limited write did not fail";
    EXPECT_EQ(core::read_file(target), earlier);
    EXPECT_FALSE(std::filesystem::exists(core::tmp_path_for(target)));
    // Without the limit the same export replaces it.
    engine.write(big, fmt, target);
    // Proves that the full export really is larger than the limit, so the child's failure came
    // from running out of room.
    EXPECT_GT(std::filesystem::file_size(target), room);
  }
}

TEST(StudioWrite, AKilledExportLeavesTheEarlierFileWhole) {
  // A child exports a long transcript over the earlier file and is killed while it writes.
  Studio s;
  StudioEngine engine = s.engine();
  StudioTranscript small;
  small.path = s.file("talk.mp3");
  small.segments = {core::studio::Segment::make(0, 1, "короткий")};
  const auto target = engine.write(small, "srt");
  const std::string earlier = core::read_file(target);
  StudioTranscript big = long_talk(small.path);
  // Repeats the last segment up to 100000 entries, so that the write lasts long enough to be
  // caught in progress.
  big.segments.resize(100000, big.segments.back());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    engine.write(big, "srt", target);
    _exit(0);
  }
  // Kill it once the new text is on its way to disk: in the temporary file, or (as the old
  // writer did) in the target itself.
  bool writing = false, ended = false;
  // Polls about once a millisecond, for roughly a minute at most, until the child is seen writing
  // or has ended.
  for (int i = 0; i < 60000 && !writing && !ended; ++i) {
    std::error_code ec;
    // The error_code form is used because the temporary file does not exist at first. On an error
    // the returned size is the largest possible value, so ec has to be checked before the size.
    const auto tmp_size = std::filesystem::file_size(core::tmp_path_for(target), ec);
    // More than 64 KiB in the temporary file counts as being in the middle of the write. A target
    // that cannot be read becomes "" and so counts as changed too, since the earlier export is not
    // empty.
    writing = (!ec && tmp_size > 64 * 1024) || core::try_read_file(target).value_or("") != earlier;
    int status = 0;
    // WNOHANG returns 0 while the child runs. A child that has ended is reaped here, and the
    // assertion below then stops the test before a signal could go to a process id that is no
    // longer ours.
    ended = !writing && waitpid(child, &status, WNOHANG) == child;
    if (!writing && !ended) usleep(1000);
  }
  ASSERT_FALSE(ended) << "the export ended before it could be killed";
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Confirms that the child died from the signal. Had it finished between the last poll and the
  // kill, the comparison below would prove nothing.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(core::read_file(target), earlier);
}

TEST(StudioWrite, BesideTheSourceNeverOverTheUsersOwnFile) {
  struct Case {
    std::string what;
    // Plays the user's part between the two exports: it edits, adds or removes files in the
    // source's folder.
    std::function<void(const std::filesystem::path& dir)> before;  // after the studio's first write
    std::vector<std::string> kept;                                 // files that must keep their content
    std::string second;                                             // where the second export goes
  } cases[] = {
      {"its own earlier output is replaced", [](const auto&) {}, {}, "talk.srt"},
      {"an earlier output the user edited is kept",
       [](const auto& d) { core::atomic_write(d / "talk.srt", "1\n00:00:00,000 --> 00:00:01,000\nправка пользователя\n"); },
       {"talk.srt"}, "talk (2).srt"},
      {"the user's own files under both names are kept",
       [](const auto& d) {
         core::atomic_write(d / "talk.srt", "мой\n");
         core::atomic_write(d / "talk (2).srt", "и этот мой\n");
       },
       {"talk.srt", "talk (2).srt"}, "talk (3).srt"},
      {"a folder of that name", [](const auto& d) { std::filesystem::remove(d / "talk.srt");
                                                    std::filesystem::create_directory(d / "talk.srt"); },
       {}, "talk (2).srt"},
  };
  // Each case exports once, lets the user act, then exports again from a new engine. The second
  // export takes the first name that is free or still holds the studio's own unchanged output:
  // with talk.srt and talk (2).srt both the user's, it lands in talk (3).srt. A folder in the way
  // also counts as taken.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Studio s;
    const auto record = s.dir / "data" / "studio_outputs.json";
    StudioEngine::Options o;
    o.decoder = testsupport::silent_decoder();
    o.ledger = std::make_shared<core::studio::OutputLedger>(record);
    StudioEngine engine(testsupport::file_asr(s.script), s.cfg, o);
    StudioTranscript t;
    t.path = s.file("talk.mp3");
    t.segments = {core::studio::Segment::make(0, 1, "первый")};
    ASSERT_EQ(engine.write(t, "srt"), s.dir / "talk.srt");
    c.before(s.dir.path());
    std::map<std::string, std::string> kept;
    // Read after the user's step, so the later comparison is against the user's text and not the
    // studio's first output.
    for (const auto& k : c.kept) kept[k] = core::read_file(s.dir / k);
    t.segments = {core::studio::Segment::make(0, 1, "второй")};
    // Another engine over the same record: the record outlives the process that wrote it.
    StudioEngine::Options o2 = o;
    o2.ledger = std::make_shared<core::studio::OutputLedger>(record);
    StudioEngine later(testsupport::file_asr(s.script), s.cfg, o2);
    EXPECT_EQ(later.write(t, "srt"), s.dir / c.second);
    // The new text must be in the file named by the case, which rules out a correct path returned
    // with nothing new written to it.
    EXPECT_NE(core::read_file(s.dir / c.second).find("второй"), std::string::npos);
    for (const auto& [name, content] : kept) EXPECT_EQ(core::read_file(s.dir / name), content) << name;
    // Writing again goes to the same file: it is the studio's own now.
    EXPECT_EQ(later.write(t, "srt"), s.dir / c.second);
  }
  // A user's file beside another source of the same stem is the user's too.
  Studio s;
  StudioEngine engine = s.engine();
  StudioTranscript a;
  a.path = s.file("talk.wav");
  a.segments = {core::studio::Segment::make(0, 1, "из wav")};
  // This output belongs to talk.wav. The export of talk.mp3 below wants the same name, must not
  // replace it, and moves on to "talk (2).txt".
  EXPECT_EQ(engine.write(a, "txt"), s.dir / "talk.txt");
  a.path = s.file("talk.mp3");
  EXPECT_EQ(engine.write(a, "txt"), s.dir / "talk (2).txt");
  // A damaged record only means that nothing counts as the studio's.
  const auto record = s.dir / "rec.json";
  core::atomic_write(record, "{не json");
  core::studio::OutputLedger damaged(record);
  // Both talk.txt and talk (2).txt exist by now, and with an unreadable record neither is known as
  // the studio's, so the next free number is 3.
  EXPECT_EQ(damaged.choose(s.dir / "talk.txt", a.path), s.dir / "talk (3).txt");
  // A path the user chose is written where asked.
  core::atomic_write(s.dir / "mine.srt", "мой\n");
  // Numbering applies only to names the engine picks itself; a target passed in is overwritten
  // even when a file is already there.
  EXPECT_EQ(engine.write(a, "srt", s.dir / "mine.srt"), s.dir / "mine.srt");
}

TEST(StudioWhisperCpp, WholeFileThroughTheGeneratedModel) {
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  Studio s;
  const auto wav = s.dir / "tone.wav";
  // Makes 65 s of a 300 Hz tone, mono at 16 kHz. That length spans two full 30-second windows and
  // a 5-second rest, which the checks below rely on.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i sine=frequency=300:duration=65 -ac 1 -ar 16000 '" +
                         wav.string() + "'")
                            .c_str()),
            0);
  core::AsrCfg cfg;
  cfg.backend = "whisper_cpp";
  cfg.model = testsupport::generated_model("tiny.ggml/ggml-tiny.bin").string();
  cfg.language = "ru";
  auto asr = std::make_shared<core::ASR>(cfg);
  asr->load();
  StudioEngine::Options o;
  o.asr_cfg = cfg;
  // No decoder is injected here, so unlike in the scripted tests the file really is decoded.
  StudioEngine engine(asr, s.cfg, o);
  std::vector<double> progress;
  core::studio::TranscribeOptions to;
  to.progress_cb = [&](double p) { progress.push_back(p); };
  const StudioTranscript t = engine.transcribe_file(wav.string(), to);
  EXPECT_EQ(t.language, "ru");
  // Whisper reads 30-second windows: segments from the second window on (from 30 s) and from
  // the last one (past 60 s) show that the whole file was transcribed, not its first window.
  ASSERT_FALSE(t.segments.empty());
  // last_start holds the previous segment's start for the order check. past_30 keeps the end of
  // the latest segment starting at 30 s or later, and stays 0 if there is none.
  double last_start = 0.0, past_30 = 0.0;
  for (const auto& x : t.segments) {
    EXPECT_LE(x.start, x.end);
    EXPECT_GE(x.start, last_start) << "segments in time order";
    // Allows half a second beyond the 65 s of audio for the rounding of segment ends.
    EXPECT_LE(x.end, 65.5);
    last_start = x.start;
    if (x.start >= 30.0) past_30 = x.end;
  }
  EXPECT_GT(past_30, 0.0) << "no segment starts in the second window";
  EXPECT_GT(t.segments.back().end, 60.0) << "nothing of the last window";
  EXPECT_GT(t.duration_s, 60.0);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0);
}

}  // namespace

namespace {

// The transducer and the diarization both on the real sherpa-onnx library, over the models
// built to known answers: the two voices' file comes out with its two speakers in every
// export, each read back by the program a user would open it with.
struct StudioSherpa : ::testing::Test {
  // A skip raised here also keeps the test body from running, so the tests may rely on asr being
  // loaded and wav being in place.
  void SetUp() override {
    if (!core::sherpa_onnx_in_build()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
    cfg.backend = "sherpa";
    cfg.model = testsupport::sherpa_transducer().string();
    asr = std::make_shared<core::ASR>(cfg);
    asr->load();
    wav = dir / "two voices.wav";
    // The tests work on a copy in the temporary folder, which keeps the shared sample and its
    // folder untouched.
    std::filesystem::copy_file(testsupport::two_voices_wav(), wav);
  }
  // Takes the diarization settings as a parameter so that tests can pass models that are missing,
  // broken or too strict. The recogniser is shared, and the diarizer gets the real file decoder
  // because the voices have to be heard.
  StudioEngine engine(core::diarize::DiarizeConfig dc) {
    StudioEngine::Options o;
    o.asr_cfg = cfg;
    o.pdf_font_dir = "/usr/share/fonts/truetype/dejavu";
    o.diarizer = std::make_shared<core::diarize::Diarizer>(dc, nullptr, core::media::decode_file);
    return StudioEngine(asr, studio, std::move(o));
  }
  static core::diarize::DiarizeConfig models() {
    core::diarize::DiarizeConfig dc;
    dc.segmentation_model = (testsupport::sherpa_diar_models() / "segmentation.onnx").string();
    dc.embedding_model = (testsupport::sherpa_diar_models() / "embedding.onnx").string();
    return dc;
  }
  core::TempDir dir;
  core::AsrCfg cfg;
  core::StudioCfg studio;
  std::shared_ptr<core::ASR> asr;
  std::filesystem::path wav;
};

TEST_F(StudioSherpa, TheTwoVoicesCarryTheirSpeakersIntoEveryExport) {
  StudioEngine e = engine(models());
  core::studio::TranscribeOptions to;
  to.diarize = true;
  const StudioTranscript t = e.transcribe_file(wav.string(), to);
  EXPECT_EQ(t.speakers_note, "");
  // The one window's text is cut where the voice changes: "связи" is read at 3 s (voice A),
  // "раз" at 5.48 s (voice B).
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].text, "проверка связи");
  EXPECT_EQ(t.segments[0].speaker, 0);
  EXPECT_EQ(t.segments[1].text, "раз два");
  EXPECT_EQ(t.segments[1].speaker, 1);

  const auto out = dir / "out";
  // Exports one format and returns its text as another program sees it. Subtitle files are plain
  // text already and are read directly.
  const auto read_back = [&](const std::string& fmt) -> std::string {
    const auto file = e.write(t, fmt, out / ("talk." + fmt));
    if (fmt == "docx") {
      // LibreOffice opens the document and writes its text.
      EXPECT_EQ(std::system(("cd '" + out.string() + "' && HOME='" + dir.path().string() +
                             "' soffice --headless --convert-to txt:Text talk.docx >/dev/null 2>&1")
                                .c_str()),
                0);
      return core::read_file(out / "talk.txt");
    }
    if (fmt == "pdf") return run("pdftotext -layout '" + file.string() + "' -");
    return core::read_file(file);
  };
  for (const std::string fmt : {"srt", "vtt", "docx", "pdf"}) {
    const std::string text = read_back(fmt);
    // The checks that follow fix the order: first label, first voice's words, second label, second
    // voice's words. A label missing, swapped or attached to the wrong text breaks one of them.
    const auto a = text.find("Спикер 1"), b = text.find("Спикер 2");
    EXPECT_NE(a, std::string::npos) << fmt << ":\n" << text;
    EXPECT_NE(b, std::string::npos) << fmt << ":\n" << text;
    EXPECT_LT(a, text.find("проверка связи")) << fmt << ":\n" << text;
    EXPECT_LT(text.find("проверка связи"), b) << fmt << ":\n" << text;
    EXPECT_LT(b, text.find("раз два")) << fmt << ":\n" << text;
    EXPECT_EQ(text.find("Спикер 3"), std::string::npos) << fmt << ":\n" << text;
  }
}

// Speakers asked for and not found: the transcript comes without them, and says why.
TEST_F(StudioSherpa, SpeakersAskedForAndNotFoundSayWhy) {
  core::diarize::DiarizeConfig none;
  none.segmentation_model = (dir / "нет.onnx").string();
  none.embedding_model = (dir / "нет-и-этой.onnx").string();
  core::diarize::DiarizeConfig junk;
  // These files exist but hold plain words, so the failure comes from the library loading them and
  // not from the check for missing files. The note must then name the segmentation model's path.
  junk.segmentation_model = dir.write("seg.onnx", "не модель").string();
  junk.embedding_model = dir.write("emb.onnx", "не модель").string();
  core::diarize::DiarizeConfig too_short = models();
  // The models are good here, but no stretch of speech lasting under 6 s is kept. Diarization runs
  // without an error and finds no voices, which has its own note.
  too_short.min_duration_on = 6.0;
  struct Case {
    core::diarize::DiarizeConfig dc;
    // The last case uses the missing models again but does not ask for speakers, so there must be
    // no note about them.
    std::optional<bool> asked;
    std::string note_starts;
  } cases[] = {
      {none, true, std::string("Спикеры не определены: ") + core::diarize::kModelsMessage},
      {junk, true, "Спикеры не определены: ошибка диаризации: Load model from " + junk.segmentation_model},
      {too_short, true, "Спикеры не определены: диаризация не нашла голосов в записи"},
      {none, false, ""},
  };
  for (const Case& c : cases) {
    StudioEngine e = engine(c.dc);
    core::studio::TranscribeOptions to;
    to.diarize = c.asked;
    const StudioTranscript t = e.transcribe_file(wav.string(), to);
    // Whatever happened to the speakers, the recognised text has to survive.
    ASSERT_FALSE(t.segments.empty());
    for (const auto& s : t.segments) {
      EXPECT_FALSE(s.speaker);
    }
    EXPECT_EQ(t.speakers_note.rfind(c.note_starts, 0), 0u) << t.speakers_note;
    // An empty prefix matches any note, so the case that expects none needs an exact comparison.
    if (c.note_starts.empty()) {
      EXPECT_EQ(t.speakers_note, "");
    }
  }
}

}  // namespace
