/*
 * Checks how the configuration is built, read, repaired and copied: defaults, access to fields by
 * section and key name, loading from TOML files, validation, migration of a local file, and
 * masking of the overlay token. Many of the loading checks go through load_text, which writes the
 * text into a temporary data folder, loads it while the "orvel.config" log is captured, and hands
 * back the configuration with its messages. Values and log are therefore asserted together, and a
 * repair without its warning fails. A set source_path means a file was really loaded; an empty one
 * means the result is plain defaults. Loading also runs the validation rules, so values seen after
 * a load are already repaired.
 */
#include "core/foundation/config.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using core::Config;
using core::FieldValue;

// These literals are a second copy of the defaults, so a changed default has to be changed here
// too. source_path is empty because no file was read, and the loading tests below rely on that to
// tell a loaded file from a fallback.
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

// Two ways of sharing are ruled out: b exists before a is changed, so common storage would show in
// it, and the fresh defaults() call at the end would show a changed template. The pop_back takes
// a's two models down to one, while the others must still have two.
TEST(ConfigDefaults, ListsAreNotShared) {
  Config a = Config::defaults();
  Config b = Config::defaults();
  a.asr.hallucination_phrases.push_back("x");
  a.eval.shadow_models.pop_back();
  EXPECT_TRUE(b.asr.hallucination_phrases.empty());
  EXPECT_EQ(b.eval.shadow_models.size(), 2u);
  EXPECT_EQ(Config::defaults().eval.shadow_models.size(), 2u);
}

TEST(ConfigDefaults, PartialRecordKeepsOtherDefaults) {
  // A designated initializer sets one field and leaves the rest to their member initializers. It
  // compiles only while HotkeysCfg stays an aggregate, so giving the record a constructor would
  // break this use.
  core::HotkeysCfg h{.handsfree = false};
  EXPECT_FALSE(h.handsfree);
  EXPECT_EQ(h.push_to_talk, "caps lock");
  EXPECT_EQ(h.tap_threshold_ms, 350);
  EXPECT_TRUE(h.tap_toggles_caps);
}

// Order matters as well as content, because the loader reads sections in this order and its
// warnings follow it. The counts must be raised when a section, or a key of asr or studio, is
// added.
TEST(ConfigFields, SectionsAndKeysInRecordOrder) {
  const auto& sections = Config::section_names();
  ASSERT_EQ(sections.size(), 24u);
  EXPECT_EQ(sections.front(), "audio");
  EXPECT_EQ(sections.back(), "analytics");
  EXPECT_EQ(*Config::field_names("audio"), (std::vector<std::string>{"device", "samplerate", "channels"}));
  EXPECT_EQ(Config::field_names("asr")->size(), 21u);
  EXPECT_EQ(Config::field_names("studio")->size(), 19u);
  // An unknown section gives a null pointer, not an empty list, so the result may be dereferenced
  // only for a name known to exist. The "app" table may appear in a file but is not a section of
  // the record.
  EXPECT_EQ(Config::field_names("app"), nullptr);
  EXPECT_EQ(core::field_names<core::UiCfg>(), (std::vector<std::string>{"theme", "typing_wpm"}));
}

TEST(ConfigFields, ReadAndWriteByName) {
  Config c = Config::defaults();
  // Integers travel in FieldValue as std::int64_t, and std::get with another alternative would
  // throw. That is why the writes below spell out std::int64_t{...}.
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
  // Reading an unknown key or section yields an empty optional, whereas writing to one throws, as
  // the next test shows.
  EXPECT_FALSE(c.get("audio", "nope").has_value());
  EXPECT_FALSE(c.get("nope", "device").has_value());
}

