/*
 * Tests the step that turns an audio file into speaker turns, and the functions that lay those
 * turns over transcript segments. Diarizer is driven with fakes in place of the decoder, the
 * library and its pipeline, which record what they were asked for. That makes the control flow
 * visible: a turn source bypasses everything else, model files are looked for before the library
 * is bound, and a built pipeline is kept until the speaker count changes. The layout functions are
 * then checked on plain numbers, without audio.
 */
#include "core/transcript/diarize.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "base/sherpa_onnx_api.hpp"

namespace dz = core::diarize;
using core::transcript::Segment;
using core::transcript::Word;
using dz::Turn;

namespace {

// Hands back the segments in the order it was given, without sorting, so a test that needs time
// order must list them that way.
class FakeResult : public dz::PipelineResult {
 public:
  explicit FakeResult(std::vector<dz::PipelineSegment> segs) : segs_(std::move(segs)) {}
  std::vector<dz::PipelineSegment> sort_by_start_time() override { return segs_; }
  std::vector<dz::PipelineSegment> segs_;
};

class FakeBackend : public dz::Backend {
 public:
  std::vector<dz::PipelineSegment> segs;
  int rate = 16000;
  int processed = 0;
  int sample_rate() override { return rate; }
  std::unique_ptr<dz::PipelineResult> process(const std::vector<float>&) override {
    ++processed;
    // Both conditions are needed to throw: an empty list alone is a valid result with no speech,
    // and a backend with segments succeeds even when fail is set.
    if (segs.empty() && fail) throw std::runtime_error("boom");
    return std::make_unique<FakeResult>(segs);
  }
  bool fail = false;
};

/// Records every pipeline it is asked to build.
class FakeLibrary : public dz::Library {
 public:
  // One entry per create() call, so its size tells how often the pipeline was rebuilt and each
  // entry shows the settings used.
  std::vector<dz::LibraryConfig> built;
  bool valid = true;
  bool validate(const dz::LibraryConfig&) override { return valid; }
  std::shared_ptr<dz::Backend> create(const dz::LibraryConfig& c) override {
    built.push_back(c);
    // The new backend has no segments, so a run through this library succeeds and gives no turns.
    return std::make_shared<FakeBackend>();
  }
};

// Puts two one-byte files on disk, enough for the check that the models exist; the fake library
// does not read them. The folder name depends only on the process id and the destructor deletes
// the folder, so keep no more than one instance alive at a time.
struct ModelDir {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("diar-" + std::to_string(::getpid()));
  ModelDir() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "segmentation.onnx") << "x";
    std::ofstream(dir / "embedding.onnx") << "x";
  }
  ~ModelDir() { std::filesystem::remove_all(dir); }
  dz::DiarizeConfig cfg() const {
    dz::DiarizeConfig c;
    c.segmentation_model = (dir / "segmentation.onnx").string();
    c.embedding_model = (dir / "embedding.onnx").string();
    return c;
  }
};

// One second of zeros at whatever rate is asked for, for example 16000 samples at 16000 Hz.
dz::Decoder silence() {
  return [](const std::string&, int rate) { return std::vector<float>(static_cast<std::size_t>(rate), 0.0f); };
}

std::vector<std::optional<int>> speakers(const std::vector<Segment>& segs) {
  std::vector<std::optional<int>> out;
  for (const auto& s : segs) out.push_back(s.speaker);
  return out;
}

Segment seg(double a, double b, std::optional<int> spk = std::nullopt) {
  auto s = Segment::make(a, b, "x");
  s.speaker = spk;
  return s;
}

}  // namespace

TEST(Diarizer, TurnSourceReplacesThePipeline) {
  core::log::ScopedCapture cap("orvel.diarize");
  // Backend, decoder and loader are all null, so touching any of them would fail. The turns come
  // back in the source's own order, 5.0 before 2.0, with no progress call and no log record.
  dz::Diarizer d(dz::DiarizeConfig{}, nullptr, nullptr, nullptr);
  int progress = 0;
  auto turns = d.diarize("a.wav", [&](double) { ++progress; }, [](const std::string&) {
    return std::vector<Turn>{{5.0, 6.0, 0}, {2.0, 3.5, 1}};
  });
  EXPECT_EQ(turns, (std::vector<Turn>{{5.0, 6.0, 0}, {2.0, 3.5, 1}}));
  EXPECT_TRUE(d.diarize("a.wav", nullptr, [](const std::string&) { return std::vector<Turn>{}; }).empty());
  EXPECT_EQ(progress, 0);
  EXPECT_TRUE(cap->records().empty());
}

