/*
 * Saves partial JSON updates into config.local.toml and compares the whole resulting text, so
 * merging, sorting, spacing and the header are all pinned at once. The two formatting functions
 * are also checked directly, value by value and key by key. Failing saves must throw
 * ConfigWriteError and leave the folder's file as it was. The last tests read the saved text back
 * through Config::load, which ties the writer's output to what the loader accepts. Tests that
 * touch the disk use their own temporary folders, so they share no state there.
 */
#include "core/foundation/config_writer.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/foundation/config.hpp"
#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::Config;
using core::FieldValue;

// The blank line after the header belongs to the expected text even when no section follows it.
const std::string kHeader = std::string(core::kLocalConfigHeader) + "\n\n";

std::string file_of(const core::TempDir& dir) { return core::read_file(dir / "config.local.toml"); }

TEST(ConfigWriter, OnboardingFlagIntoAnEmptyFolder) {
  core::TempDir dir;
  core::log::ScopedCapture cap("orvel.config_writer", core::log::DEBUG);
  auto path = core::save_local(Json{{"app", {{"onboarding_done", true}}}}, dir.path());
  EXPECT_EQ(path, dir / "config.local.toml");
  EXPECT_EQ(file_of(dir), kHeader + "[app]\nonboarding_done = true\n");
  // Comparing the whole list also proves that a save logs exactly one message, at any level from
  // DEBUG up.
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"config: сохранён " + path.string()});
  // A successful save must leave no temporary file beside the target.
  EXPECT_TRUE(core::fs_detail::temps_of(dir / "config.local.toml").empty());
}

TEST(ConfigWriter, MergesBySectionAndSorts) {
  core::TempDir dir;
  // The old comments are expected to disappear: values are carried over, but the text around them
  // is written anew.
  dir.write("config.local.toml",
            "# my notes\n[hotkeys]\npush_to_talk = \"f9\"  # key\n\n[asr]\nlanguage = \"en\"\n");
  // The new handsfree key joins push_to_talk already in the file instead of replacing the section,
  // and sorts before it. The empty zzz object produces no section heading at all.
  core::save_local(Json{{"hotkeys", {{"handsfree", false}}}, {"zzz", Json::object()}}, dir.path());
  EXPECT_EQ(file_of(dir), kHeader +
                              "[asr]\nlanguage = \"en\"\n\n"
                              "[hotkeys]\nhandsfree = false\npush_to_talk = \"f9\"\n");
}

TEST(ConfigWriter, EmptyUpdateRewritesOrCreates) {
  core::TempDir dir;
  core::save_local(Json::object(), dir.path());
  EXPECT_EQ(file_of(dir), kHeader);
  // Even with nothing to change, the file is normalised: [b] before [a] comes out as [a] before
  // [b], and x=1 gains its spaces.
  dir.write("config.local.toml", "[b]\nx=1\n[a]\ny=\"q\"\n");
  core::save_local(Json::object(), dir.path());
  EXPECT_EQ(file_of(dir), kHeader + "[a]\ny = \"q\"\n\n[b]\nx = 1\n");
}

