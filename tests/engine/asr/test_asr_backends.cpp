// The three backends over fake libraries: model-file discovery, provider and option choice,
// error texts, and what reaches _finalize.
#include "core/asr/asr_sherpa.hpp"
#include "core/asr/asr_whisper.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Expected paths are built with the same filesystem join and string form throughout, which keeps
// the comparisons independent of the platform's separator.
std::string join(const fs::path& dir, const std::string& name) { return (dir / name).string(); }

// ---- sherpa ----------------------------------------------------------------------------

struct FakeSherpaRecognizer : core::SherpaRecognizer {
  std::string text;
  std::optional<std::string> error;
  // Sample counts and rates are stored before decode() can throw, so a failed call leaves its
  // entry too.
  std::vector<std::size_t> sizes;
  std::vector<int> rates;
  std::string decode(core::AudioView samples, int rate) override {
    sizes.push_back(samples.size());
    rates.push_back(rate);
    if (error) throw std::runtime_error(*error);
    return text;
  }
};

// configs records each attempt, failed ones included, which is how the tests see the order of
// providers tried. Every successful create() hands out the same recogniser, so a test can change
// its text or error through the runtime after the backend has loaded.
struct FakeSherpaRuntime : core::SherpaRuntime {
  std::vector<core::SherpaModelConfig> configs;
  std::map<std::string, std::string> fail_provider;  // provider -> error text
  std::shared_ptr<FakeSherpaRecognizer> recognizer = std::make_shared<FakeSherpaRecognizer>();
  std::shared_ptr<core::SherpaRecognizer> create(const core::SherpaModelConfig& c) override {
    configs.push_back(c);
    if (auto it = fail_provider.find(c.provider); it != fail_provider.end()) throw std::runtime_error(it->second);
    return recognizer;
  }
};

// On this host the "auto" provider comes out as cpu; tests that need another platform pass their
// own host.
core::AsrHost plain_host() {
  core::AsrHost h;
  h.is_windows = true;
  h.machine = [] { return std::string(); };
  return h;
}

void make_files(const core::TempDir& dir, const std::vector<std::string>& names) {
  // The content is a placeholder: files are found by name, and the fakes never open them.
  for (const auto& n : names) dir.write(n, "x");
}

// int8 files are preferred and letter case is ignored. The ending must match, so "tokens.txt.bak"
// and "decoder.onnx.txt" are passed over. "encoder-decoder.onnx" serves as the encoder only, which
// leaves the decoder empty although the name contains the word.
TEST(SherpaFiles, DiscoveryTable) {
  struct Case {
    std::vector<std::string> entries;
    std::map<std::string, std::string> expected;  // role -> entry name, "" for none
  } cases[] = {
      {{"encoder.int8.onnx", "encoder.onnx", "decoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx",
        "joiner.onnx", "tokens.txt"},
       {{"encoder", "encoder.int8.onnx"}, {"decoder", "decoder.int8.onnx"}, {"joiner", "joiner.int8.onnx"},
        {"tokens", "tokens.txt"}}},
      {{"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"},
       {{"encoder", "encoder.onnx"}, {"decoder", "decoder.onnx"}, {"joiner", "joiner.onnx"}, {"tokens", "tokens.txt"}}},
      // The hyphen sorts before the full stop.
      {{"encoder.int8.onnx", "encoder-epoch-99.int8.onnx"},
       {{"encoder", "encoder-epoch-99.int8.onnx"}, {"decoder", ""}, {"joiner", ""}, {"tokens", ""}}},
      {{"Tokens.TXT", "tokens.txt.bak", "encoder-decoder.onnx", "joiner.ONNX", "decoder.onnx.txt"},
       {{"encoder", "encoder-decoder.onnx"}, {"decoder", ""}, {"joiner", "joiner.ONNX"}, {"tokens", "Tokens.TXT"}}},
      {{"readme.md", "model.onnx"}, {{"encoder", ""}, {"decoder", ""}, {"joiner", ""}, {"tokens", ""}}},
  };
  for (const auto& c : cases) {
    core::TempDir dir;
    make_files(dir, c.entries);
    const auto files = core::detail::SherpaBackendPeer::_find_sherpa_files(dir.path().string());
    // All four roles are present even when nothing was found; a missing one holds "". That is why
    // at() below does not throw for it.
    ASSERT_EQ(files.size(), 4u);
    for (const auto& [role, name] : c.expected)
      EXPECT_EQ(files.at(role), name.empty() ? "" : join(dir.path(), name)) << role << " of " << c.entries[0];
  }
}

