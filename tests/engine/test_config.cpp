/*
 * Checks the configuration record: its default values, the names and order of its sections and
 * fields, and access by section and key beside plain member access. Tests that change a record
 * build their own, so no change reaches another test. By-name writes take a typed value or JSON,
 * and most are read back through the struct member, which shows that both routes reach the same
 * storage. Writes whose name or type does not fit are expected to throw.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>

namespace {

using core::Config;
using core::FieldValue;

TEST(ConfigDefaults, MatchTheDocumentedValues) {
  Config c = Config::defaults();
  EXPECT_EQ(c.asr.backend, "auto");
  EXPECT_EQ(c.asr.device, "cuda");
  EXPECT_EQ(c.hotkeys.tap_threshold_ms, 350);
  EXPECT_EQ(c.hotkeys.double_tap_window_ms, 400);
  EXPECT_EQ(c.llm.n_gpu_layers, -1);
  EXPECT_EQ(c.logging.level, "INFO");
  EXPECT_EQ(c.overlay.ipc_port, 8765);
  EXPECT_EQ(c.cloud.timeout_s, 20.0);
  EXPECT_EQ(c.studio.diar_min_speaker_share, 0.02);
  EXPECT_FALSE(c.source_path.has_value());
  EXPECT_EQ(c.eval.shadow_models, (core::StringList{"gigaam-v3-e2e-rnnt", "nemo-parakeet-tdt-0.6b-v3"}));
  EXPECT_TRUE(c.asr.hallucination_phrases.empty());
}

TEST(ConfigDefaults, ListsAreNotShared) {
  Config a = Config::defaults();
  Config b = Config::defaults();
  // Both copies exist before one is changed, so storage shared between them would show up in b.
  // The later fresh call to defaults() checks that the source of the defaults was not altered
  // either.
  a.asr.hallucination_phrases.push_back("x");
  a.eval.shadow_models.pop_back();
  EXPECT_TRUE(b.asr.hallucination_phrases.empty());
  EXPECT_EQ(b.eval.shadow_models.size(), 2u);
  EXPECT_EQ(Config::defaults().eval.shadow_models.size(), 2u);
}

TEST(ConfigDefaults, PartialRecordKeepsOtherDefaults) {
  // Only one member is named here; the members left out take their default initialisers.
  core::HotkeysCfg h{.handsfree = false};
  EXPECT_FALSE(h.handsfree);
  EXPECT_EQ(h.push_to_talk, "caps lock");
  EXPECT_EQ(h.tap_threshold_ms, 350);
  EXPECT_TRUE(h.tap_toggles_caps);
}

TEST(ConfigFields, SectionsAndKeysInRecordOrder) {
  const auto& sections = Config::section_names();
  ASSERT_EQ(sections.size(), 24u);
  EXPECT_EQ(sections.front(), "audio");
  EXPECT_EQ(sections.back(), "analytics");
  EXPECT_EQ(*Config::field_names("audio"), (std::vector<std::string>{"device", "samplerate", "channels"}));
  EXPECT_EQ(Config::field_names("asr")->size(), 21u);
  EXPECT_EQ(Config::field_names("studio")->size(), 19u);
  // An unknown section gives a null pointer rather than an empty list, so a caller must test the
  // result before dereferencing it.
  EXPECT_EQ(Config::field_names("app"), nullptr);
  EXPECT_EQ(core::field_names<core::UiCfg>(), (std::vector<std::string>{"theme", "typing_wpm"}));
}

TEST(ConfigFields, ReadAndWriteByName) {
  Config c = Config::defaults();
  EXPECT_EQ(std::get<std::int64_t>(*c.get("hotkeys", "tap_threshold_ms")), 350);
  c.set("hotkeys", "tap_threshold_ms", std::int64_t{500});
  EXPECT_EQ(c.hotkeys.tap_threshold_ms, 500);
  c.set("cleanup", "timeout_s", std::int64_t{3});  // an integer into a float field
  EXPECT_EQ(c.cleanup.timeout_s, 3.0);
  c.set("asr", "hallucination_phrases", core::StringList{"a", "b"});
  EXPECT_EQ(c.asr.hallucination_phrases.size(), 2u);
  c.set_json("ui", "theme", "dark");
  EXPECT_EQ(c.ui.theme, "dark");
  c.set_json("eval", "shadow_models", nlohmann::ordered_json::array({"m"}));
  EXPECT_EQ(c.eval.shadow_models, core::StringList{"m"});
  EXPECT_EQ(*c.get_json("overlay", "ipc_port"), 8765);
  EXPECT_FALSE(c.get("audio", "nope").has_value());
  EXPECT_FALSE(c.get("nope", "device").has_value());
}

TEST(ConfigFields, BadWritesAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    FieldValue value;
  };
  // Conversions are narrow: an integer may go into a float field, but 1.5 may not go into an
  // integer one, nor 1 into a bool. The shifted value is 2^40, too large for a 32-bit integer.
  const Case cases[] = {
      {"nope", "device", std::string("x")},
      {"audio", "nope", std::string("x")},
      {"audio", "samplerate", std::string("16000")},
      {"audio", "samplerate", std::int64_t{1} << 40},
      {"audio", "samplerate", 1.5},
      {"hotkeys", "handsfree", std::int64_t{1}},
      {"asr", "hallucination_phrases", std::string("x")},
  };
  for (const auto& c : cases) {
    Config cfg = Config::defaults();
    EXPECT_THROW(cfg.set(c.section, c.key, c.value), core::ConfigKeyError) << c.section << "." << c.key;
  }
  Config cfg = Config::defaults();
  // The number is 2^64 - 1, above the signed 64-bit maximum; an unchecked cast would turn it into
  // -1.
  EXPECT_THROW(cfg.set_json("audio", "samplerate", nlohmann::ordered_json(18446744073709551615ull)),
               core::ConfigKeyError);
  EXPECT_THROW(cfg.set_json("asr", "hallucination_phrases", nlohmann::ordered_json::array({1})),
               core::ConfigKeyError);
  // The refused write left the default in place.
  EXPECT_EQ(cfg.audio.samplerate, 16000);
}

}  // namespace