TEST(ConfigWriter, ValueForms) {
  struct Case {
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {200, "200"},
      {-7, "-7"},
      {8.0, "8.0"},
      {0.2, "0.2"},
      {300.0, "300.0"},
      {-0.0, "-0.0"},
      {9.99e-05, "9.99e-05"},
      {1e16, "1e+16"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "nan"},
      {"plain", "\"plain\""},
      {"Привет, мир", "\"Привет, мир\""},
      {"a\nb\tc", "\"a\\nb\\tc\""},
      {"x\ry", "\"x\\ry\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {std::string("nul\x01\x1f\x7f", 6), "\"nul\\u0001\\u001F\\u007F\""},
      {Json::array({"a", "b"}), "[\"a\", \"b\"]"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::format_toml_value(c.value), c.text) << c.value.dump();
}

TEST(ConfigWriter, KeysThatAreNotBareAreQuoted) {
  EXPECT_EQ(core::format_toml_key("push_to_talk"), "push_to_talk");
  EXPECT_EQ(core::format_toml_key("a-b_9"), "a-b_9");
  // Left bare, a.b would be a dotted key in TOML, meaning b inside table a. Non-ASCII and empty
  // keys need quotes as well, while ASCII letters, digits, underscores and hyphens do not.
  EXPECT_EQ(core::format_toml_key("a.b"), "\"a.b\"");
  EXPECT_EQ(core::format_toml_key("ключ"), "\"ключ\"");
  EXPECT_EQ(core::format_toml_key(""), "\"\"");
  EXPECT_EQ(core::format_toml_key("q\"k"), "\"q\\\"k\"");
}

TEST(ConfigWriter, RefusalsLeaveTheFileAlone) {
  struct Case {
    const char* existing;  // nullptr: no file
    Json updates;
    // Only the beginning is compared, so a row need not spell out the details that follow.
    std::string error_start;
  };
  const std::string path_note = "Не удалось прочитать ";
  // Rows with an empty update fail because of what the file already holds, the others because of
  // the update. 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit maximum of
  // 9223372036854775807. The bytes are invalid UTF-8 in two ways: 0xff never occurs in it, and
  // 0xc3 opens a two-byte sequence that is cut short. The last row starts without a file and must
  // not create one.
  const std::vector<Case> cases = {
      {"[asr\n", Json::object(), path_note},
      {"[asr]\nx = \"\xff\"\n", Json::object(), path_note},
      {"[asr]\nwhen = 1979-05-27T07:32:00Z\n", Json::object(), "Неподдерживаемый тип значения для TOML: datetime"},
      {"[asr]\nd = 1979-05-27\n", Json::object(), "Неподдерживаемый тип значения для TOML: date"},
      {"[asr]\nt = 07:32:00\n", Json::object(), "Неподдерживаемый тип значения для TOML: time"},
      {"[asr.sub]\nx = 1\n", Json::object(), "Неподдерживаемый тип значения для TOML: dict"},
      {"top = 1\n[asr]\nx = 1\n", Json::object(), "Секция [top] должна быть словарём"},
      {"[asr]\nx = 1\n", Json{{"asr", {{"big", 18446744073709551615ull}}}}, "Целое число 18446744073709551615"},
      {"[asr]\nx = 1\n", Json{{"asr", {{"obj", {{"a", 1}}}}}}, "Неподдерживаемый тип значения для TOML: dict"},
      {"[asr]\nx = 1\n", Json{{"asr", {{"none", nullptr}}}}, "Неподдерживаемый тип значения для TOML: NoneType"},
      {"[asr]\nx = 1\n", Json{{"asr", 5}}, "Секция [asr] должна быть словарём"},
      {"[asr]\nx = 1\n", Json{{"asr", {{"bad", std::string("\xc3")}}}}, "Текст для TOML не в кодировке UTF-8"},
      {nullptr, Json{{"asr", {{"big", 18446744073709551615ull}}}}, "Целое число"},
  };
  for (const auto& c : cases) {
    core::TempDir dir;
    if (c.existing) dir.write("config.local.toml", c.existing);
    try {
      core::save_local(c.updates, dir.path());
      // ADD_FAILURE records the problem and goes on, so the file check below and the remaining
      // rows still run; FAIL would leave the test.
      ADD_FAILURE() << "no error for " << c.error_start;
    } catch (const core::ConfigWriteError& e) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
    }
    if (c.existing)
      EXPECT_EQ(file_of(dir), c.existing);
    else
      EXPECT_FALSE(fs::exists(dir / "config.local.toml"));
  }
}

TEST(ConfigWriter, ReadErrorNamesThePath) {
  core::TempDir dir;
  dir.write("config.local.toml", "[asr\n");
  try {
    core::save_local(Json::object(), dir.path());
    FAIL();
  } catch (const core::ConfigWriteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Не удалось прочитать " + (dir / "config.local.toml").string() + ": ", 0), 0u);
  }
}

TEST(ConfigWriter, FailedWriteKeepsTheOldFile) {
  core::TempDir dir;
  dir.write("config.local.toml", "[a]\nx = 1\n");
  {
    // The fault is confined to this block. If it outlived it, the missing-folder save below could
    // fail for the wrong reason.
    const core::fs_detail::ScopedCreateFault full(ENOSPC);  // the temporary cannot be created
    EXPECT_THROW(core::save_local(Json{{"a", {{"x", 2}}}}, dir.path()), core::ConfigWriteError);
  }
  EXPECT_EQ(file_of(dir), "[a]\nx = 1\n");
  // A missing folder is reported as an error.
  EXPECT_THROW(core::save_local(Json::object(), dir / "missing"), core::ConfigWriteError);
}