TEST(ConfigFields, BadWritesAreRefused) {
  struct Case {
    const char* section;
    const char* key;
    FieldValue value;
  };
  // Each row fails for one reason: unknown section, unknown key, text for an integer, an integer
  // too wide for the field (1 << 40 is 1,099,511,627,776), a fraction, an integer for a boolean,
  // and text for a list. The set() path is stricter than the file reader in one respect: it throws
  // where the reader would warn and keep the default.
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
  // The number is 2^64 - 1, which JSON holds as unsigned. Converted to a signed 64-bit integer
  // without a range check it would become -1 and look like a value that fits.
  EXPECT_THROW(cfg.set_json("audio", "samplerate", nlohmann::ordered_json(18446744073709551615ull)),
               core::ConfigKeyError);
  // One element of the wrong kind refuses the whole list; the elements that would fit are not kept
  // on their own.
  EXPECT_THROW(cfg.set_json("asr", "hallucination_phrases", nlohmann::ordered_json::array({1})),
               core::ConfigKeyError);
  // A refused write must leave the field as it was, so the default is still there after the throw
  // above.
  EXPECT_EQ(cfg.audio.samplerate, 16000);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Loading, validation and migration.

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace qlog = core::log;

// What a load produced, with the messages split by level so that a test can demand an exact list
// of warnings without caring about the informational ones.
struct Loaded {
  Config cfg;
  std::vector<std::string> warnings;
  std::vector<std::string> infos;
};

// The text goes into the data folder as config.local.toml, with no explicit path and no
// installation folder, so it is the sole candidate. The folder is local to this function, so
// callers check only whether source_path is set, not the file behind it.
Loaded load_text(const std::string& toml) {
  core::TempDir dir;
  dir.write("config.local.toml", toml);
  // The capture has to exist before the load, or the messages logged during it would be missed.
  // They are copied into the result because the capture ends with this function.
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  Config cfg = Config::load(std::nullopt, std::nullopt, dir.path());
  return {std::move(cfg), cap->messages_at(qlog::WARNING), cap->messages_at(qlog::INFO)};
}

TEST(ConfigLoad, NoFileGivesDefaults) {
  core::TempDir user, install;
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  Config cfg = Config::load(std::nullopt, install.path(), user.path());
  EXPECT_FALSE(cfg.source_path.has_value());
  // The full message list is compared, at every level, so falling back to defaults must log this
  // one line and nothing else.
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"config: файл не найден, используются дефолты"});
}

// Files are not merged: the first one found supplies everything, and keys it lacks come from the
// defaults. The installation files set samplerate 8000, channels 2 and cancel "f1", yet the result
// has 16000, 1 and "esc". The log names only the file that was used.
TEST(ConfigLoad, DataFolderFileHidesTheInstallationFiles) {
  core::TempDir user, install;
  auto mine = user.write("config.local.toml", "[hotkeys]\nhandsfree = false\n");
  install.write("config.local.toml", "[audio]\nsamplerate = 8000\n");
  install.write("config.toml", "[audio]\nchannels = 2\n[hotkeys]\ncancel = \"f1\"\n");
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  Config cfg = Config::load(std::nullopt, install.path(), user.path());
  EXPECT_EQ(cfg.source_path, mine.string());
  EXPECT_FALSE(cfg.hotkeys.handsfree);
  EXPECT_EQ(cfg.hotkeys.cancel, "esc");  // key defaults come from the record, not config.toml
  EXPECT_EQ(cfg.audio.samplerate, 16000);
  EXPECT_EQ(cfg.audio.channels, 1);
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"config: загружен " + mine.string()});
}

// Within the installation folder config.local.toml goes before config.toml. With the reference
// file alone channels is 2; once the local file is added it is 3, though the reference file is
// still there. The data folder stays empty throughout, since a file in it would win over both.
TEST(ConfigLoad, SearchOrderOfTheInstallationFolder) {
  core::TempDir user, install;
  install.write("config.toml", "[audio]\nchannels = 2\n");
  Config only_reference = Config::load(std::nullopt, install.path(), user.path());
  EXPECT_EQ(only_reference.audio.channels, 2);
  install.write("config.local.toml", "[audio]\nchannels = 3\n");
  EXPECT_EQ(Config::load(std::nullopt, install.path(), user.path()).audio.channels, 3);
}

// An explicit path beats both folders, so channels is 4 and not the 5 found through either of
// them. An explicit path that does not exist throws ConfigNotFound, unlike a folder search that
// finds nothing, which quietly ends in defaults.
TEST(ConfigLoad, ExplicitPath) {
  core::TempDir dir, other;
  other.write("config.local.toml", "[audio]\nchannels = 5\n");
  auto p = dir.write("my.toml", "[audio]\nchannels = 4\n");
  Config cfg = Config::load(p, other.path(), other.path());
  EXPECT_EQ(cfg.audio.channels, 4);
  EXPECT_EQ(cfg.source_path, p.string());
  try {
    Config::load(dir / "missing.toml");
    FAIL() << "no error";
  } catch (const core::ConfigNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Конфиг не найден: " + (dir / "missing.toml").string());
  }
}