// Only direct entries count: the encoder in "sub" is not found, while a folder that happens to be
// called "decoder.onnx" is returned like a file.
TEST(SherpaFiles, SubfoldersAreNotEntered) {
  core::TempDir dir;
  dir.write("sub/encoder.onnx", "x");
  fs::create_directory(dir / "decoder.onnx");  // an entry is a candidate whatever its kind
  const auto files = core::detail::SherpaBackendPeer::_find_sherpa_files(dir.path().string());
  EXPECT_EQ(files.at("encoder"), "");
  EXPECT_EQ(files.at("decoder"), join(dir.path(), "decoder.onnx"));
}

TEST(SherpaFiles, FolderPathWithInt8MakesThePlainFirstWin) {
  core::TempDir dir;
  // INT8 in the folder's own name must not upset the search: encoder.int8.onnx is returned over
  // encoder.onnx, and the only decoder, a plain one, is found as well.
  const fs::path base = dir / "Model-INT8";
  fs::create_directories(base);
  for (const char* n : {"encoder.onnx", "encoder.int8.onnx", "decoder.onnx"}) core::write_file(base / n, "x");
  const auto files = core::detail::SherpaBackendPeer::_find_sherpa_files(base.string());
  EXPECT_EQ(files.at("encoder"), join(base, "encoder.int8.onnx"));  // "encoder.i" < "encoder.o"
  EXPECT_EQ(files.at("decoder"), join(base, "decoder.onnx"));
}

TEST(SherpaFiles, UnlistableFolderErrorIsNotConverted) {
  // Called directly, the helper lets the standard filesystem_error through. load() on a missing
  // folder ends in an ASRError instead, as FolderErrors shows.
  EXPECT_THROW(core::detail::SherpaBackendPeer::_find_sherpa_files("/nonexistent/quillory-folder"),
               std::filesystem::filesystem_error);
}

struct SherpaFixture : ::testing::Test {
  // The backends built here read this object at call time and not a copy: a test changes
  // cfg.language after loading and the next result follows. It therefore has to outlive them.
  core::AsrCfg cfg;
  core::TempDir dir;
  // Built from dir, so it must stay declared after it. "parakeet" in the name also makes the
  // backend choose nemo_transducer when no model type is configured.
  fs::path folder = dir / "parakeet-tdt-0.6b-v3.sherpa";
  std::shared_ptr<FakeSherpaRuntime> runtime = std::make_shared<FakeSherpaRuntime>();

