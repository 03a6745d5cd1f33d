// The recogniser's front: backend choice, load/warm/transcribe dispatch, prompt choice and
// _finalize, with a scripted backend; and the load errors of a build without the libraries.
#include "core/asr/asr.hpp"

#include "core/asr/asr_sherpa.hpp"
#include "core/asr/asr_whisper.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/foundation/paths.hpp"
#include "support/fake_asr_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::FakeAsrFactory;

// Leaves in_build unset, so a test that takes this host sees the choice rule by itself. machine
// answers with an empty string, since the Windows rows of BackendTable depend on cpu_only and the
// configured name and not on an architecture.
core::AsrHost windows_host() {
  core::AsrHost h;
  h.is_windows = true;
  h.machine = [] { return std::string(); };
  return h;
}

// The lambda captures arch by value because the host is returned and outlives the parameter. An
// empty arch is a valid input: the "mac-" rows expect it to be handled like an Intel Mac and
// resolve to sherpa.
core::AsrHost mac_host(std::string arch) {
  core::AsrHost h;
  h.is_macos = true;
  h.machine = [arch] { return arch; };
  return h;
}

// Linux is expressed by leaving both platform flags unset; there is no separate flag for it here.
core::AsrHost linux_host() {
  core::AsrHost h;
  h.machine = [] { return std::string("x86_64"); };
  return h;
}

// "win", "linux" or "mac-" followed by the architecture.
core::AsrHost host_named(const std::string& name) {
  if (name == "win") return windows_host();
  if (name == "linux") return linux_host();
  // Cuts off the four characters of "mac-": "mac-arm64" gives "arm64" and "mac-" gives "". A
  // mistyped name of four characters or more becomes a Mac host, and a shorter one makes substr
  // throw std::out_of_range.
  return mac_host(name.substr(4));
}

// A known name wins in any letter case, over both cpu_only and the host. "auto", an empty name and
// an unknown one such as "vosk" follow the rule: arm64 or aarch64 Macs get whisper_cpp, other Macs
// sherpa, and elsewhere cpu_only decides between sherpa and faster_whisper.
TEST(AsrResolve, BackendTable) {
  struct Case {
    std::string configured;
    // Three states: nullopt means no hint was given, and off the Mac the rows expect it to choose
    // as false does.
    std::optional<bool> cpu_only;
    std::string host;  // "win", "linux", "mac-arm64", "mac-aarch64", "mac-x86_64", "mac-"
    std::string expected;
  } cases[] = {
      {"auto", std::nullopt, "win", "faster_whisper"},
      {"auto", true, "win", "sherpa"},
      {"auto", false, "win", "faster_whisper"},
      {"auto", true, "linux", "sherpa"},
      {"auto", std::nullopt, "linux", "faster_whisper"},
      {"faster_whisper", true, "win", "faster_whisper"},
      {"sherpa", false, "win", "sherpa"},
      {"whisper_cpp", std::nullopt, "win", "whisper_cpp"},
      {"SHERPA", std::nullopt, "win", "sherpa"},
      {"Faster_Whisper", true, "win", "faster_whisper"},
      {"", true, "win", "sherpa"},
      {"", std::nullopt, "win", "faster_whisper"},
      {"vosk", true, "win", "sherpa"},
      {"vosk", std::nullopt, "win", "faster_whisper"},
      {"auto", std::nullopt, "mac-arm64", "whisper_cpp"},
      {"auto", true, "mac-aarch64", "whisper_cpp"},
      {"auto", false, "mac-x86_64", "sherpa"},
      {"auto", std::nullopt, "mac-", "sherpa"},
      {"auto", true, "mac-", "sherpa"},
      {"sherpa", std::nullopt, "mac-arm64", "sherpa"},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.backend = c.configured;
    core::AsrHost host = host_named(c.host);
    EXPECT_EQ(core::detail::_resolve_backend(cfg, c.cpu_only, host), c.expected)
        << c.configured << " cpu_only=" << (c.cpu_only ? (*c.cpu_only ? "true" : "false") : "none")
        << " on " << c.host;
  }
}