// The valid config.toml in the installation folder is there to catch a search that goes on after a
// failure: its samplerate is 8000, so 16000 proves that the broken file ended the search.
TEST(ConfigLoad, UnreadableFileGivesDefaultsAndOneWarning) {
  const std::string cases[] = {
      "[audio\nsamplerate = 8000\n",          // TOML syntax
      "[audio]\nsamplerate = 8000\n\xff\n",   // not UTF-8
      "\xEF\xBB\xBF[audio]\nsamplerate = 8000\n",  // byte-order mark
      "[audio]\nsamplerate = 1\nsamplerate = 2\n",  // duplicate key
  };
  for (const auto& text : cases) {
    core::TempDir user, install;
    auto p = user.write("config.local.toml", text);
    install.write("config.toml", "[audio]\nsamplerate = 8000\n");
    qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
    Config cfg = Config::load(std::nullopt, install.path(), user.path());
    EXPECT_EQ(cfg.audio.samplerate, 16000) << text;  // the next candidate is not tried
    EXPECT_FALSE(cfg.source_path.has_value());
    auto warnings = cap->messages_at(qlog::WARNING);
    ASSERT_EQ(warnings.size(), 1u) << text;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // reason between the brackets is left open, because it differs from case to case.
    EXPECT_EQ(warnings[0].rfind("config: не читается " + p.string() + " (", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find(") — игнорирую файл, дефолты"), std::string::npos);
    // The "loaded" message must not be logged for a file whose contents were dropped.
    EXPECT_TRUE(cap->messages_at(qlog::INFO).empty());
  }
}

// Byte sequences that once reached the TOML library's unreachable points: each is a clear
// warning with the defaults, like any other unreadable file.
TEST(ConfigLoad, KeysOutsideTheBareKeyAlphabetAreAWarning) {
  // The rows put the odd character in each place a key can stand: at the root, in a section, in
  // either part of a dotted key, in a header, in an array-of-tables header and in an inline table.
  // Others have it as a bare value or after a complete value. In the last row the comment is fine
  // and the key on the second line is the error.
  const std::string cases[] = {
      "б = 1\n",
      "[audio]\nб = 1\n",
      "[insert]\nключ = 1\n",
      "б.a = 1\n",
      "a.б = 1\n",
      "[б]\n",
      "[a.б]\n",
      "[[б]]\n",
      "x = {б = 1}\n",
      "x = б\n",
      "é = 1\n",
      "😀 = 1\n",
      "\xc2\xa0= 1\n",            // no-break space before the key
      "a\xe2\x80\x8b = 1\n",      // zero-width space inside a key
      "\xef\xbf\xbf = 1\n",       // a noncharacter
      "\xf4\x8f\xbf\xbf = 1\n",   // U+10FFFF
      "a = 1 б\n",
      "# б\nб = 1\n",
  };
  for (const auto& text : cases) {
    auto r = load_text(text);
    EXPECT_FALSE(r.cfg.source_path.has_value()) << text;
    ASSERT_EQ(r.warnings.size(), 1u) << text;
    EXPECT_EQ(r.warnings[0].rfind("config: не читается ", 0), 0u) << r.warnings[0];
    EXPECT_NE(r.warnings[0].find(") — игнорирую файл, дефолты"), std::string::npos) << r.warnings[0];
  }
}

// The TOML library reads tables, arrays and dotted keys recursively: a key of many parts
// overflowed its stack at every start (15,000 parts under the sanitizers, 300,000 in
// Release). Such a file is refused before the library sees it, as any unreadable file is.
TEST(ConfigLoad, DeepOrLongKeysAreRefusedBeforeTheReader) {
  // Joins n copies of a part with dots: parts(3, "a") gives "a.a.a". With a one-letter part, part
  // k starts at offset 2(k - 1), which is what fixes the columns expected below.
  auto parts = [](int n, const std::string& part) {
    std::string out = part;
    for (int i = 1; i < n; ++i) out += "." + part;
    return out;
  };
  // The reported column is where the bound of 64 is passed. In "[a.a..." dot k stands at column 2k
  // + 1, so the 64th is at 129, and a second bracket moves it to 130. Each quoted part with its
  // dot takes four characters, giving 4 * 64 = 256; columns count characters, not bytes, as б has
  // two bytes. For the arrays, four characters precede the first bracket, so the 65th is at 69.
  struct Case {
    std::string text;
    // Matched as a substring. Rows that give only the start of the reason leave the position open.
    std::string reason;
  } cases[] = {
      {"[" + parts(300000, "a") + "]\n", "слишком длинный ключ: больше 64 частей (at line 1, column 129)"},
      {"[[" + parts(20000, "a") + "]]\n", "слишком длинный ключ: больше 64 частей (at line 1, column 130)"},
      {"[audio]\n" + parts(20000, "\"б\"") + " = 1\n", "слишком длинный ключ: больше 64 частей (at line 2, column 256)"},
      {"x = {" + parts(20000, "a") + " = 1}\n", "слишком длинный ключ"},
      {"x = " + std::string(100000, '[') + std::string(100000, ']') + "\n", "слишком глубокая вложенность: больше 64 уровней (at line 1, column 69)"},
      {"x = " + [] { std::string s; for (int i = 0; i < 100000; ++i) s += "{a = "; return s; }() + "1\n", "слишком глубокая вложенность"},
  };
  for (const auto& c : cases) {
    auto r = load_text(c.text);
    EXPECT_FALSE(r.cfg.source_path.has_value());
    ASSERT_EQ(r.warnings.size(), 1u);
    // Failure output is cut with substr because the inputs run to hundreds of thousands of bytes.
    EXPECT_EQ(r.warnings[0].rfind("config: не читается ", 0), 0u) << r.warnings[0].substr(0, 200);
    EXPECT_NE(r.warnings[0].find(c.reason), std::string::npos) << r.warnings[0].substr(0, 300);
    EXPECT_NE(r.warnings[0].find(") — игнорирую файл, дефолты"), std::string::npos);
  }
  // Within the bounds, and with dots, brackets and hashes inside strings and comments, the
  // file reads as before.
  const std::string within = "[" + parts(64, "a") + "]\n" + parts(64, "b") + " = 1\n" +
                             "[audio]\ndevice = \"" + std::string(500, '.') + std::string(500, '[') + "\"\n" +
                             "# " + std::string(500, '.') + "\n" + "x = \'\'\'" + std::string(300, '{') + "\'\'\'\n" +
                             "y = \"\"\"a.b\\\"\"\"\"\n" + "z = " + std::string(64, '[') + std::string(64, ']') + "\n" +
                             "[insert]\npaste_delay_ms = 150\n";
  auto r = load_text(within);
  EXPECT_TRUE(r.cfg.source_path.has_value());
  // Other warnings are expected here, since x, y and z fall under [audio] and are unknown keys
  // there. Only the unreadable-file warning is ruled out.
  for (const auto& w : r.warnings) EXPECT_EQ(w.find("не читается"), std::string::npos) << w.substr(0, 300);
  EXPECT_EQ(r.cfg.audio.device, std::string(500, '.') + std::string(500, '['));
  EXPECT_EQ(r.cfg.insert.paste_delay_ms, 150);
}

// Carriage returns are removed before parsing, which is why the raw one inside a string still
// loads as "en" although TOML forbids it there. The \\r in initial_prompt is a backslash and a
// letter in the file, an escape and not a carriage return byte, so the removal does not touch it.
TEST(ConfigLoad, WindowsLineEndsReadTheSame) {
  auto lf = load_text("[asr]\nlanguage = \"en\"\ninitial_prompt = \"a\\rb\"\n");
  auto crlf = load_text("[asr]\r\nlanguage = \"en\"\r\ninitial_prompt = \"a\\rb\"\r\n");
  EXPECT_EQ(crlf.cfg.asr.language, "en");
  EXPECT_EQ(crlf.warnings, lf.warnings);
  // A raw carriage return inside a string is dropped with the others.
  auto raw = load_text("[asr]\nlanguage = \"e\rn\"\n");
  EXPECT_EQ(raw.cfg.asr.language, "en");
}

TEST(ConfigLoad, SectionThatIsNoTable) {
  struct Case {
    const char* toml;
    const char* warning;  // nullptr: silent
  };
  // A zero, an empty string, an empty list and false count as a section that was not given and
  // pass in silence. Other non-table values get a warning that names their kind. Either way the
  // section keeps its defaults.
  const Case cases[] = {
      {"audio = 0", nullptr},
      {"audio = \"\"", nullptr},
      {"audio = []", nullptr},
      {"audio = false", nullptr},
      {"audio = \"x\"", "config: секция [audio] должна быть таблицей, получено str — дефолты"},
      {"audio = true", "config: секция [audio] должна быть таблицей, получено bool — дефолты"},
      {"audio = 2", "config: секция [audio] должна быть таблицей, получено int — дефолты"},
      {"audio = 1.5", "config: секция [audio] должна быть таблицей, получено float — дефолты"},
      {"audio = [1]", "config: секция [audio] должна быть таблицей, получено list — дефолты"},
      {"audio = 1979-05-27", "config: секция [audio] должна быть таблицей, получено date — дефолты"},
      {"audio = 1979-05-27T07:32:00Z", "config: секция [audio] должна быть таблицей, получено datetime — дефолты"},
      {"audio = 07:32:00", "config: секция [audio] должна быть таблицей, получено time — дефолты"},
  };
  for (const auto& c : cases) {
    auto r = load_text(c.toml);
    EXPECT_EQ(r.cfg.audio.samplerate, 16000);
    if (c.warning)
      EXPECT_EQ(r.warnings, std::vector<std::string>{c.warning}) << c.toml;
    else
      EXPECT_TRUE(r.warnings.empty()) << c.toml;
  }
}

// Only keys inside known sections are reported; [app] and [whatever] pass without a word. Names
// are case-sensitive, so Samplerate is unknown and samplerate stays 16000. The subtable
// [audio.nested] is reported once, as a key of audio, and its y is not. File order needs a parse
// that keeps it: sorted keys would put alpha before zeta.
TEST(ConfigLoad, UnknownKeysInFileOrder) {
  auto r = load_text(
      "[audio]\nzeta = 1\nSamplerate = 8000\nchannels = 2\nalpha = 3\n"
      "[app]\nonboarding_done = true\n[whatever]\nx = 1\n"
      "[audio.nested]\ny = 1\n");
  EXPECT_EQ(r.cfg.audio.samplerate, 16000);
  EXPECT_EQ(r.cfg.audio.channels, 2);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "config: неизвестный ключ [audio].zeta — игнорирую",
                            "config: неизвестный ключ [audio].Samplerate — игнорирую",
                            "config: неизвестный ключ [audio].alpha — игнорирую",
                            "config: неизвестный ключ [audio].nested — игнорирую",
                        }));
}

