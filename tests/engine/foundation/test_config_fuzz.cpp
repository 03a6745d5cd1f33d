// A deterministic mutation fuzzer over the configuration reader and the local writer: seeds
// (bare keys in many scripts, broken UTF-8, deep tables, huge numbers, every value kind) are
// mutated byte by byte and token by token. Each valid seed must load and each invalid one give
// the defaults; every result must load as a configuration or as the defaults with the one
// unreadable-file warning, a configuration it loads must come back whole through the writer's
// text, and the writer must merge it or refuse it with the file left whole. Run under the
// sanitizers (the CI build), a fault in the TOML library shows here as a sanitizer stop.
//
// The run is bounded by a count of cases (QUILLORY_CONFIG_FUZZ_CASES, default 12000), so every
// run sees the same inputs; a failure prints the case number and its bytes.
#include "core/foundation/config.hpp"
#include "core/foundation/config_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

using core::Config;
namespace qlog = core::log;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += s;
  return out;
}

// What the reader must make of a seed: valid TOML loads, invalid TOML gives the defaults.
// Nesting and key paths this deep are valid TOML that a reader may bound, so either is right.
enum class Expect { Loads, Refused, Bounded };

struct Seed {
  std::string text;
  Expect expect;
};

std::vector<Seed> seed_table() {
  std::vector<Seed> out = {
      {"[audio]\nsamplerate = 8000\nchannels = 2\ndevice = \"USB\"\n", Expect::Loads},
      {"[insert]\npaste_delay_ms = 200.5\nmethod = \"type\"\nrestore_clipboard = true\n"
       "[asr]\nhallucination_phrases = [\"a\", \"б\"]\ninitial_prompt = '''x\ny'''\n",
       Expect::Loads},
      {"[ui]\ntyping_wpm = \"120\"\ntheme = \"dark\"\n[app]\nonboarding_done = true\n", Expect::Loads},
      {"[overlay]\nipc_token = \"s3cret\"\nipc_port = 8765\n[cleanup]\ntimeout_s = 1e3\n", Expect::Loads},
      {"[studio]\ndiar_cluster_threshold = -0.0\nmax_lines = 0x7fffffff\n", Expect::Loads},
      {"d = 1979-05-27T07:32:00.999999-07:00\nt = 07:32:00\nl = 1979-05-27\n", Expect::Loads},
      {"n = [nan, +inf, -inf, 0o777, 0b101, 1_000, 9223372036854775807, -9223372036854775808]\n", Expect::Loads},
      {"big = 99999999999999999999999\nf = 1e99999\nneg = -0x1\n", Expect::Refused},
      {"s = \"\\u0431\\U0001F600\\t\\\"\"\nm = \"\"\"a\\\n   \xc2\xa0" "b\"\"\"\n", Expect::Loads},
      {"\"ключ\" = 1\n'б' = 2\n\"a\".\"б\" = 3\n", Expect::Loads},
      {"a = {b = {c = [1, {d = \"е\"}]}}\n[[arr]]\nx = 1\n[[arr]]\nx = 2\n", Expect::Loads},
      {"a = " + repeat("[", 300) + repeat("]", 300) + "\n", Expect::Bounded},
      {"a = " + repeat("{b = ", 100) + "1" + repeat("}", 100) + "\n", Expect::Bounded},
      {"[" + repeat("a.", 200) + "b]\n", Expect::Bounded},
      {"[audio]\r\nsamplerate = 8000\r\n# comment б\r\n", Expect::Loads},
      {"[cleanup]\nmode = \"minimal\"\n[glossary]\n# словарь\n[ui]\ntheme = \"светлая\"\n", Expect::Loads},
  };
  // A bare key in each of many scripts, alone, in a section, dotted and as a header, and such a
  // letter bare as a value: TOML's bare keys are ASCII, and a bare value is no value.
  const char* letters[] = {"б", "Ж", "é", "ß", "α", "ق", "א", "क", "ก", "键", "한", "ა", "Ա", "😀",
                           "\xc2\xa0", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xef\xbb\xbf", "\xef\xbf\xbf"};
  for (const char* l : letters) {
    const std::string k(l);
    for (std::string text : {k + " = 1\n", "[audio]\n" + k + " = 1\n", "a." + k + " = 1\n", "[" + k + "]\n", "x = " + k + "\n"})
      out.push_back({std::move(text), Expect::Refused});
    // The same letter quoted is a key like any other.
    out.push_back({"\"" + k + "\" = 1\n[audio]\ndevice = \"" + k + "\"\n", Expect::Loads});
  }
  // Broken UTF-8: lone continuation, cut sequences, overlong forms, surrogates, beyond U+10FFFF.
  for (const char* bad : {"\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xff", "\xfe"}) {
    out.push_back({std::string("a = \"") + bad + "\"\n", Expect::Refused});
    out.push_back({std::string(bad) + " = 1\n", Expect::Refused});
  }
  return out;
}

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (Seed& s : seed_table()) out.push_back(std::move(s.text));
  return out;
}