TEST(AsrResolve, HostFollowsThePlatformFlags) {
  {
    // This override lives in its own block, so it is destroyed before the Windows one below is
    // made and the two never overlap.
    core::ScopedOs os(core::Os::MacOS);
    EXPECT_TRUE(core::current_host().is_macos);
    EXPECT_FALSE(core::current_host().is_windows);
  }
  core::ScopedOs os(core::Os::Windows);
  core::AsrHost host = core::current_host();
  EXPECT_TRUE(host.is_windows);
  // A fatal assertion, because the next lines call in_build and an empty function object would
  // throw.
  ASSERT_TRUE(host.in_build);
  // The answers are compared with the build's own query functions instead of fixed values, so the
  // test holds whichever libraries were compiled in.
  EXPECT_EQ(host.in_build("whisper_cpp"), core::whisper_cpp_in_build());
  EXPECT_EQ(host.in_build("sherpa"), core::sherpa_onnx_in_build());
  EXPECT_EQ(host.in_build("faster_whisper"), core::ctranslate2_in_build());
  host.in_build = nullptr;  // the rule alone
  core::AsrCfg cfg;
  // With no in_build to ask, the CPU hint gives sherpa even in a build without sherpa-onnx.
  EXPECT_EQ(core::detail::_resolve_backend(cfg, true, host), "sherpa");
}

// An automatic choice never lands on a backend whose library this build lacks while
// whisper.cpp is there; an explicit choice is still honoured.
TEST(AsrResolve, AutoNeverPicksABackendThisBuildCannotRun) {
  // built lists the libraries the pretended build has; replaced is the backend the rule chose
  // before whisper_cpp stood in, or empty when nothing was replaced. Third row: "" with
  // cpu_only=false on Windows means faster_whisper, which is not built, so whisper_cpp is taken
  // although sherpa is built too.
  struct Case {
    std::string configured;
    std::optional<bool> cpu_only;
    std::string host;
    std::vector<std::string> built;
    std::string expected, replaced;
  } cases[] = {
      {"auto", true, "win", {"whisper_cpp"}, "whisper_cpp", "sherpa"},
      {"auto", std::nullopt, "linux", {"whisper_cpp"}, "whisper_cpp", "faster_whisper"},
      {"", false, "win", {"whisper_cpp", "sherpa"}, "whisper_cpp", "faster_whisper"},
      {"vosk", true, "linux", {"whisper_cpp"}, "whisper_cpp", "sherpa"},
      {"auto", std::nullopt, "mac-x86_64", {"whisper_cpp"}, "whisper_cpp", "sherpa"},
      {"auto", true, "win", {"whisper_cpp", "sherpa"}, "sherpa", ""},
      {"auto", true, "win", {}, "sherpa", ""},  // nothing runnable: the rule stands
      {"sherpa", std::nullopt, "win", {"whisper_cpp"}, "sherpa", ""},
      {"faster_whisper", true, "linux", {"whisper_cpp"}, "faster_whisper", ""},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.backend = c.configured;
    core::AsrHost host = host_named(c.host);
    // The init-capture gives the predicate its own copy of the list, so it does not depend on the
    // table row staying alive.
    host.in_build = [built = c.built](std::string_view name) {
      return std::find(built.begin(), built.end(), name) != built.end();
    };
    // Starts as a non-empty marker: the rows that expect "" then prove that the function clears
    // the output, not merely that it left it alone.
    std::string replaced = "x";
    EXPECT_EQ(core::detail::_resolve_backend(cfg, c.cpu_only, host, &replaced), c.expected) << c.configured << " " << c.host;
    EXPECT_EQ(replaced, c.replaced) << c.configured << " " << c.host;
  }
}