// A file with nothing for the record still counts as loaded, so source_path is set. The loop goes
// by name over each field, so fields added later are compared without an edit here.
TEST(ConfigLoad, OnlyTheAppTableGivesDefaults) {
  auto r = load_text("[app]\nonboarding_done = true\n");
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.cfg.source_path.has_value());
  Config d = Config::defaults();
  for (const auto& section : Config::section_names())
    for (const auto& key : *Config::field_names(section))
      EXPECT_EQ(r.cfg.get(section, key), d.get(section, key)) << section << "." << key;
}

TEST(ConfigLoad, ValuesOfAnotherKind) {
  auto r = load_text(
      "[cleanup]\ntimeout_s = 3\nmin_retained = true\n"
      "[audio]\ndevice = 2\nsamplerate = \"fast\"\n"
      "[insert]\npaste_delay_ms = 200.5\nrestore_clipboard = 1\n"
      "[asr]\nhallucination_phrases = [\"a\", 1]\ninitial_prompt = [\"x\"]\n"
      "[overlay]\nipc_token = true\n");
  EXPECT_EQ(r.cfg.cleanup.timeout_s, 3.0);
  EXPECT_EQ(r.cfg.cleanup.min_retained, 1.0);
  EXPECT_EQ(r.cfg.audio.device, "2");
  EXPECT_EQ(r.cfg.audio.samplerate, 16000);
  // This 200 is the kept default, not 200.5 cut short; the two look alike, and only the warning
  // below tells them apart.
  EXPECT_EQ(r.cfg.insert.paste_delay_ms, 200);
  EXPECT_TRUE(r.cfg.insert.restore_clipboard);
  EXPECT_TRUE(r.cfg.asr.hallucination_phrases.empty());
  EXPECT_EQ(r.cfg.asr.initial_prompt, Config::defaults().asr.initial_prompt);
  // Sections are read in record order, keys in file order.
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "config: audio.samplerate: значение типа str, ожидается целое число — оставлен дефолт",
                            "config: asr.hallucination_phrases: значение типа list, ожидается список строк — оставлен дефолт",
                            "config: asr.initial_prompt: значение типа list, ожидается строка — оставлен дефолт",
                            "config: insert.paste_delay_ms: значение типа float, ожидается целое число — оставлен дефолт",
                            "config: insert.restore_clipboard: значение типа int, ожидается true/false — оставлен дефолт",
                            "config: overlay.ipc_token: значение типа bool, ожидается строка — оставлен дефолт",
                        }));
}