TEST(Diarizer, InjectedBackendGivesTurnsUnrenumbered) {
  core::log::ScopedCapture cap("orvel.diarize", core::log::INFO);
  auto backend = std::make_shared<FakeBackend>();
  // The ids begin with 1 on purpose: the expected turns keep 1, 0, 1, so numbering by first
  // appearance is not done here.
  backend->segs = {{0.0, 1.0, 1}, {1.0, 2.0, 0}, {2.0, 3.0, 1}};
  dz::Diarizer d(dz::DiarizeConfig{}, backend, silence(), nullptr);
  std::vector<double> progress;
  auto turns = d.diarize("a.wav", [&](double f) { progress.push_back(f); }, nullptr, 2);
  EXPECT_EQ(turns, (std::vector<Turn>{{0.0, 1.0, 1}, {1.0, 2.0, 0}, {2.0, 3.0, 1}}));
  EXPECT_EQ(progress, std::vector<double>{1.0});
  EXPECT_EQ(d.cfg().num_speakers, 0);  // the override is ignored with an injected pipeline
  ASSERT_EQ(cap->records().size(), 1u);
  // The speaker count is the number of distinct ids, 2 among three turns. The Russian noun changes
  // form with the number, as the message for 0 below shows.
  EXPECT_EQ(cap->records()[0].message, "diarize: 3 интервала, спикеров 2");

  backend->segs.clear();
  EXPECT_TRUE(d.diarize("a.wav").empty());
  EXPECT_EQ(cap->records().back().message, "diarize: 0 интервалов, спикеров 0");
}

TEST(Diarizer, PipelineFailureIsADiarizeErrorWithItsCause) {
  auto backend = std::make_shared<FakeBackend>();
  backend->fail = true;
  dz::Diarizer d(dz::DiarizeConfig{}, backend, silence(), nullptr);
  try {
    d.diarize("a.wav");
    FAIL();
  } catch (const dz::DiarizeError& e) {
    EXPECT_STREQ(e.what(), "ошибка диаризации: boom");
    // The backend's exception travels along as the cause, besides its text being appended to the
    // message.
    EXPECT_TRUE(e.cause());
  }
}

TEST(Diarizer, PipelineIsRebuiltOnlyWhenTheCountChanges) {
  ModelDir models;
  auto lib = std::make_shared<FakeLibrary>();
  dz::Diarizer d(models.cfg(), nullptr, silence(), [lib] { return lib; });
  d.diarize("a.wav");
  d.diarize("a.wav", nullptr, nullptr, 0);
  // No count, 0 and -2 all mean automatic and reach the library as num_clusters -1, so these three
  // calls share one pipeline.
  d.diarize("a.wav", nullptr, nullptr, -2);
  ASSERT_EQ(lib->built.size(), 1u);
  EXPECT_EQ(lib->built[0].num_clusters, -1);
  d.diarize("a.wav", nullptr, nullptr, 3);
  EXPECT_EQ(d.cfg().num_speakers, 3);
  // Leaving the count out returns to the configured automatic mode instead of keeping the 3 from
  // the call before. That is a change again, hence the third build.
  d.diarize("a.wav");
  ASSERT_EQ(lib->built.size(), 3u);
  EXPECT_EQ(lib->built[1].num_clusters, 3);
  EXPECT_EQ(lib->built[1].threshold, 0.7);
  EXPECT_EQ(lib->built[2].num_clusters, -1);
  EXPECT_EQ(lib->built[1].segmentation_model, models.cfg().segmentation_model);
  EXPECT_EQ(lib->built[1].min_duration_on, 0.3);
  EXPECT_EQ(lib->built[1].min_duration_off, 0.5);
}

TEST(Diarizer, MissingModelsComeBeforeTheLibrary) {
  ModelDir models;
  auto cfg = models.cfg();
  // The path stays in cfg after the file is gone, which leaves one model of the two present.
  std::filesystem::remove(cfg.embedding_model);
  int binds = 0;
  auto lib = std::make_shared<FakeLibrary>();
  dz::Diarizer d(cfg, nullptr, silence(), [&] {
    ++binds;
    return lib;
  });
  EXPECT_FALSE(d.models_present());
  try {
    d.diarize("a.wav");
    FAIL();
  } catch (const dz::DiarizeError& e) {
    EXPECT_STREQ(e.what(), dz::kModelsMessage);
  }
  // The loader has not run: a missing model is reported before any attempt to bind the library.
  EXPECT_EQ(binds, 0);
  std::filesystem::create_directory(cfg.embedding_model);  // a folder of that name counts
  EXPECT_TRUE(d.models_present());
  d.diarize("a.wav");
  EXPECT_EQ(binds, 1);
  EXPECT_FALSE(dz::Diarizer(dz::DiarizeConfig{}).models_present());
}