TEST(ConfigWriter, ListsInTheFileNoLongerBlockSaves) {
  core::TempDir dir;
  // The list sits in a section the update does not touch, so the writer must be able to format it
  // again merely to carry it over.
  dir.write("config.local.toml", "[asr]\nhallucination_phrases = [\"Продолжение следует\"]\n");
  core::save_local(Json{{"eval", {{"shadow_models", Json::array({"m1"})}}}}, dir.path());
  Config cfg = Config::load(std::nullopt, std::nullopt, dir.path());
  EXPECT_EQ(cfg.asr.hallucination_phrases, core::StringList{"Продолжение следует"});
  EXPECT_EQ(cfg.eval.shadow_models, core::StringList{"m1"});
}

// Load, save through the writer, load again: every value survives.
TEST(ConfigWriter, RoundTripKeepsEveryValue) {
  struct Case {
    const char* section;
    const char* key;
    FieldValue value;
  };
  // The values are picked to strain the text form. 0.1 + 0.2 is 0.30000000000000004 and needs 17
  // significant digits to come back equal, 1e-05 and 1e16 use exponents, and the strings hold
  // quotes, backslashes, control characters and an emoji. The lists include an empty one and one
  // with an empty element.
  const std::vector<Case> cases = {
      {"hotkeys", "handsfree", false},
      {"hotkeys", "push_to_talk", std::string("mouse:x1")},
      {"audio", "samplerate", std::int64_t{44100}},
      {"llm", "n_gpu_layers", std::int64_t{-1}},
      {"cleanup", "timeout_s", 8.0},
      {"llm", "temperature", 0.1 + 0.2},
      {"studio", "diar_min_speaker_share", 1e-05},
      {"eval", "throttle_s", 1e16},
      {"asr", "initial_prompt", std::string("say \"hi\" and it's \\ fine")},
      {"asr", "language", std::string("строка с «кавычками» и ёлкой 🎄")},
      {"overlay", "ipc_token", std::string("line1\nline2\ttab\rcr\x01\x1b\x7f")},
      {"asr", "hallucination_phrases", core::StringList{"Субтитры сделал DimaTorzok", "a\"b", ""}},
      {"eval", "shadow_models", core::StringList{}},
      {"ui", "typing_wpm", std::int64_t{120}},
  };
  core::TempDir dir;
  // Loaded while the folder is still empty, this is the baseline that receives the same changes in
  // memory as the file receives on disk.
  Config expected = Config::load(std::nullopt, std::nullopt, dir.path());
  for (const auto& c : cases) {
    // Each value gets its own save, so later saves must also preserve what earlier ones wrote, as
    // with the three asr keys spread through the table.
    core::save_local(Json{{c.section, {{c.key, core::field_value_to_json(c.value)}}}}, dir.path());
    expected.set(c.section, c.key, c.value);
  }
  core::log::ScopedCapture cap("orvel.config", core::log::DEBUG);
  Config again = Config::load(std::nullopt, std::nullopt, dir.path());
  EXPECT_TRUE(cap->messages_at(core::log::WARNING).empty());
  // Walking all known fields, not just the table's, also catches a save that disturbs a setting
  // nobody changed.
  for (const auto& section : Config::section_names())
    for (const auto& key : *Config::field_names(section))
      EXPECT_EQ(again.get(section, key), expected.get(section, key)) << section << "." << key;

  // Saving the whole loaded configuration and reading it back changes nothing either.
  Json all = Json::object();
  for (const auto& section : Config::section_names())
    for (const auto& key : *Config::field_names(section)) all[section][key] = *again.get_json(section, key);
  // A fresh folder ensures that a value lost in this save cannot be supplied by the first file.
  core::TempDir second;
  core::save_local(all, second.path());
  Config third = Config::load(std::nullopt, std::nullopt, second.path());
  for (const auto& section : Config::section_names())
    for (const auto& key : *Config::field_names(section))
      EXPECT_EQ(third.get(section, key), expected.get(section, key)) << section << "." << key;
}

}  // namespace