// Each kind of key over values of every kind: a value is taken only where the key's kind
// holds that very value; otherwise the key keeps its default with the warning naming both
// kinds. A fractional number never reaches an integer key cut to a whole one.
TEST(ConfigLoad, EachKindTakesOnlyTheValuesItHolds) {
  struct Key {
    const char* section;
    const char* key;
    const char* label;
  };
  // The integer key must be one that validation leaves alone. With insert.paste_delay_ms the rows
  // storing 1 and 0 would be raised to 150 with a warning, and the conversion could not be seen by
  // itself.
  const Key kBool{"insert", "restore_clipboard", "true/false"};
  const Key kInt{"insert", "send_enter_delay_ms", "целое число"};
  const Key kFloat{"cleanup", "timeout_s", "число"};
  const Key kText{"asr", "language", "строка"};
  const Key kList{"asr", "hallucination_phrases", "список строк"};
  struct Case {
    Key key;
    const char* toml;
    const char* kind;                  // the file value's kind, as the warning names it
    std::optional<FieldValue> stored;  // none: the default stays, with the warning
  };
  using L = core::StringList;
  const double inf = std::numeric_limits<double>::infinity();
  // Conversions go one way: true becomes 1 in an integer key, but 1 is refused by a boolean key. A
  // float fits an integer key only when it is whole and in range, so 250.0 gives 250 and -0.0
  // gives 0, while 250.5, 1e300 and nan are refused. 3000000000 is whole but above the 32-bit
  // maximum of 2147483647. A text key takes 7 as "7" but not 7.5 or true.
  const Case cases[] = {
      {kBool, "false", "bool", false},       {kBool, "1", "int", std::nullopt},
      {kBool, "1.0", "float", std::nullopt}, {kBool, "\"true\"", "str", std::nullopt},
      {kBool, "[true]", "list", std::nullopt},
      {kInt, "true", "bool", std::int64_t{1}},     {kInt, "250", "int", std::int64_t{250}},
      {kInt, "250.0", "float", std::int64_t{250}}, {kInt, "-0.0", "float", std::int64_t{0}},
      {kInt, "250.5", "float", std::nullopt},      {kInt, "200.5", "float", std::nullopt},
      {kInt, "-0.5", "float", std::nullopt},       {kInt, "0.999999", "float", std::nullopt},
      {kInt, "1e300", "float", std::nullopt},      {kInt, "inf", "float", std::nullopt},
      {kInt, "nan", "float", std::nullopt},        {kInt, "3000000000", "int", std::nullopt},
      {kInt, "\"250\"", "str", std::nullopt},      {kInt, "[250]", "list", std::nullopt},
      {kInt, "{a = 1}", "dict", std::nullopt},     {kInt, "1979-05-27", "date", std::nullopt},
      {kInt, "07:32:00", "time", std::nullopt},
      {kFloat, "true", "bool", 1.0},        {kFloat, "3", "int", 3.0},
      {kFloat, "2.5", "float", 2.5},        {kFloat, "inf", "float", inf},
      {kFloat, "\"2.5\"", "str", std::nullopt}, {kFloat, "[2.5]", "list", std::nullopt},
      {kFloat, "1979-05-27T07:32:00Z", "datetime", std::nullopt},
      {kText, "\"en\"", "str", std::string("en")}, {kText, "7", "int", std::string("7")},
      {kText, "7.5", "float", std::nullopt},      {kText, "true", "bool", std::nullopt},
      {kText, "[\"en\"]", "list", std::nullopt},
      {kList, "[\"a\", \"б\"]", "list", L{"a", "б"}}, {kList, "[]", "list", L{}},
      {kList, "[\"a\", 1]", "list", std::nullopt},    {kList, "\"a\"", "str", std::nullopt},
      {kList, "1", "int", std::nullopt},
  };
  const Config defaults = Config::defaults();
  for (const auto& c : cases) {
    const std::string toml = std::string("[") + c.key.section + "]\n" + c.key.key + " = " + c.toml + "\n";
    SCOPED_TRACE(toml);
    auto r = load_text(toml);
    if (c.stored) {
      // Both sides are optionals of a variant, so the alternative must match as well as the
      // number: an integer key holding 250 as a double would fail. For the empty list, which
      // equals the default, the missing warning is what shows it was accepted.
      EXPECT_EQ(r.cfg.get(c.key.section, c.key.key), c.stored);
      EXPECT_TRUE(r.warnings.empty());
      continue;
    }
    EXPECT_EQ(r.cfg.get(c.key.section, c.key.key), defaults.get(c.key.section, c.key.key));
    EXPECT_EQ(r.warnings, std::vector<std::string>{std::string("config: ") + c.key.section + "." + c.key.key +
                                                   ": значение типа " + c.kind + ", ожидается " + c.key.label +
                                                   " — оставлен дефолт"});
  }
}