TEST(Diarizer, LibraryDecoderAndValidationFailures) {
  ModelDir models;
  struct Case {
    const char* name;
    // A null loader in the table means the shared one built in the loop, whose validate() answers
    // with the row's valid flag.
    dz::LibraryLoader loader;
    dz::Decoder decoder;
    bool valid;
    std::string want;
  } cases[] = {
      {"no decoder", [] { return std::make_shared<FakeLibrary>(); }, nullptr, true, dz::kDecoderMessage},
      {"refused config", nullptr, silence(), false, dz::kValidationMessage},
  };
  for (auto& c : cases) {
    auto lib = std::make_shared<FakeLibrary>();
    lib->valid = c.valid;
    auto loader = c.loader ? c.loader : dz::LibraryLoader([lib] { return lib; });
    dz::Diarizer d(models.cfg(), nullptr, c.decoder, loader);
    try {
      d.diarize("a.wav");
      ADD_FAILURE() << c.name;
    } catch (const dz::DiarizeError& e) {
      EXPECT_EQ(e.what(), c.want) << c.name;
    }
  }
  // This installation's library: without it the library message; with it (beside the program)
  // the library's own error for model files that are not models.
  {
    dz::Diarizer d(models.cfg(), nullptr, silence(), dz::default_library_loader());
    try {
      d.diarize("a.wav");
      ADD_FAILURE() << "diarized";
    } catch (const dz::DiarizeError& e) {
      EXPECT_FALSE(core::sherpa::library_present()) << e.what();
      EXPECT_EQ(e.what(), std::string(dz::kLibraryMessage));
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(core::sherpa::library_present()) << e.what();
      // rfind with position 0 can match only at the very start, so this is a test for a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Load model from ", 0), 0u) << e.what();
    }
  }
  // The decoder's own error passes unchanged.
  auto lib = std::make_shared<FakeLibrary>();
  // The return type is spelled out because a body that only throws would deduce void, which does
  // not fit a decoder that returns samples.
  dz::Diarizer d(models.cfg(), nullptr, [](const std::string&, int) -> std::vector<float> {
    throw std::runtime_error("не удалось декодировать");
  }, [lib] { return lib; });
  EXPECT_THROW(d.diarize("a.wav"), std::runtime_error);
}

TEST(SpeakerLayout, DominantSpeaker) {
  std::vector<Turn> turns{{0, 2, 0}, {2, 4, 0}, {4, 7, 1}};
  // The overlaps are 2, 2 and 3 seconds. Speaker 0 has 4 in total, yet speaker 1 wins with the
  // longest single turn.
  EXPECT_EQ(dz::dominant_speaker(0, 7, turns), 1);          // overlaps compared turn by turn, not summed
  EXPECT_EQ(dz::dominant_speaker(2, 2, turns), std::nullopt);
  EXPECT_EQ(dz::dominant_speaker(7, 8, turns), std::nullopt);  // touching only
  EXPECT_EQ(dz::dominant_speaker(1, 3, turns), 0);          // equal overlap: earlier turn
}

TEST(SpeakerLayout, SplitAtSpeakerChanges) {
  std::vector<Turn> turns{{0, 1, 0}, {1, 2, 1}, {2, 3, 0}};
  std::vector<Word> aaba{{0.1, 0.4, "a"}, {0.5, 0.9, "b"}, {1.2, 1.8, "c"}, {2.2, 2.8, "d"}};
  auto s = Segment::make(0, 3, "раз   два три четыре", 5, aaba);
  // The words fall to speakers 0, 0, 1, 0, which makes three runs. The text of each piece comes
  // from the segment's own tokens, not from the word records, and so the repeated spaces collapse.
  // The times come from the first and last word of the run, 0.1 to 0.9 for the first.
  auto out = dz::split_segments_by_speaker({s}, turns);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "раз два");
  EXPECT_EQ(out[1].text, "три");
  EXPECT_EQ(out[2].text, "четыре");
  EXPECT_EQ(out[0].start, 0.1);
  EXPECT_EQ(out[0].end, 0.9);
  EXPECT_EQ(out[1].words.size(), 1u);
  // The pieces carry no speaker; the 5 of the segment they were cut from is dropped.
  for (const auto& p : out) EXPECT_FALSE(p.speaker);

  // Left whole: no turns, fewer than two words, a token count that differs, no word overlapped.
  EXPECT_EQ(dz::split_segments_by_speaker({s}, {}).front().speaker, 5);
  struct Case {
    const char* name;
    Segment seg;
  } whole[] = {
      {"one word", Segment::make(0, 3, "раз", 5, {{0.1, 0.4, "a"}})},
      {"no words", Segment::make(0, 3, "раз два", 5)},
      {"token count differs", Segment::make(0, 3, "раз два три", 5, {{0.1, 0.4, "a"}, {1.2, 1.8, "b"}})},
      {"no overlap", Segment::make(5, 9, "раз два", 5, {{5, 6, "a"}, {7, 8, "b"}})},
  };
  for (const auto& c : whole) {
    auto r = dz::split_segments_by_speaker({c.seg}, turns);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].speaker, 5) << c.name;
    EXPECT_EQ(r[0].text, c.seg.text) << c.name;
  }
}

