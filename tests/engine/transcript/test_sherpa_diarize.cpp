// Diarization on the real sherpa-onnx library beside the program, over the segmentation and
// embedding models that scripts/gen/sherpa_models.py builds to tell its two voices apart.
#include "base/fsutil.hpp"
#include "base/sherpa_onnx_api.hpp"
#include "core/audio/media_decode.hpp"
#include "core/transcript/diarize.hpp"
#include "support/generated_models.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace dz = core::diarize;

// Skips from SetUp when the native library is absent, so that no test body runs against a library
// that cannot be loaded.
struct SherpaDiarize : ::testing::Test {
  void SetUp() override {
    if (!core::sherpa::library_present()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
  }
  static dz::DiarizeConfig models() {
    dz::DiarizeConfig c;
    c.segmentation_model = (testsupport::sherpa_diar_models() / "segmentation.onnx").string();
    c.embedding_model = (testsupport::sherpa_diar_models() / "embedding.onnx").string();
    return c;
  }
  // No backend and no loader are passed, so the pipeline is built through the default loader, and
  // the audio is decoded for real.
  static dz::Diarizer diarizer(dz::DiarizeConfig c) { return dz::Diarizer(std::move(c), nullptr, core::media::decode_file); }
};

// Each of the runner's settings reaches the library: the count, the threshold and both
// minimum durations change what it answers (a setting read from the wrong place would not).
TEST_F(SherpaDiarize, TheTwoVoicesAndWhatEachSettingDoesToThem) {
  // Each row after the first changes one setting against the default and expects a different
  // answer. Asking for one speaker, or raising the threshold to 1.5, joins the voices into one
  // turn; a minimum of 6 seconds removes both stretches.
  struct Case {
    const char* what;
    int num_speakers;
    double threshold, min_on, min_off;
    std::size_t turns, speakers;
  } cases[] = {
      {"as configured by default", 0, 0.7, 0.3, 0.5, 2, 2},
      {"one speaker asked for", 1, 0.7, 0.3, 0.5, 1, 1},
      {"a threshold no two voices are apart by", 0, 1.5, 0.3, 0.5, 1, 1},
      {"stretches shorter than 6 s dropped", 0, 0.7, 6.0, 0.5, 0, 0},
  };
  for (const Case& c : cases) {
    dz::DiarizeConfig cfg = models();
    cfg.cluster_threshold = c.threshold;
    cfg.min_duration_on = c.min_on;
    cfg.min_duration_off = c.min_off;
    dz::Diarizer d = diarizer(cfg);
    double progress = 0.0;
    // A count of 0 in the table is passed as no override. The callback keeps only the latest
    // fraction, which has to be 1.0 even when no turn is found.
    const std::vector<dz::Turn> turns = d.diarize(testsupport::two_voices_wav().string(), [&](double p) { progress = p; },
                                                  nullptr, c.num_speakers > 0 ? std::optional<int>(c.num_speakers) : std::nullopt);
    EXPECT_EQ(progress, 1.0) << c.what;
    ASSERT_EQ(turns.size(), c.turns) << c.what;
    std::set<int> speakers;
    for (const dz::Turn& t : turns) speakers.insert(t.speaker);
    EXPECT_EQ(speakers.size(), c.speakers) << c.what;
    if (c.turns == 2) {
      // Voice A from the start, voice B from the middle to the end.
      EXPECT_LT(turns[0].start, 0.1) << c.what;
      EXPECT_NEAR(turns[0].end, testsupport::kVoiceChangeAt, 0.1) << c.what;
      EXPECT_NEAR(turns[1].start, testsupport::kVoiceChangeAt, 0.1) << c.what;
      EXPECT_GT(turns[1].end, 9.9) << c.what;
      EXPECT_NE(turns[0].speaker, turns[1].speaker) << c.what;
    }
    // With the voices merged, the single turn has to reach across the whole recording, not just
    // one half of it.
    if (c.turns == 1) {
      EXPECT_LT(turns[0].start, 0.1) << c.what;
      EXPECT_GT(turns[0].end, 9.9) << c.what;
    }
  }
}

TEST_F(SherpaDiarize, TheLibrarysSampleRateIsTheSegmentationModels) {
  int asked = 0;
  // The diarizer asks the decoder for the rate the library reports, so wrapping the decoder is
  // enough to see that value.
  dz::Diarizer probe(models(), nullptr, [&](const std::string& path, int rate) {
    asked = rate;
    return core::media::decode_file(path, rate);
  });
  EXPECT_EQ(probe.diarize(testsupport::two_voices_wav().string()).size(), 2u);
  EXPECT_EQ(asked, 16000);
}

// Files that are not models: the library's own error, the engine still running.
TEST_F(SherpaDiarize, FilesThatAreNotModelsGiveTheLibrarysError) {
  core::TempDir dir;
  dz::DiarizeConfig cfg;
  cfg.segmentation_model = dir.write("segmentation.onnx", "это не модель").string();
  cfg.embedding_model = dir.write("embedding.onnx", "и это").string();
  dz::Diarizer d = diarizer(cfg);
  try {
    d.diarize(testsupport::two_voices_wav().string());
    ADD_FAILURE() << "diarized";
  } catch (const dz::DiarizeError& e) {
    ADD_FAILURE() << "not the library's error: " << e.what();
  } catch (const std::runtime_error& e) {
    // Neither file is a model; the expected message names the segmentation one.
    EXPECT_EQ(std::string(e.what()).rfind("Load model from " + cfg.segmentation_model + " failed:", 0), 0u) << e.what();
  }
}

// A plain test outside the fixture, because it needs a library that is missing and so runs whether
// or not the real one is installed.
TEST(SherpaDiarizeBinding, ALibraryThatCannotBeBoundIsTheLibraryMessageWithTheFileInItsCause) {
  core::TempDir dir;
  dz::DiarizeConfig cfg;
  // The model files must exist, since their check comes before the loader is called.
  cfg.segmentation_model = dir.write("segmentation.onnx", "x").string();
  cfg.embedding_model = dir.write("embedding.onnx", "x").string();
  const std::string missing = (dir / core::sherpa::kLibrary).string();
  dz::Diarizer d(cfg, nullptr, core::media::decode_file, [&]() -> std::shared_ptr<dz::Library> {
    // Binding a path that does not exist throws, which is how the loader fails here; the return
    // only completes the function.
    core::sherpa::detail::bind(missing);
    return nullptr;
  });
  try {
    d.diarize("any.wav");
    ADD_FAILURE() << "diarized";
  } catch (const dz::DiarizeError& e) {
    EXPECT_STREQ(e.what(), dz::kLibraryMessage);
    ASSERT_TRUE(e.cause());
    try {
      // An exception pointer gives no access to its content, so it is rethrown to read the
      // message.
      std::rethrow_exception(e.cause());
    } catch (const std::runtime_error& c) {
      EXPECT_NE(std::string(c.what()).find(missing), std::string::npos) << c.what();
    }
  }
}

}  // namespace