// Each default has to satisfy the validation rules. A default moved outside its range would be
// repaired on every start with a warning, and fails here first.
TEST(ConfigValidate, DefaultsChangeNothingAndLogNothing) {
  Config c = Config::defaults();
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  c.validate();
  EXPECT_TRUE(cap->messages().empty());
  Config d = Config::defaults();
  for (const auto& section : Config::section_names())
    for (const auto& key : *Config::field_names(section)) EXPECT_EQ(c.get(section, key), d.get(section, key));
}

TEST(ConfigValidate, RepairsEachRule) {
  struct Case {
    std::string toml;
    std::string section, key;
    FieldValue expected;
    std::string warning;  // empty: none
  };
  // Rows sit on both sides of each limit. Some numbers go to the nearest edge (paste_delay_ms 501
  // gives 500), while typing_wpm outside 5..400 goes back to 40, so 401 gives 40 and not 400.
  // Names match exactly: "Type" is unknown, and "Float16" on cpu escapes the float16 rule.
  // typing_wpm is read more loosely than other integers: " 1_20 " gives 120 and 12.9 gives 12,
  // while "fast", nan and [1] give 40 in silence. true becomes 1, hence the warning about 1.
  const std::vector<Case> cases = {
      {"[audio]\nsamplerate = 0", "audio", "samplerate", std::int64_t{16000}, "config: audio.samplerate=0 невалиден → 16000"},
      {"[audio]\nsamplerate = 1", "audio", "samplerate", std::int64_t{1}, ""},
      {"[insert]\nmethod = \"Type\"", "insert", "method", std::string("clipboard"), "config: insert.method='Type' неизвестен → clipboard"},
      {"[insert]\nmethod = \"type\"", "insert", "method", std::string("type"), ""},
      {"[insert]\npaste_delay_ms = 100", "insert", "paste_delay_ms", std::int64_t{150}, "config: insert.paste_delay_ms=100 → 150 (коридор 150–500)"},
      {"[insert]\npaste_delay_ms = 150", "insert", "paste_delay_ms", std::int64_t{150}, ""},
      {"[insert]\npaste_delay_ms = 500", "insert", "paste_delay_ms", std::int64_t{500}, ""},
      {"[insert]\npaste_delay_ms = 501", "insert", "paste_delay_ms", std::int64_t{500}, "config: insert.paste_delay_ms=501 → 500 (коридор 150–500)"},
      {"[asr]\ndevice = \"cpu\"", "asr", "compute_type", std::string("int8"), "config: float16 на cpu не поддерживается → int8"},
      {"[asr]\ndevice = \"cuda\"", "asr", "compute_type", std::string("float16"), ""},
      {"[asr]\ndevice = \"cpu\"\ncompute_type = \"Float16\"", "asr", "compute_type", std::string("Float16"), ""},
      {"[asr]\nbackend = \"whisper\"", "asr", "backend", std::string("auto"), "config: asr.backend='whisper' неизвестен → auto"},
      {"[asr]\nbackend = \"sherpa\"", "asr", "backend", std::string("sherpa"), ""},
      {"[asr]\nmodel_format = \"gguf\"", "asr", "model_format", std::string("auto"), "config: asr.model_format='gguf' неизвестен → auto"},
      {"[asr]\nn_threads = -1", "asr", "n_threads", std::int64_t{0}, "config: asr.n_threads=-1 невалиден → 0 (авто)"},
      {"[asr]\nn_threads = 0", "asr", "n_threads", std::int64_t{0}, ""},
      {"[asr]\nsherpa_provider = \"rocm\"", "asr", "sherpa_provider", std::string("auto"), "config: asr.sherpa_provider='rocm' неизвестен → auto"},
      {"[hotkeys]\ntap_threshold_ms = 99", "hotkeys", "tap_threshold_ms", std::int64_t{100}, "config: hotkeys.tap_threshold_ms=99 → 100 (коридор 100–1000)"},
      {"[hotkeys]\ntap_threshold_ms = 1001", "hotkeys", "tap_threshold_ms", std::int64_t{1000}, "config: hotkeys.tap_threshold_ms=1001 → 1000 (коридор 100–1000)"},
      {"[hotkeys]\ndouble_tap_window_ms = 149", "hotkeys", "double_tap_window_ms", std::int64_t{150}, "config: hotkeys.double_tap_window_ms=149 → 150 (коридор 150–1500)"},
      {"[hotkeys]\ndouble_tap_window_ms = 1501", "hotkeys", "double_tap_window_ms", std::int64_t{1500}, "config: hotkeys.double_tap_window_ms=1501 → 1500 (коридор 150–1500)"},
      {"[cleanup]\nmode = \"aggressive\"", "cleanup", "mode", std::string("baseline"), "config: cleanup.mode='aggressive' неизвестен → baseline"},
      {"[glossary]\nfuzzy_threshold = -1", "glossary", "fuzzy_threshold", std::int64_t{0}, "config: glossary.fuzzy_threshold=-1 → 0 (0–100)"},
      {"[glossary]\nfuzzy_threshold = 101", "glossary", "fuzzy_threshold", std::int64_t{100}, "config: glossary.fuzzy_threshold=101 → 100 (0–100)"},
      {"[overlay]\ncorner = \"center\"", "overlay", "corner", std::string("br"), "config: overlay.corner='center' неизвестен → br"},
      {"[overlay]\nbackend = \"qt\"", "overlay", "backend", std::string("tk"), "config: overlay.backend='qt' неизвестен → tk"},
      {"[command]\nmax_selection_chars = -1", "command", "max_selection_chars", std::int64_t{0}, "config: command.max_selection_chars=-1 → 0"},
      {"[ui]\ntheme = \"blue\"", "ui", "theme", std::string("system"), "config: ui.theme='blue' неизвестна → system"},
      {"[ui]\ntheme = \"it's\"", "ui", "theme", std::string("system"), "config: ui.theme=\"it's\" неизвестна → system"},
      {"[ui]\ntyping_wpm = \"120\"", "ui", "typing_wpm", std::int64_t{120}, ""},
      {"[ui]\ntyping_wpm = \" 1_20 \"", "ui", "typing_wpm", std::int64_t{120}, ""},
      {"[ui]\ntyping_wpm = 12.9", "ui", "typing_wpm", std::int64_t{12}, ""},
      {"[ui]\ntyping_wpm = 4", "ui", "typing_wpm", std::int64_t{40}, "config: ui.typing_wpm=4 вне 5..400 → 40"},
      {"[ui]\ntyping_wpm = 5", "ui", "typing_wpm", std::int64_t{5}, ""},
      {"[ui]\ntyping_wpm = 400", "ui", "typing_wpm", std::int64_t{400}, ""},
      {"[ui]\ntyping_wpm = 401", "ui", "typing_wpm", std::int64_t{40}, "config: ui.typing_wpm=401 вне 5..400 → 40"},
      {"[ui]\ntyping_wpm = true", "ui", "typing_wpm", std::int64_t{40}, "config: ui.typing_wpm=1 вне 5..400 → 40"},
      {"[ui]\ntyping_wpm = \"fast\"", "ui", "typing_wpm", std::int64_t{40}, ""},
      {"[ui]\ntyping_wpm = nan", "ui", "typing_wpm", std::int64_t{40}, ""},
      {"[ui]\ntyping_wpm = [1]", "ui", "typing_wpm", std::int64_t{40}, ""},
  };
  for (const auto& c : cases) {
    // The value passes through reading and validation together, so an expected warning list also
    // proves that the reader itself added nothing.
    auto r = load_text(c.toml);
    EXPECT_EQ(r.cfg.get(c.section, c.key), c.expected) << c.toml;
    if (c.warning.empty())
      EXPECT_TRUE(r.warnings.empty()) << c.toml << ": " << (r.warnings.empty() ? "" : r.warnings[0]);
    else
      EXPECT_EQ(r.warnings, std::vector<std::string>{c.warning}) << c.toml;
  }
}