TEST(AsrResolve, TheStandInIsLoggedOnceNamingBoth) {
  // The capture has to exist before the recogniser, because the constructor already resolves a
  // backend and logs the first of the two expected lines.
  core::log::ScopedCapture capture("orvel.asr");
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::AsrHost host = windows_host();
  host.in_build = [](std::string_view name) { return name == "whisper_cpp"; };
  core::ASR asr(cfg, fakes.factory(), host);
  EXPECT_EQ(asr.backend(), "whisper_cpp");
  // The constructor replaced faster_whisper; the CPU hint moves the rule to sherpa, a new
  // replacement and so a second line. The repeated call replaces sherpa again and must add
  // nothing.
  EXPECT_EQ(asr.resolve_backend(true), "whisper_cpp");
  EXPECT_EQ(asr.resolve_backend(true), "whisper_cpp");
  EXPECT_EQ(capture->messages_at(core::log::INFO),
            (std::vector<std::string>{"asr: библиотеки бэкенда faster_whisper нет в этой сборке — выбран whisper_cpp",
                                      "asr: библиотеки бэкенда sherpa нет в этой сборке — выбран whisper_cpp"}));
  cfg.backend = "sherpa";
  core::ASR named(cfg, fakes.factory(), host);  // the recogniser keeps its own copy of the section
  EXPECT_EQ(named.resolve_backend(true), "sherpa");
  EXPECT_EQ(capture->messages_at(core::log::INFO).size(), 2u);
}

TEST(AsrResolve, ConstructionResolvesWithoutHintAndResolveBackendChangesIt) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::ASR asr(cfg, fakes.factory(), windows_host());
  EXPECT_EQ(asr.backend(), "faster_whisper");
  EXPECT_FALSE(asr.is_loaded());
  EXPECT_TRUE(asr.model_path.empty());
  EXPECT_EQ(asr.resolve_backend(true), "sherpa");
  EXPECT_EQ(asr.backend(), "sherpa");
  EXPECT_TRUE(fakes.names.empty());  // construction and resolution load nothing
}

TEST(Asr, TranscribeBeforeLoadRaisesNotLoaded) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::ASR asr(cfg, fakes.factory(), windows_host());
  const std::vector<float> audio(160, 0.0f);
  try {
    asr.transcribe(audio);
    FAIL() << "no error";
  } catch (const core::ASRError& e) {
    EXPECT_STREQ(e.what(), "Модель не загружена — вызови load() на старте");
    // The front raises this error itself, with no library failure behind it, so there is no cause
    // to carry.
    EXPECT_EQ(e.cause(), nullptr);
  }
  // Unlike transcribe(), warm() reports a missing model through its result and does not throw.
  EXPECT_FALSE(asr.warm());
}

TEST(Asr, LoadIsIdempotentEvenAfterTheBackendChanged) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::ASR asr(cfg, fakes.factory(), windows_host());
  asr.model_path = "/models/large-v3-turbo";
  asr.load();
  ASSERT_TRUE(asr.is_loaded());
  // Changes the chosen name while the faster_whisper model stays in memory. The next load() sees a
  // loaded model and returns, so after this backend() says "sherpa" although the model held is
  // still the other one.
  asr.resolve_backend(true);
  asr.load();
  EXPECT_EQ(fakes.names, std::vector<std::string>{"faster_whisper"});
  EXPECT_EQ(fakes.model_paths, std::vector<std::string>{"/models/large-v3-turbo"});
  EXPECT_EQ(fakes.last->loads, 1);
  EXPECT_EQ(asr.backend(), "sherpa");
}