// Tokens the mutator inserts: TOML structure, escapes, numbers at the edges, and bytes that
// stand for the character classes the reader treats apart.
const std::vector<std::string>& tokens() {
  static const std::vector<std::string> t = {
      "[", "]", "[[", "]]", "{", "}", "=", ".", ",", "\"", "'", "\"\"\"", "'''", "#", "\n", "\r\n", "\r", "\t",
      " ", "\\", "\\u", "\\U0010FFFF", "\\uD800", "\\x41", "_", "+", "-", "0x", "0o", "0b", "e", "E", "1e999",
      "99999999999999999999", "-9223372036854775809", "nan", "inf", "true", "false", "1979-05-27", "T07:32:00",
      "Z", "+25:00", "б", "ключ", "é", "😀", "\xc2\xa0", "\xe2\x80\x8b", "\xe2\x80\xa8", "\xef\xbb\xbf", "\x00",
      "\x7f", "\x80", "\xc3", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "[audio]", "[insert]",
      "paste_delay_ms", "samplerate", "typing_wpm", "ipc_token"};
  return t;
}

// splitmix64: a fixed, portable sequence (std distributions differ between libraries).
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(next() % n) : 0; }
};

constexpr std::size_t kMaxCaseBytes = 8192;  // keeps each parse short; nesting comes from the seeds

std::string mutate(std::string s, const std::vector<std::string>& corpus, Rng& rng) {
  const std::size_t rounds = 1 + rng.below(4);
  for (std::size_t r = 0; r < rounds; ++r) {
    const std::size_t at = rng.below(s.size() + 1);
    switch (rng.below(6)) {
      case 0:  // one byte replaced by any byte
        if (!s.empty()) s[rng.below(s.size())] = static_cast<char>(rng.below(256));
        break;
      case 1:  // one bit flipped
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 2: s.insert(at, tokens()[rng.below(tokens().size())]); break;
      case 3:  // a range removed
        if (!s.empty()) s.erase(rng.below(s.size()), 1 + rng.below(16));
        break;
      case 4:  // a range repeated
        if (!s.empty()) {
          const std::size_t from = rng.below(s.size());
          s.insert(at, s.substr(from, 1 + rng.below(32)));
        }
        break;
      default: {  // the tail of another seed spliced in
        const std::string& other = corpus[rng.below(corpus.size())];
        s = s.substr(0, at) + other.substr(rng.below(other.size() + 1));
        break;
      }
    }
  }
  if (s.size() > kMaxCaseBytes) s.resize(kMaxCaseBytes);
  return s;
}

std::size_t case_count() {
  if (const char* v = std::getenv("QUILLORY_CONFIG_FUZZ_CASES")) return static_cast<std::size_t>(std::strtoull(v, nullptr, 10));
  return 12000;
}

std::string printable(const std::string& s) {
  std::string out;
  char buf[8];
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Every key of a configuration as the writer's text would hold it: each section's keys.
nlohmann::ordered_json as_document(const Config& cfg) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const std::string& section : Config::section_names())
    for (const std::string& key : *Config::field_names(section)) doc[section][key] = *cfg.get_json(section, key);
  return doc;
}

// A loaded configuration written out whole by the writer reads back to the same values, with
// nothing to repair.
void check_round_trip(const core::TempDir& dir, const Config& cfg, const std::string& text, std::size_t n) {
  const nlohmann::ordered_json doc = as_document(cfg);
  std::string written;
  try {
    written = core::toml_dumps(doc);
  } catch (const std::exception& e) {
    FAIL() << n << ": the writer refused a loaded configuration: " << e.what() << "\n" << printable(text);
  }
  const auto path = dir.write("round-trip.toml", written);
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  const Config back = Config::load(path);
  ASSERT_TRUE(back.source_path.has_value()) << n << ": " << printable(written);
  ASSERT_TRUE(cap->messages_at(qlog::WARNING).empty()) << n << ": " << cap->messages_at(qlog::WARNING).front() << "\n"
                                                       << printable(written);
  // Compared as text: NaN equals nothing, but its written form is the same each time.
  ASSERT_EQ(as_document(back).dump(), doc.dump()) << n << ": " << printable(text) << "\nwritten:\n" << printable(written);
}