  void SetUp() override {
    fs::create_directories(folder);
    for (const char* n : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"})
      core::write_file(folder / n, "x");
  }
  core::SherpaBackend backend(std::string model_path, core::AsrHost host = plain_host()) {
    // The factory captures the fixture and reads runtime when it is called, so the backend must
    // not outlive the fixture.
    return core::SherpaBackend(cfg, std::move(model_path), std::move(host), [this] { return runtime; });
  }
};

TEST_F(SherpaFixture, LoadBuildsOneRecognizerWithTheFoundFiles) {
  core::log::ScopedCapture capture("orvel.asr");
  auto b = backend(folder.string());
  b.load();
  ASSERT_EQ(runtime->configs.size(), 1u);
  const auto& c = runtime->configs[0];
  EXPECT_EQ(c.encoder, join(folder, "encoder.int8.onnx"));
  EXPECT_EQ(c.tokens, join(folder, "tokens.txt"));
  // The thread count sent when the configuration sets none; ThreadsAndModelType shows 0 becoming 2
  // and 6 going through unchanged.
  EXPECT_EQ(c.num_threads, 2);
  EXPECT_EQ(c.provider, "cpu");
  EXPECT_EQ(c.decoding_method, "greedy_search");
  EXPECT_EQ(c.model_type, "nemo_transducer");
  ASSERT_EQ(capture->messages_at(core::log::INFO).size(), 1u);
  const std::string line = capture->messages_at(core::log::INFO)[0];
  // rfind with position 0 is a prefix test. The load time that follows differs from run to run, so
  // just the beginning and the last letter are checked.
  EXPECT_EQ(line.rfind("asr: sherpa(cpu, model_type=nemo_transducer) модель " + folder.string() + " загружена за ", 0), 0u)
      << line;
  // back() sees a single byte, so the closing unit has to be the Latin letter; its Cyrillic twin
  // takes two bytes in UTF-8 and would fail here.
  EXPECT_EQ(line.back(), 'c');
}

// An empty model type is derived from the folder name: "parakeet" or "nemo" in any letter case
// gives nemo_transducer, other names leave it empty. A configured type wins, so "transducer" is
// passed on even for a parakeet folder.
TEST_F(SherpaFixture, ThreadsAndModelType) {
  struct Case {
    int n_threads;
    std::string model_type;
    std::string folder_name;
    int threads;
    std::string passed_type;
  } cases[] = {
      {0, "", "parakeet-tdt-0.6b-v3.sherpa", 2, "nemo_transducer"},
      {6, "", "NeMo-model", 6, "nemo_transducer"},
      {0, "", "zipformer", 2, ""},
      {0, "transducer", "parakeet", 2, "transducer"},
  };
  for (const auto& c : cases) {
    const fs::path f = dir / c.folder_name;
    fs::create_directories(f);
    for (const char* n : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) core::write_file(f / n, "x");
    cfg.n_threads = c.n_threads;
    cfg.sherpa_model_type = c.model_type;
    // The runtime is shared by all rows, so it is emptied here; otherwise at(0) would still show
    // the first row's configuration.
    runtime->configs.clear();
    core::log::ScopedCapture capture("orvel.asr");
    auto b = backend(f.string());
    b.load();
    EXPECT_EQ(runtime->configs.at(0).num_threads, c.threads) << c.folder_name;
    EXPECT_EQ(runtime->configs.at(0).model_type, c.passed_type) << c.folder_name;
    if (c.passed_type.empty()) {
      // The library receives an empty type, but the log names it "transducer", so log text and
      // passed value differ in this case.
      EXPECT_TRUE(capture->contains("model_type=transducer)"));
    }
  }
}

// The provider name is lowered, so "CUDA" becomes "cuda". "auto" means coreml on an arm64 Mac and
// cpu on the other hosts here; an empty or unknown name also ends at cpu. When another provider
// fails, cpu is tried once after it; when cpu itself fails, there is nothing left to try and
// load() throws.
TEST_F(SherpaFixture, ProviderChoiceAndCpuRetry) {
  struct Case {
    std::string configured;
    core::AsrHost host;
    std::vector<std::string> failing;
    std::vector<std::string> tried;
    bool loads;
  } cases[] = {
      {"auto", plain_host(), {}, {"cpu"}, true},
      {"", plain_host(), {}, {"cpu"}, true},
      {"CUDA", plain_host(), {}, {"cuda"}, true},
      {"cuda", plain_host(), {"cuda"}, {"cuda", "cpu"}, true},
      {"cpu", plain_host(), {"cpu"}, {"cpu"}, false},
      {"auto", core::AsrHost{false, true, [] { return std::string("arm64"); }, nullptr}, {"coreml"}, {"coreml", "cpu"}, true},
      {"auto", core::AsrHost{false, true, [] { return std::string("x86_64"); }, nullptr}, {}, {"cpu"}, true},
      {"weird", plain_host(), {}, {"cpu"}, true},
  };
  for (const auto& c : cases) {
    cfg.sherpa_provider = c.configured;
    runtime->configs.clear();
    runtime->fail_provider.clear();
    for (const auto& p : c.failing) runtime->fail_provider[p] = "provider " + p + " broken";
    core::log::ScopedCapture capture("orvel.asr");
    auto b = backend(folder.string(), c.host);
    std::vector<std::string> tried;
    try {
      b.load();
      EXPECT_TRUE(c.loads) << c.configured;
      // provider() reports the one that came up, not the one configured: with cuda failing it
      // answers "cpu".
      EXPECT_EQ(b.provider(), c.tried.back());
    } catch (const core::ASRError& e) {
      EXPECT_FALSE(c.loads) << c.configured;
      EXPECT_STREQ(e.what(), "sherpa: не удалось создать распознаватель: provider cpu broken");
      EXPECT_NE(e.cause(), nullptr);
    }
    // Gathered after the try block so that the row whose load fails is checked as well.
    for (const auto& cfg_seen : runtime->configs) tried.push_back(cfg_seen.provider);
    EXPECT_EQ(tried, c.tried) << c.configured;
    // One warning for each provider that failed. The cpu row gets one too, in addition to the
    // error it throws.
    EXPECT_EQ(capture->messages_at(core::log::WARNING).size(), c.failing.size()) << c.configured;
    for (const auto& p : c.failing)
      EXPECT_TRUE(capture->contains("sherpa: provider=" + p + " не поднялся (provider " + p + " broken)"));
  }
}

TEST_F(SherpaFixture, FolderErrors) {
  {
    // With an empty model path the folder comes from cfg.model. The message quotes it in escaped
    // form, so the single backslash in the name appears doubled in the expected text.
    cfg.model = (dir / "no\\such").string();
    auto b = backend("");
    try {
      b.load();
      FAIL();
    } catch (const core::ASRError& e) {
      EXPECT_EQ(std::string(e.what()), "sherpa: каталог модели не найден: '" + (dir / "no\\\\such").string() +
                                           "' (нужны encoder/decoder/joiner *.onnx + tokens.txt)");
    }
  }
  // Missing roles are listed in the fixed order encoder, decoder, joiner, tokens, whatever order
  // the files were made in.
  struct Case {
    std::vector<std::string> present;
    std::string missing;
  } cases[] = {
      {{"encoder.onnx", "decoder.onnx"}, "joiner, tokens"},
      {{}, "encoder, decoder, joiner, tokens"},
      {{"tokens.txt", "joiner.onnx", "encoder.onnx"}, "decoder"},
  };
  for (const auto& c : cases) {
    core::TempDir other;
    make_files(other, c.present);
    auto b = backend(other.path().string());
    try {
      b.load();
      ADD_FAILURE() << c.missing;
    } catch (const core::ASRError& e) {
      EXPECT_EQ(std::string(e.what()), "sherpa: в " + other.path().string() + " не хватает файлов: " + c.missing);
    }
    // The file check comes before the library: no recogniser may be requested for an incomplete
    // folder.
    EXPECT_TRUE(runtime->configs.empty());
  }
}

TEST_F(SherpaFixture, TranscribeTakesOneUtteranceWithoutPrompt) {
  auto b = backend(folder.string());
  b.load();
  runtime->recognizer->text = " Продолжение следует";
  const std::vector<float> audio(8000, 0.1f);
  // The whole utterance that is an invented phrase empties the result.
  EXPECT_EQ(b.transcribe(audio, std::string("prompt")).text, "");
  // The recogniser returns one piece of text for the whole utterance. The invented phrase is cut
  // from its end and the real words stay; dropping the segment as a whole would lose "привет мир"
  // too.
  runtime->recognizer->text = "привет мир спасибо за просмотр";
  auto r = b.transcribe(audio, std::nullopt);
  EXPECT_EQ(r.text, "привет мир");
  EXPECT_EQ(r.language, "ru");
  // Stays at zero although 8000 samples at 16000 Hz last half a second: this backend does not fill
  // the duration in.
  EXPECT_EQ(r.duration_s, 0.0);
  EXPECT_EQ(runtime->recognizer->sizes.back(), 8000u);
  EXPECT_EQ(runtime->recognizer->rates.back(), 16000);
  // Changed on the fixture after the backend was built and loaded, and the next call already sees
  // it.
  cfg.language = "";
  EXPECT_EQ(b.transcribe(audio, std::nullopt).language, "");
}

TEST_F(SherpaFixture, FailuresOfRecognitionAndWarmUp) {
  auto b = backend(folder.string());
  // Before load() there is no recogniser, and warm() answers false without throwing.
  EXPECT_FALSE(b.warm());
  b.load();
  EXPECT_TRUE(b.warm());
  EXPECT_EQ(runtime->recognizer->sizes.back(), 16000u);  // one second of silence
  runtime->recognizer->error = "bad stream";
  core::log::ScopedCapture capture("orvel.asr");
  // The same library error is treated in two ways: warm() swallows it, logs it at DEBUG and
  // returns false, while transcribe() below wraps it in an ASRError that keeps the cause.
  EXPECT_FALSE(b.warm());
  EXPECT_EQ(capture->messages_at(core::log::DEBUG), std::vector<std::string>{"asr: прогрев sherpa пропущен: bad stream"});
  const std::vector<float> audio(10, 0.0f);
  try {
    b.transcribe(audio, std::nullopt);
    FAIL();
  } catch (const core::ASRError& e) {
    EXPECT_STREQ(e.what(), "Ошибка распознавания (sherpa): bad stream");
    EXPECT_NE(e.cause(), nullptr);
  }
}

// ---- whisper.cpp -----------------------------------------------------------------------

TEST(GgmlChoice, Table) {
  // Names starting with "ggml-" in any letter case come before other .bin files, and within a
  // group the first in sorted order wins: "-q5_0.bin" precedes ".bin" because a hyphen (0x2D)
  // sorts before a full stop (0x2E). With no .bin file the folder itself is returned.
  struct Case {
    std::vector<std::string> entries;
    std::string expected;  // entry name; "" for the folder itself
  } cases[] = {
      {{"ggml-large-v3-turbo.bin", "ggml-large-v3-turbo-q5_0.bin"}, "ggml-large-v3-turbo-q5_0.bin"},
      {{"a.bin", "ggml-x.bin"}, "ggml-x.bin"},
      {{"GGML-Model.BIN"}, "GGML-Model.BIN"},
      {{"custom.bin"}, "custom.bin"},
      {{"z.bin", "b.bin", "readme.txt"}, "b.bin"},
      {{"readme.txt"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    core::TempDir dir;
    make_files(dir, c.entries);
    const std::string got = core::detail::_choose_ggml_model(dir.path().string());
    EXPECT_EQ(got, c.expected.empty() ? dir.path().string() : join(dir.path(), c.expected));
  }
  // Anything that is not a folder passes through unchanged, be it a model name or, as below, the
  // path of a file.
  EXPECT_EQ(core::detail::_choose_ggml_model("large-v3-turbo"), "large-v3-turbo");
  core::TempDir dir;
  const auto file = dir.write("ggml-a.bin", "x");
  EXPECT_EQ(core::detail::_choose_ggml_model(file.string()), file.string());
}

struct FakeCppModel : core::WhisperCppModel {
  std::vector<std::string> segments;
  std::optional<std::string> error;
  // Options are stored before the error is thrown, so failed calls take up an index as well.
  std::vector<core::WhisperCppOptions> seen;
  std::vector<std::string> transcribe(core::AudioView, const core::WhisperCppOptions& o) override {
    seen.push_back(o);
    if (error) throw std::runtime_error(*error);
    return segments;
  }
};

struct FakeCppRuntime : core::WhisperCppRuntime {
  std::shared_ptr<FakeCppModel> model = std::make_shared<FakeCppModel>();
  // loaded and params grow together: entry i of both belongs to the i-th load, including one that
  // throws.
  std::vector<std::string> loaded;
  std::vector<core::WhisperCppParams> params;
  std::optional<std::string> error;
  std::shared_ptr<core::WhisperCppModel> load(const std::string& m, const core::WhisperCppParams& p) override {
    loaded.push_back(m);
    params.push_back(p);
    if (error) throw std::runtime_error(*error);
    return model;
  }
};

TEST(WhisperCppBackend, LoadParametersAndModelArgument) {
  core::AsrCfg cfg;
  auto runtime = std::make_shared<FakeCppRuntime>();
  core::WhisperCppBackend b(cfg, "", [runtime] { return runtime; });
  b.load();
  // With no model path the configured name is handed to the library as it is.
  EXPECT_EQ(runtime->loaded, std::vector<std::string>{"large-v3-turbo"});
  EXPECT_FALSE(runtime->params[0].print_realtime);
  EXPECT_FALSE(runtime->params[0].print_progress);
  // Left unset rather than sent as a number when no thread count is configured; the sherpa backend
  // puts in 2 instead.
  EXPECT_FALSE(runtime->params[0].n_threads.has_value());
  cfg.n_threads = 4;
  core::TempDir dir;
  dir.write("ggml-large-v3-turbo.bin", "x");
  core::WhisperCppBackend b2(cfg, dir.path().string(), [runtime] { return runtime; });
  b2.load();
  // Both backends share one runtime, so the second one's load is entry 1. It was given the folder
  // but passes on the model file found inside it.
  EXPECT_EQ(runtime->loaded[1], join(dir.path(), "ggml-large-v3-turbo.bin"));
  EXPECT_EQ(runtime->params[1].n_threads, 4);
}

TEST(WhisperCppBackend, ModelErrorNamesTheArgumentQuoted) {
  core::AsrCfg cfg;
  auto runtime = std::make_shared<FakeCppRuntime>();
  runtime->error = "invalid model file";
  // The folder is empty, so the model choice falls back to the folder path, and that is the
  // argument the message quotes.
  core::TempDir dir;
  core::WhisperCppBackend b(cfg, dir.path().string(), [runtime] { return runtime; });
  try {
    b.load();
    FAIL();
  } catch (const core::ASRError& e) {
    EXPECT_EQ(std::string(e.what()), "Не удалось загрузить GGML-модель '" + dir.path().string() + "': invalid model file");
  }
}

TEST(WhisperCppBackend, TranscribeOptionsAndWarmUp) {
  core::AsrCfg cfg;
  auto runtime = std::make_shared<FakeCppRuntime>();
  core::WhisperCppBackend b(cfg, "", [runtime] { return runtime; });
  b.load();
  auto& model = *runtime->model;
  // The empty segment adds nothing to the text and the last one is dropped as invented, which
  // leaves "Привет мир.".
  model.segments = {" Привет", "", " мир.", " Продолжение следует."};
  const std::vector<float> audio(100, 0.0f);
  auto r = b.transcribe(audio, std::string("SEO"));
  EXPECT_EQ(r.text, "Привет мир.");
  EXPECT_EQ(r.language, "ru");
  EXPECT_EQ(r.duration_s, 0.0);
  // Entries of seen follow the calls: 0 has the prompt "SEO", 1 an empty prompt, 2 none, 3 an
  // empty language and 4 is the warm-up. A call added in between shifts the later indexes.
  EXPECT_EQ(model.seen[0].language, "ru");
  EXPECT_EQ(model.seen[0].initial_prompt, "SEO");
  b.transcribe(audio, std::string(""));
  b.transcribe(audio, std::nullopt);
  // An empty prompt and a missing one both arrive as unset here, while the CTranslate2 backend
  // passes the empty string on.
  EXPECT_FALSE(model.seen[1].initial_prompt.has_value());
  EXPECT_FALSE(model.seen[2].initial_prompt.has_value());
  cfg.language = "";
  EXPECT_EQ(b.transcribe(audio, std::nullopt).language, "");
  // An empty configured language is sent as no value, not as an empty string.
  EXPECT_FALSE(model.seen[3].language.has_value());
  EXPECT_TRUE(b.warm());
  // The warm-up asks for "auto" explicitly, although cfg.language is empty at this point and a
  // normal call would leave the language unset.
  EXPECT_EQ(model.seen[4].language, "auto");
  EXPECT_FALSE(model.seen[4].initial_prompt.has_value());
  model.error = "boom";
  EXPECT_FALSE(b.warm());
  try {
    b.transcribe(audio, std::nullopt);
    FAIL();
  } catch (const core::ASRError& e) {
    EXPECT_STREQ(e.what(), "Ошибка распознавания (whisper.cpp): boom");
  }
}

// ---- Whisper on CTranslate2 ---------------------------------------------------------------

struct FakeWhisperModel : core::WhisperModel {
  // Holds the segments, the language and the duration in seconds, in the order the tests fill it;
  // unlike the other two libraries' fakes, this one reports language and duration itself.
  core::WhisperTranscription out;
  std::optional<std::string> error;
  std::vector<core::WhisperOptions> seen;
  core::WhisperTranscription transcribe(core::AudioView, const core::WhisperOptions& o) override {
    seen.push_back(o);
    if (error) throw std::runtime_error(*error);
    return out;
  }
};

struct FakeWhisperRuntime : core::WhisperRuntime {
  std::shared_ptr<FakeWhisperModel> model = std::make_shared<FakeWhisperModel>();
  // created and options are filled side by side before a scripted error is thrown, so a failed
  // load can be inspected too.
  std::vector<std::string> created;
  std::vector<core::WhisperLoadOptions> options;
  std::optional<std::string> error;
  std::shared_ptr<core::WhisperModel> create(const std::string& m, const core::WhisperLoadOptions& o) override {
    created.push_back(m);
    options.push_back(o);
    if (error) throw std::runtime_error(*error);
    return model;
  }
};

// The CUDA folder step runs once per load on "cuda" and not at all on "cpu". An explicit model
// path replaces the configured name both in the call to the library and in the log line.
TEST(WhisperBackend, LoadOptionsAndCudaFolders) {
  struct Case {
    std::string device, download_root, model_path;
    int cuda_calls;
    std::string model_arg;
  } cases[] = {
      {"cpu", "", "", 0, "large-v3-turbo"},
      {"cuda", "", "", 1, "large-v3-turbo"},
      {"cuda", "/cache", "/models/turbo", 1, "/models/turbo"},
  };
  for (const auto& c : cases) {
    core::AsrCfg cfg;
    cfg.device = c.device;
    cfg.compute_type = c.device == "cpu" ? "int8" : "float16";
    cfg.download_root = c.download_root;
    auto runtime = std::make_shared<FakeWhisperRuntime>();
    int cuda_calls = 0;
    core::log::ScopedCapture capture("orvel.asr");
    // The last argument stands in for the step that prepares the CUDA folders. It counts through a
    // reference, so the counter is declared before the backend and outlives it.
    core::WhisperBackend b(cfg, c.model_path, [runtime] { return runtime; }, [&cuda_calls] { ++cuda_calls; });
    b.load();
    EXPECT_EQ(cuda_calls, c.cuda_calls) << c.device;
    EXPECT_EQ(runtime->created, std::vector<std::string>{c.model_arg});
    EXPECT_EQ(runtime->options[0].device, c.device);
    EXPECT_EQ(runtime->options[0].compute_type, cfg.compute_type);
    if (c.download_root.empty()) {
      // An empty download_root is passed as no value, so the library does not receive an empty
      // path.
      EXPECT_FALSE(runtime->options[0].download_root.has_value());
    } else {
      EXPECT_EQ(runtime->options[0].download_root, c.download_root);
    }
    EXPECT_TRUE(capture->contains("asr: модель " + c.model_arg + " загружена на " + c.device + "/" + cfg.compute_type + " за "));
  }
}

TEST(WhisperBackend, ModelErrorCarriesTheLibraryText) {
  core::AsrCfg cfg;
  auto runtime = std::make_shared<FakeWhisperRuntime>();
  runtime->error = "CUDA failed with error CUDA driver version is insufficient for CUDA runtime version";
  core::WhisperBackend b(cfg, "", [runtime] { return runtime; }, [] {});
  try {
    b.load();
    FAIL();
  } catch (const core::ASRError& e) {
    // The library's text is carried over word for word after the quoted model name, and the
    // original exception stays reachable as the cause.
    EXPECT_EQ(std::string(e.what()), "Не удалось загрузить модель 'large-v3-turbo': " + *runtime->error);
    EXPECT_NE(e.cause(), nullptr);
  }
  // A failed load leaves no model behind, so warming up answers false.
  EXPECT_FALSE(b.warm());
}

TEST(WhisperBackend, TranscribeOptionsResultAndWarmUp) {
  core::AsrCfg cfg;
  cfg.beam_size = 3;
  cfg.vad_filter = true;
  auto runtime = std::make_shared<FakeWhisperRuntime>();
  core::WhisperBackend b(cfg, "", [runtime] { return runtime; }, [] {});
  b.load();
  auto& model = *runtime->model;
  // The last segment is a subtitle credit and is dropped; the other two join to the expected text.
  // The duration of 4.25 comes from the library and is passed on unchanged.
  model.out = {{" Привет,", " как дела?", " Субтитры сделал DimaTorzok"}, "ru", 4.25};
  const std::vector<float> audio(100, 0.0f);
  auto r = b.transcribe(audio, std::string(""));
  EXPECT_EQ(r.text, "Привет, как дела?");
  EXPECT_EQ(r.language, "ru");
  EXPECT_EQ(r.duration_s, 4.25);
  EXPECT_GE(r.latency_ms, 0.0);
  const auto& o = model.seen[0];
  EXPECT_EQ(o.language, "ru");
  EXPECT_TRUE(o.vad_filter);
  EXPECT_EQ(o.beam_size, 3);
  EXPECT_EQ(o.initial_prompt, std::string(""));  // an explicit empty prompt, not none
  EXPECT_EQ(o.condition_on_previous_text, false);

  model.out = {{}, "ru", 2.0};  // speech-free audio removed by the voice filter
  r = b.transcribe(audio, std::nullopt);
  // No segments is a valid outcome: the text is empty, no error is raised, and the duration is
  // still reported.
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.duration_s, 2.0);
  EXPECT_FALSE(model.seen[1].initial_prompt.has_value());

  core::log::ScopedCapture capture("orvel.asr");
  EXPECT_TRUE(b.warm());
  // The warm-up sets its own options and ignores the configured ones: the voice filter is off
  // although cfg turns it on, and the beam is 1 instead of 3.
  EXPECT_FALSE(model.seen[2].vad_filter);
  EXPECT_EQ(model.seen[2].beam_size, 1);
  EXPECT_TRUE(capture->contains("asr: прогрев GPU-ядер за "));
  model.error = "cublas64_12.dll is not found";
  EXPECT_FALSE(b.warm());
  // The successful warm-up above logged nothing at DEBUG, so the failed one accounts for the only
  // entry.
  EXPECT_EQ(capture->messages_at(core::log::DEBUG),
            std::vector<std::string>{"asr: прогрев пропущен: cublas64_12.dll is not found"});
  try {
    b.transcribe(audio, std::nullopt);
    FAIL();
  } catch (const core::ASRError& e) {
    EXPECT_STREQ(e.what(), "Ошибка распознавания: cublas64_12.dll is not found");
  }
}

}  // namespace

namespace {

// Every backend, fed the same recognised speech by its fake library, gives the same text:
// the filters sit at the one join point whatever produced the segments.
TEST(AsrBackends, AllBackendsAgreeOnTheSameSpeech) {
  // Shared by the three backends and declared first, so it is destroyed after them.
  core::AsrCfg cfg;
  core::TempDir dir;
  for (const char* n : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"}) dir.write(n, "x");
  const std::vector<std::string> segments = {" Итак,", " начнём.", " Продолжение следует."};

  auto whisper_rt = std::make_shared<FakeWhisperRuntime>();
  whisper_rt->model->out = {segments, "ru", 3.0};
  auto cpp_rt = std::make_shared<FakeCppRuntime>();
  cpp_rt->model->segments = segments;
  auto sherpa_rt = std::make_shared<FakeSherpaRuntime>();
  // The same words as the segments, but in one piece. Here the invented phrase has to be cut out
  // of the text, while the other two backends can drop it as a segment of its own; both ways must
  // end in the same result.
  sherpa_rt->recognizer->text = "Итак, начнём. Продолжение следует.";

  std::vector<std::shared_ptr<core::AsrBackend>> backends = {
      std::make_shared<core::WhisperBackend>(cfg, "", [whisper_rt] { return whisper_rt; }, [] {}),
      std::make_shared<core::WhisperCppBackend>(cfg, "", [cpp_rt] { return cpp_rt; }),
      std::make_shared<core::SherpaBackend>(cfg, dir.path().string(), plain_host(), [sherpa_rt] { return sherpa_rt; }),
  };
  const std::vector<float> audio(16000, 0.0f);
  for (auto& b : backends) {
    // Loading comes first, since warm() without a model returns false. The warm-up runs before the
    // transcription, so the comparison also shows that it leaves nothing behind in the text.
    b->load();
    EXPECT_TRUE(b->warm());
    EXPECT_EQ(b->transcribe(audio, std::nullopt).text, "Итак, начнём.");
  }
}

}  // namespace