TEST(Asr, FailedLoadLeavesItUnloadedAndALaterLoadStartsAgain) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  // The script sets up the backend the factory makes; clearing it further down lets the second
  // load succeed.
  fakes.script = [](testsupport::FakeAsrBackend& b) { b.load_error = "CUDA driver version is insufficient"; };
  core::ASR asr(cfg, fakes.factory(), windows_host());
  EXPECT_THROW(asr.load(), core::ASRError);
  EXPECT_FALSE(asr.is_loaded());
  fakes.script = nullptr;
  asr.resolve_backend(true);
  // The failed backend must not be kept: this load asks the factory again and gets the newly
  // resolved sherpa, which the two recorded names show.
  asr.load();
  EXPECT_TRUE(asr.is_loaded());
  EXPECT_EQ(fakes.names, (std::vector<std::string>{"faster_whisper", "sherpa"}));
}

TEST(Asr, WarmAndUnload) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::ASR asr(cfg, fakes.factory(), windows_host());
  asr.load();
  EXPECT_TRUE(asr.warm());
  // warm() passes on the backend's own result, and a false one does not unload the model.
  fakes.last->warm_result = false;
  EXPECT_FALSE(asr.warm());
  EXPECT_EQ(fakes.last->warms, 2);
  auto held = asr.model();
  asr.model_path = "/m";
  // Unloading drops only the model. The resolved backend and model_path stay as they were set.
  asr.unload();
  EXPECT_FALSE(asr.is_loaded());
  EXPECT_EQ(asr.backend(), "faster_whisper");
  EXPECT_EQ(asr.model_path, "/m");
  EXPECT_NE(held, nullptr);  // a holder (the studio) keeps its model alive
}

// A prompt given by the caller wins even when empty; without one the configured prompt is used,
// and an empty configured prompt reaches the backend as no prompt at all, not as "".
TEST(Asr, PromptChoice) {
  struct Case {
    std::optional<std::string> given;
    std::string configured;
    std::optional<std::string> expected;
  } cases[] = {
      {std::string(""), "SEO, GEO", std::string("")},  // an explicit empty prompt goes on
      {std::string("свой"), "SEO, GEO", std::string("свой")},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "SEO, GEO", std::string("SEO, GEO")},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.initial_prompt = c.configured;
    FakeAsrFactory fakes(cfg);
    core::ASR asr(cfg, fakes.factory(), windows_host());
    asr.load();
    const std::vector<float> audio(16000, 0.0f);
    asr.transcribe(audio, c.given);
    // Fatal, so that the indexing below cannot run on an empty list.
    ASSERT_EQ(fakes.last->prompts.size(), 1u);
    EXPECT_EQ(fakes.last->prompts[0], c.expected) << c.configured;
    EXPECT_EQ(fakes.last->last_samples, 16000u);
  }
}

TEST(Asr, RecognitionFailureKeepsTheModel) {
  core::AsrCfg cfg;
  FakeAsrFactory fakes(cfg);
  core::ASR asr(cfg, fakes.factory(), windows_host());
  asr.load();
  fakes.last->transcribe_error = "Ошибка распознавания: cublas64_12.dll not found";
  const std::vector<float> audio(10, 0.0f);
  EXPECT_THROW(asr.transcribe(audio), core::ASRError);
  EXPECT_TRUE(asr.is_loaded());
  // The same fake is put right without another load(), so the text below can only come from the
  // model that failed a moment ago.
  fakes.last->transcribe_error.reset();
  fakes.last->parts = {" Снова", " работает."};
  EXPECT_EQ(asr.transcribe(audio).text, "Снова работает.");
}