// The reader: a configuration from the file (validated: validating again repairs nothing, and
// it comes back whole through the writer's text), or the defaults with exactly the one
// unreadable-file warning. Returns whether the file loaded.
bool check_reader(const core::TempDir& dir, const std::string& text, std::size_t n) {
  const auto path = dir.write("config.local.toml", text);
  qlog::ScopedCapture cap("orvel.config", qlog::DEBUG);
  Config cfg;
  [&] { ASSERT_NO_THROW(cfg = Config::load(std::nullopt, std::nullopt, dir.path())) << n << ": " << printable(text); }();
  if (testing::Test::HasFatalFailure()) return false;
  const auto warnings = cap->messages_at(qlog::WARNING);
  if (!cfg.source_path) {
    EXPECT_EQ(warnings.size(), 1u) << n << ": " << printable(text);
    if (!warnings.empty()) {
      EXPECT_EQ(warnings[0].rfind("config: не читается " + path.string() + " (", 0), 0u) << warnings[0];
    }
    return false;
  }
  qlog::ScopedCapture again("orvel.config", qlog::DEBUG);
  cfg.validate();
  EXPECT_TRUE(again->messages().empty()) << n << ": " << printable(text) << "\n" << again->messages().front();
  check_round_trip(dir, cfg, text, n);
  return true;
}

// The writer: merges one key and the file reads back with it, or refuses and leaves the
// file byte for byte.
void check_writer(const core::TempDir& dir, const std::string& text, std::size_t n) {
  const auto path = dir.write("config.local.toml", text);
  qlog::ScopedCapture quiet("", qlog::DEBUG);
  const nlohmann::ordered_json update = {{"insert", {{"paste_delay_ms", 300}}}};
  try {
    core::save_local(update, dir.path());
  } catch (const core::ConfigWriteError&) {
    ASSERT_EQ(core::read_file(path), text) << n << ": " << printable(text);
    return;
  } catch (const std::exception& e) {
    FAIL() << n << ": " << e.what() << ": " << printable(text);
  }
  const Config back = Config::load(path);
  ASSERT_TRUE(back.source_path.has_value()) << n << ": " << printable(text);
  ASSERT_EQ(back.insert.paste_delay_ms, 300) << n << ": " << printable(text);
}

// Each seed as TOML reads it: a reader that refuses valid files (every non-ASCII one, say)
// fails here, not only one that crashes.
TEST(ConfigFuzz, ValidSeedsLoadAndInvalidOnesGiveTheDefaults) {
  const auto table = seed_table();
  const core::TempDir dir;
  for (std::size_t k = 0; k < table.size(); ++k) {
    const bool loaded = check_reader(dir, table[k].text, k);
    if (testing::Test::HasFatalFailure()) return;
    if (table[k].expect == Expect::Loads) {
      EXPECT_TRUE(loaded) << "seed " << k << " is valid TOML: " << printable(table[k].text);
    } else if (table[k].expect == Expect::Refused) {
      EXPECT_FALSE(loaded) << "seed " << k << " is not TOML: " << printable(table[k].text);
    }
  }
}

TEST(ConfigFuzz, EveryMutatedFileLoadsOrGivesTheDefaults) {
  const auto corpus = seeds();
  const core::TempDir dir;
  Rng rng{20261227};
  const std::size_t cases = case_count();
  std::size_t loaded = 0;
  for (std::size_t n = 0; n < cases; ++n) {
    const std::string text = mutate(corpus[rng.below(corpus.size())], corpus, rng);
    loaded += check_reader(dir, text, n);
    if (testing::Test::HasFatalFailure() || testing::Test::HasNonfatalFailure()) return;
  }
  // The mutants stay near TOML: a good share of them loads, so the round trip is exercised.
  EXPECT_GE(loaded, cases / 50) << "of " << cases;
}

TEST(ConfigFuzz, EveryMutatedFileIsMergedOrLeftWhole) {
  const auto corpus = seeds();
  const core::TempDir dir;
  Rng rng{20261228};
  const std::size_t cases = case_count() / 4;  // each save writes and renames a file
  for (std::size_t n = 0; n < cases; ++n) {
    const std::string text = mutate(corpus[rng.below(corpus.size())], corpus, rng);
    check_writer(dir, text, n);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