TEST(SpeakerLayout, WordsWithoutASpeakerJoinTheirNeighbours) {
  std::vector<Turn> turns{{1, 2, 0}, {3, 4, 1}};
  // Words: none (lead), 0, none, 1, none -> 0 0 0 1 1
  std::vector<Word> words{{0.0, 0.5, "a"}, {1.2, 1.5, "b"}, {2.2, 2.5, "c"}, {3.2, 3.5, "d"}, {4.5, 4.9, "e"}};
  // A word without a speaker takes the one before it, so c goes to 0 and e to 1. The leading word
  // has none before it and takes the one that follows.
  auto out = dz::split_segments_by_speaker({Segment::make(0, 5, "a b c d e", std::nullopt, words)}, turns);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "a b c");
  EXPECT_EQ(out[1].text, "d e");
}

TEST(SpeakerLayout, AssignNumbersByAppearance) {
  std::vector<Segment> segs{seg(0, 1, 9), seg(1, 2), seg(5, 6), seg(2, 3)};
  // Without turns nothing is touched, so the earlier speaker 9 stays and the count is 0.
  EXPECT_EQ(dz::assign_speakers(segs, {}), 0);
  EXPECT_EQ(segs[0].speaker, 9);
  std::vector<Turn> turns{{0, 1, 7}, {1, 2, 3}, {2, 3, 7}};
  // The raw ids 7 and 3 become 0 and 1 in the order the segments meet them. The segment at 5 to 6
  // overlaps no turn and ends up without a speaker.
  EXPECT_EQ(dz::assign_speakers(segs, turns), 2);
  EXPECT_EQ(speakers(segs), (std::vector<std::optional<int>>{0, 1, std::nullopt, 0}));
}

TEST(SpeakerLayout, ConsolidateTable) {
  using Spk = std::vector<std::optional<int>>;
  struct Case {
    const char* name;
    std::vector<Segment> segs;
    // 0 sets no cap. Otherwise the speakers with the most speaking time stay: in the cap of one
    // row, speaker 2 has 2 seconds against 1 each for the others.
    int max_speakers;
    // Share of the total speaking time, with the limit itself still kept: 1 second of 4 is exactly
    // 0.25. When every speaker falls below it, one still remains.
    double min_share;
    int want_count;
    Spk want;
  } cases[] = {
      {"empty", {}, 0, 0.0, 0, {}},
      {"no speakers", {seg(0, 1), seg(1, 2)}, 1, 0.5, 0, {std::nullopt, std::nullopt}},
      {"defaults only renumber", {seg(0, 1, 4), seg(1, 2, 2), seg(2, 3, 4)}, 0, 0.0, 2, {0, 1, 0}},
      {"cap of one", {seg(0, 1, 4), seg(1, 3, 2), seg(3, 4, 7)}, 1, 0.0, 1, {0, 0, 0}},
      {"share exactly kept", {seg(0, 1, 0), seg(1, 4, 1)}, 0, 0.25, 2, {0, 1}},
      {"all below share", {seg(0, 1, 0), seg(1, 2, 1), seg(2, 3, 2)}, 0, 0.5, 1, {0, 0, 0}},
      {"zero lengths keep the first", {seg(1, 1, 3), seg(2, 2, 5)}, 0, 0.1, 1, {0, 0}},
      {"equal distance: earlier wins", {seg(0, 2, 0), seg(2, 4, 9), seg(4, 6, 1), seg(10, 30, 0), seg(30, 50, 1)}, 2, 0.0, 2,
       {0, 0, 1, 0, 1}},
      // Segment 2 folds into speaker 1; segment 3 lies nearer to it than to any segment kept
      // from the start (speaker 0), so it takes 1 too.
      {"moved segments count at once", {seg(0, 10, 0), seg(50, 70, 1), seg(40, 41, 2), seg(24.5, 25.5, 3)}, 2, 0.0, 2,
       {0, 1, 1, 1}},
  };
  // In the last row the gaps from segment 3 to speaker 0 and to the moved segment 2 are both 14.5
  // seconds, so the gap alone would be a tie. Between midpoints the distances are 20 and 15.5,
  // which agrees with the expected 1.
  for (auto& c : cases) {
    // The segments are changed in place, so the speakers can be compared only after this call.
    EXPECT_EQ(dz::consolidate_speakers(c.segs, c.max_speakers, c.min_share), c.want_count) << c.name;
    EXPECT_EQ(speakers(c.segs), c.want) << c.name;
  }
}