// The file has ui, audio, insert, but the warnings come as audio, insert, ui: their order is that
// of the rules, not of the file.
TEST(ConfigValidate, RulesRunInOrder) {
  auto r = load_text("[ui]\ntheme = \"x\"\n[audio]\nsamplerate = -5\n[insert]\nmethod = \"y\"\n");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "config: audio.samplerate=-5 невалиден → 16000",
                            "config: insert.method='y' неизвестен → clipboard",
                            "config: ui.theme='x' неизвестна → system",
                        }));
}

TEST(ConfigMigrate, CopiesOnceWithoutCarriageReturns) {
  core::TempDir install, user;
  auto src = install.write("config.local.toml", "[audio]\r\nchannels = 2\r\n");
  // Neither a nor b exists yet, so the migration has to create the whole path before it writes.
  fs::path dst_dir = user / "a" / "b";
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  EXPECT_TRUE(Config::migrate_local(install.path(), dst_dir));
  EXPECT_EQ(core::read_file(dst_dir / "config.local.toml"), "[audio]\nchannels = 2\n");
  // The source stays in place: this is a copy, not a move.
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"config: перенёс настройки " + src.string() + " → " +
                                                      (dst_dir / "config.local.toml").string()});
  // With the target already there the second call does nothing, returns false and logs nothing, so
  // it can be repeated at each start. A folder without a local file also gives false.
  EXPECT_FALSE(Config::migrate_local(install.path(), dst_dir));
  EXPECT_EQ(cap->messages().size(), 1u);
  core::TempDir empty;
  EXPECT_FALSE(Config::migrate_local(empty.path(), user.path()));
}