TEST(AsrFinalize, DropsAnInventedSegmentAndLogsItsLengthOnly) {
  core::log::ScopedCapture capture("orvel.asr");
  core::AsrCfg cfg;
  auto r = core::detail::_finalize({" Привет", " Продолжение следует."}, cfg, 42.0, "ru", 3.5);
  EXPECT_EQ(r.text, "Привет");
  EXPECT_EQ(r.latency_ms, 42.0);
  EXPECT_EQ(r.language, "ru");
  EXPECT_EQ(r.duration_s, 3.5);
  const auto infos = capture->messages_at(core::log::INFO);
  ASSERT_EQ(infos.size(), 1u);
  // The length counts characters of the trimmed segment, not bytes: 11 letters, a space, 7 letters
  // and a full stop make 20, while the same text takes 38 bytes in UTF-8.
  EXPECT_EQ(infos[0], "asr: отброшен сегмент-галлюцинация (20 симв.)");
  // Recognised speech must not reach the log at any level, hence the look through all captured
  // messages and not just the INFO ones.
  for (const auto& line : capture->messages()) EXPECT_EQ(line.find("Продолжение"), std::string::npos);
}

// Parts are joined with no separator and only the ends are trimmed: "  a", "b " and " Спасибо за
// просмотр! " give "ab  Спасибо за просмотр!" with both inner spaces kept. With suppression on, a
// phrase repeated three times in a row shrinks to one.
TEST(AsrFinalize, Cases) {
  struct Case {
    std::vector<std::string> parts;
    bool suppress;
    // When false, no segment is dropped as a whole, but invented phrases are still cut from the
    // joined text, as the fourth row shows.
    bool drop_segments;
    // Added to the built-in phrases. Letter case and closing punctuation do not matter: "купите
    // наш курс" catches " Купите наш курс!".
    std::vector<std::string> extra;
    std::string expected;
  } cases[] = {
      {{}, true, true, {}, ""},
      {{" Продолжение следует."}, false, true, {}, "Продолжение следует."},
      {{"  a", "b ", " Спасибо за просмотр! "}, false, true, {}, "ab  Спасибо за просмотр!"},
      {{"Продолжение следует"}, true, false, {}, ""},
      {{" Итак, начнём. Продолжение следует."}, true, false, {}, "Итак, начнём."},
      {{" и так далее и так далее и так далее"}, true, false, {}, "и так далее"},
      // A short segment holding a credit goes whole; a glued credit is cut from the text.
      {{" Сегодня", " обсудим план спасибо за просмотр"}, true, true, {}, "Сегодня"},
      {{" Сегодня обсудим план спасибо за просмотр"}, true, false, {}, "Сегодня обсудим план"},
      {{" Раз.", " Купите наш курс!"}, true, true, {"купите наш курс"}, "Раз."},
      {{" Первое.", " Второе."}, true, true, {}, "Первое. Второе."},
      {{" Продолжение следует."}, true, true, {}, ""},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.suppress_hallucinations = c.suppress;
    cfg.hallucination_phrases = c.extra;
    // The failure message checks for an empty list first, since parts[0] would be undefined
    // behaviour for the first row.
    EXPECT_EQ(core::detail::_finalize(c.parts, cfg, 1.0, "", 0.0, c.drop_segments).text, c.expected)
        << (c.parts.empty() ? "" : c.parts[0]);
  }
}

// Model output is made valid UTF-8 before anything else sees it: a character split between
// two segments is joined back, anything else undecodable becomes U+FFFD.
TEST(AsrFinalize, OutputIsValidUtf8) {
  const std::string ja = "\xD1\x8F";       // "я"
  const std::string yo = "\xD1\x91";       // "ё"
  const std::string ring = "\xE2\x84\x96";  // "№"
  // The letters are given as bytes so that a row can split them: D1 ends one part, 8F starts the
  // next, and joined they are "я". EF BF BD is U+FFFD; FF FE gives two of them, one per byte.
  // "\x80" "a" is written as two literals because a hex escape would take the "a" as another
  // digit.
  struct Case {
    std::vector<std::string> parts;
    bool suppress;
    std::string expected;
  } cases[] = {
      {{" Мо\xD1", "\x8F речь."}, true, "Мо" + ja + " речь."},
      {{" \xE2\x84", "\x96 5"}, true, ring + " 5"},
      {{" \xE2", "", "\x84", "\x96 5"}, true, ring + " 5"},  // across empty segments
      {{" ок\xD1"}, true, "ок\xEF\xBF\xBD"},                 // nothing follows
      {{" \xD1", " \x91"}, true, "\xEF\xBF\xBD \xEF\xBF\xBD"},  // a space between: two faults
      {{" \xFF\xFEабв"}, false, "\xEF\xBF\xBD\xEF\xBF\xBDабв"},
      {{" \xD1\x91\x91"}, true, yo + "\xEF\xBF\xBD"},
      {{" \x80" "a"}, true, "\xEF\xBF\xBD" "a"},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.suppress_hallucinations = c.suppress;
    const std::string text = core::detail::_finalize(c.parts, cfg, 1.0).text;
    EXPECT_EQ(text, c.expected) << c.parts[0];
    EXPECT_TRUE(core::text::is_valid_utf8(text));
  }
}

TEST(AsrFinalize, EmptyLanguageAndZeroDuration) {
  core::AsrCfg cfg;
  auto r = core::detail::_finalize({" текст"}, cfg, 5.0);
  EXPECT_EQ(r.language, "");
  EXPECT_EQ(r.duration_s, 0.0);
  EXPECT_EQ(r.text, "текст");
}

TEST(Asr, WarmTone) {
  const std::vector<float> tone = core::warm_tone();
  ASSERT_EQ(tone.size(), 16000u);
  EXPECT_EQ(tone.front(), 0.0f);
  // Both ends of [0, 1] s are included: the last sample sits at t = 1 s exactly.
  EXPECT_NEAR(tone.back(), 0.01 * std::sin(2 * M_PI * 220.0), 1e-9);
  // 16000 samples with both ends included leave 15999 steps. Dividing by 16000 would move this
  // sample by about 5e-8, well over the tolerance of 1e-9.
  EXPECT_NEAR(tone[1], 0.01 * std::sin(2 * M_PI * 220.0 / 15999.0), 1e-9);
  float peak = 0.0f;
  for (float v : tone) peak = std::max(peak, std::abs(v));
  // The tolerance is wider because no sample has to hit a crest. Steps are about 0.086 radians, so
  // some sample lies within 0.043 of one, where the sine is at least 0.999 and the peak is short
  // by less than 1e-5.
  EXPECT_NEAR(peak, 0.01f, 1e-5);
}

// This build carries none of the recognition libraries: each backend's load names its own.
TEST(Asr, LoadWithoutTheLibraryNamesIt) {
  struct Case {
    std::string backend, library;
    bool present;
  } cases[] = {
#ifdef QUILLORY_HAVE_CTRANSLATE2
      {"faster_whisper", "CTranslate2", true},
#else
      {"faster_whisper", "CTranslate2", false},
#endif
      {"sherpa", "sherpa-onnx", core::sherpa_onnx_in_build()},  // its library beside the program or not
#ifdef QUILLORY_HAVE_WHISPER_CPP
      {"whisper_cpp", "whisper.cpp", true},
#else
      {"whisper_cpp", "whisper.cpp", false},
#endif
  };
  for (const auto& c : cases) {
    // A backend whose library is present is left out: its load() would not stop at the
    // missing-library error this test is about.
    if (c.present) continue;
    core::AsrCfg cfg;
    cfg.backend = c.backend;
    cfg.device = "cpu";
    // No factory is passed, so this goes through the real backends and not the fakes used above.
    core::ASR asr(cfg);
    try {
      asr.load();
      // Not fatal, so one backend that loads unexpectedly does not hide the results of the others.
      ADD_FAILURE() << c.backend << " loaded";
    } catch (const core::ASRError& e) {
      EXPECT_NE(std::string(e.what()).find(c.library), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("AsrLibraryMissing"), std::string::npos) << e.what();
      EXPECT_NE(e.cause(), nullptr);
    }
    EXPECT_FALSE(asr.is_loaded());
  }
}

}  // namespace