// The \xfe byte makes the source invalid UTF-8. The migration must then leave no target behind,
// since a broken file in the data folder would hide the installation files on each later load.
TEST(ConfigMigrate, UnreadableSourceWarnsAndLoadingFallsBack) {
  core::TempDir install, user;
  install.write("config.local.toml", "[audio]\nchannels = 2\n\xfe\n");
  install.write("config.toml", "[audio]\nchannels = 3\n");
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  EXPECT_FALSE(Config::migrate_local(install.path(), user.path()));
  auto warnings = cap->messages_at(qlog::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("config: миграция конфига не удалась: ", 0), 0u);
  EXPECT_FALSE(fs::exists(user / "config.local.toml"));
  // The installation folder's local file is still the first candidate there, and unreadable.
  Config cfg = Config::load(std::nullopt, install.path(), user.path());
  // 1 is the default. A result of 2 would mean the unreadable file was used, and 3 that the search
  // went on to config.toml.
  EXPECT_EQ(cfg.audio.channels, 1);
}

}  // namespace

#include "core/foundation/logsetup.hpp"

namespace {

TEST(ConfigSecrets, TheWindowsTokenIsMasked) {
  auto r = load_text("[overlay]\nipc_token = \"0123456789abcdef\"\n");
  EXPECT_EQ(core::redact("token=0123456789abcdef"), "token=***");
  Config c = Config::defaults();
  // set() must register the token just as loading does. The check after it passes the bare value
  // with no "token=" before it, so the masking has to come from the value itself.
  c.set("overlay", "ipc_token", std::string("fedcba9876543210"));
  EXPECT_EQ(core::redact("fedcba9876543210"), "***");
  // redact() takes no configuration, so the known secrets are state shared beyond this test.
  // Clearing them keeps these two values from being masked in tests that run later.
  core::clear_secrets();
}

}  // namespace
