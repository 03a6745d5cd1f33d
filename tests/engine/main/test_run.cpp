// The application's run on the main thread over doubles: the start-up steps in their order
// and their log lines, the hardware check and the backend choice, the optional warm-up of
// the language model, the ready line, the first-dictation hint, the wait for shutdown and
// the stop order.
#include "main/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "core/asr/asr.hpp"
#include "support/http_server.hpp"
#include "support/latch.hpp"
#include "support/orvel_doubles.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::FakeCleanup;
using testsupport::FakeOverlay;
using testsupport::Journal;
using testsupport::MemoryHistory;
using testsupport::Rig;

// An overlay double that writes its start and stop to the journal shared with the other doubles,
// so a test can compare the order of events across parts. The journal belongs to the rig, so these
// methods must not be called after the rig is gone.
class RunOverlay : public FakeOverlay {
 public:
  explicit RunOverlay(Journal& j) : FakeOverlay(j), journal_(j) {}
  void start() override { journal_.add("overlay:start"); }
  void stop() override { journal_.add("overlay:stop"); }
  void done() override {
    // The base goes first, so its handling is complete before on_done lets another thread
    // continue.
    FakeOverlay::done();
    if (on_done) on_done();
  }
  // Optional: left empty, done() behaves as in the base class. It runs on the thread that calls
  // done().
  std::function<void()> on_done;

 private:
  Journal& journal_;
};

// Hotkeys that install nothing and only note their start and stop; with fail set, start() throws
// in place of a system hook that could not be installed.
class RunHotkeys : public core::Hotkeys {
 public:
  explicit RunHotkeys(Journal& j, bool fail)
      : core::Hotkeys(core::HotkeysSetup{.services = platform::Services{}}),
        journal_(j),
        fail_(fail) {}
  void start() override {
    // Noted before the throw, so a failed start leaves its entry as well. RunRig's default
    // interrupted hook looks for this same entry to end the wait.
    journal_.add("hotkeys:start");
    if (fail_) throw std::runtime_error("хук не установился");
  }
  void stop() override { journal_.add("hotkeys:stop"); }
  void toggle_caps_passthrough() override {}

 private:
  Journal& journal_;
  bool fail_;
};

// A cleanup chain that notes when it is asked whether it is active and when it is warmed, which
// lets a test see that a question was asked even if no warm-up followed.
class RunCleanup : public FakeCleanup {
 public:
  explicit RunCleanup(Journal& j) : journal_(j) {}
  bool is_active(std::optional<core::CleanupMode> mode = std::nullopt) const override {
    journal_.add("cleanup:is_active");
    // The answer still comes from the base, so it depends on the llm flag and the mode that RunRig
    // sets.
    return FakeCleanup::is_active(mode);
  }
  // Reports success without calling the base, so no model is needed.
  bool warm() override {
    journal_.add("cleanup:warm");
    return true;
  }

 private:
  Journal& journal_;
};

/// A history whose file the first-dictation hint reads.
class FileHistory : public MemoryHistory {
 public:
  // Only the path is set here and nothing is written to it: whether the file exists is up to the
  // test.
  explicit FileHistory(const std::string& path) { path_ = path; }
};

// Builds an application over doubles, runs it and keeps what the tests inspect afterwards. The
// callbacks capture this, so the object must stay at one address. llm_active and chain_mode are
// read once while the rig is built and must be set in tweak; asr_fails, backend, resolve_to and
// cuda_present are read at each call.
struct RunRig {
  explicit RunRig(core::Config cfg = core::Config::defaults(), std::function<void(RunRig&)> tweak = nullptr)
      : dir(fs::temp_directory_path() / ("quillory-run-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // The name holds the process id and the test's name, so separate processes do not collide, but
    // the cases of one test share it and each must start from an empty folder. Two RunRigs alive
    // at once in one test would delete each other's files.
    fs::remove_all(dir);
    fs::create_directories(dir);
    history_path = (dir / "history.jsonl").string();
    // Runs after the folder and history_path exist, so it can write a history file, and before the
    // rig is built, so its settings reach the doubles.
    if (tweak) tweak(*this);
    rig = std::make_unique<Rig>(std::move(cfg), [this](Rig& r) {
      overlay = std::make_shared<RunOverlay>(r.journal);
      cleanup = std::make_shared<RunCleanup>(r.journal);
      cleanup->llm = llm_active;
      // The chain's own mode, as a page may have switched it since start-up.
      cleanup->set_mode(core::parse_cleanup_mode(chain_mode));
      r.history_override = std::make_shared<FileHistory>(history_path);
      r.load_asr = [this, &j = r.journal] {
        // Noted before a possible failure, so the entry means that a load was attempted, not that
        // it succeeded.
        j.add("asr:load");
        if (asr_fails) throw core::ASRError("модель не найдена");
      };
      r.asr_backend = [this] { return backend; };
      r.resolve_asr_backend = [this](bool cpu_only) {
        resolved.push_back(cpu_only);
        // Applies for either value of the flag. An empty resolve_to models a backend that is kept.
        if (!resolve_to.empty()) backend = resolve_to;
        return backend;
      };
      r.extend = [this, &r](orvel::Components& p) {
        p.cuda_runtime_available = [this] { return cuda_present; };
        // The rig and this object share the overlay and the cleanup chain, so a test can still
        // reach them after construction.
        p.overlay = overlay;
        p.cleanup = cleanup;
        p.make_hotkeys = [this, &r](orvel::HotkeyCallbacks, const std::string&,
                                    const std::vector<std::pair<std::string, std::string>>&) {
          return std::make_unique<RunHotkeys>(r.journal, hotkeys_fail);
        };
      };
    });
    // Either throws the configured error or returns hw; the real machine is not examined.
    hooks.detect = [this] {
      if (detect_error) throw std::runtime_error(*detect_error);
      return hw;
    };
    // Ctrl+C once the start-up is through: the wait loop ends at once.
    hooks.interrupted = [this] { return rig->journal.with_prefix("hotkeys:start").size() > 0; };
  }
  ~RunRig() {
    // The rig goes first, while the fields its callbacks refer to are alive and before its folder
    // is deleted. Left to the member order, state and hooks would be destroyed ahead of it.
    rig.reset();
    fs::remove_all(dir);
  }
  // Runs on the calling thread and returns after the stop, or passes on the exception of a failed
  // step. state and hooks are members so that a test can set them before the run and read them
  // after it.
  void run() { orvel::run_app(*rig->app, state, hooks); }
  std::vector<std::string> journal() const { return rig->journal.events(); }

  fs::path dir;
  std::string history_path;
  bool llm_active = false;
  std::string chain_mode = "baseline";
  bool hotkeys_fail = false;
  bool asr_fails = false;
  std::string backend = "faster_whisper";
  std::string resolve_to;  // empty: the backend stays
  bool cuda_present = true;  // the GPU runtime's libraries are in place
  // The cpu_only flag of each resolve request, in the order they came.
  std::vector<bool> resolved;
  core::HardwareInfo hw;
  std::optional<std::string> detect_error;
  std::shared_ptr<RunOverlay> overlay;
  std::shared_ptr<RunCleanup> cleanup;
  std::unique_ptr<Rig> rig;
  orvel::RunHooks hooks;
  orvel::RunState state;
};

// A machine that gets the "ultra" profile. The figures also exercise the number format of the
// hardware line: 31.9 is printed as "31,9ГБ" and 24.0 as "24ГБ".
core::HardwareInfo gpu_machine() {
  core::HardwareInfo hw;
  hw.cpu_model = "Ryzen";
  hw.cpu_cores = 16;
  hw.ram_total_gb = 31.9;
  hw.gpu_name = "RTX 4090";
  hw.gpu_vram_gb = 24.0;
  return hw;
}

TEST(OrvelRun, StartUpStepsLogLinesAndStopOrder) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  core::Config cfg = core::Config::defaults();
  cfg.asr.model = "large-v3-turbo";
  cfg.llm.warm_on_start = true;
  RunRig r(cfg, [](RunRig& rr) {
    rr.hw = gpu_machine();
    rr.llm_active = true;
  });
  r.run();

  // The whole journal is compared, so an extra, missing or swapped event fails. At the stop the
  // recording is cancelled first, then the overlay stops, and the hotkeys last.
  EXPECT_EQ(r.journal(), (std::vector<std::string>{"overlay:start", "asr:load", "cleanup:is_active", "cleanup:warm",
                                                    "hotkeys:start", "pill:done", "rec:cancel", "overlay:stop",
                                                    "hotkeys:stop"}));
  const auto info = cap->messages_at(core::log::INFO);
  // A lower bound only: the first six lines have fixed places and the stop line is looked up from
  // the end, which leaves room for others between them.
  ASSERT_GE(info.size(), 6u);
  EXPECT_EQ(info[0], "Quillory 0.5.0 — прогрев модели large-v3-turbo…");
  EXPECT_EQ(info[1], "Железо: Ryzen · 16 лог. ядер · 31,9ГБ ОЗУ · GPU: RTX 4090 24ГБ");
  EXPECT_EQ(info[2], "Профиль: ultra — Дефолтный локальный профиль (large-v3-turbo + Qwen7B) пойдёт на GPU.");
  EXPECT_EQ(info[3], "asr: модель готова (faster_whisper)");
  // Just the beginning is checked here; the ReadyLine test compares the full text.
  EXPECT_EQ(info[4].rfind("Готово. Hold [", 0), 0u) << info[4];
  EXPECT_EQ(info[5], orvel::AHA_SCRIPT);  // the history file does not exist yet: first start
  EXPECT_EQ(info.back(), "Завершение…");
  EXPECT_TRUE(cap->messages_at(core::log::WARNING).empty());
  ASSERT_TRUE(r.rig->app->services().hw().has_value());
  EXPECT_EQ(r.rig->app->services().hw()->gpu_name, "RTX 4090");
  EXPECT_TRUE(r.state.shutdown.is_set());
}

// A failed model load does not stop the start-up: the hotkeys still start, and the error pill then
// takes the place of the done pill.
TEST(OrvelRun, AFailedRecognitionEndsTheStartUpOnTheErrorPill) {
  RunRig r(core::Config::defaults(), [](RunRig& rr) { rr.asr_fails = true; });
  r.run();
  const auto journal = r.journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "pill:done"), 0);
  const auto hotkeys = std::find(journal.begin(), journal.end(), "hotkeys:start");
  ASSERT_NE(hotkeys, journal.end());
  // Makes sure an event follows before it is read.
  ASSERT_LT(hotkeys + 1, journal.end());
  EXPECT_EQ(*(hotkeys + 1), std::string("pill:error:") + orvel::kAsrLabel);
  EXPECT_FALSE(r.rig->app->recognition().asr_ready());
}

// The setting is looked at before the chain: with warm_on_start off, the chain is not even asked
// whether it is active, hence the empty list in the last case.
TEST(OrvelRun, WarmUpOnlyWhenAskedAndTheChainUsesTheModel) {
  struct Case {
    bool warm_on_start, active;
    std::vector<std::string> cleanup_calls;
  };
  const std::vector<Case> cases = {
      {true, true, {"cleanup:is_active", "cleanup:warm"}},
      {true, false, {"cleanup:is_active"}},
      {false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.warm_on_start) + std::to_string(c.active));
    core::Config cfg = core::Config::defaults();
    cfg.llm.warm_on_start = c.warm_on_start;
    cfg.command.enabled = false;
    RunRig r(cfg, [&](RunRig& rr) { rr.llm_active = c.active; });
    r.rig->journal.clear();  // construction asks the chain too
    r.run();
    EXPECT_EQ(r.rig->journal.with_prefix("cleanup:"), c.cleanup_calls);
  }
}

TEST(OrvelRun, CpuFallbackBeforeRecognitionStarts) {
  // An NVIDIA machine without the GPU runtime, its download switched off: recognition is
  // moved to the CPU before it loads, and the windows hear of it first.
  core::Config cfg = core::Config::defaults();
  cfg.runtime.enabled = false;
  RunRig r(cfg, [](RunRig& rr) {
    rr.hw = gpu_machine();
    rr.cuda_present = false;
  });
  r.run();
  // Two requests: the first sees an NVIDIA card and device "cuda" and passes false, the second
  // follows from the absent runtime and passes true.
  EXPECT_EQ(r.resolved, (std::vector<bool>{false, true}));
  EXPECT_EQ(r.rig->app->recognition().asr_device(), "cpu");
  const auto messages = r.rig->bridge->messages();
  // Exactly two messages, so the order of the fallback notice and the ready record can be checked
  // by index.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["fallback"], "cpu");
  EXPECT_EQ(messages[1]["asr_ready"], true);
}

// Covers how the detected hardware and the configured device together give the cpu_only flag, and
// which lines and warnings follow from it.
TEST(OrvelRun, HardwareCheckAndBackendChoice) {
  struct Case {
    std::string name;
    std::optional<core::HardwareInfo> hw;  // none: detection fails
    std::string device;
    std::string resolve_to;
    bool cpu_only;
    std::optional<std::string> backend_line;
  };
  // The same machine with only its GPU fields cleared, so a difference between the cases comes
  // from the card alone.
  const core::HardwareInfo none_gpu = [] {
    core::HardwareInfo hw = gpu_machine();
    hw.gpu_name.reset();
    hw.gpu_vram_gb.reset();
    return hw;
  }();
  const std::vector<Case> cases = {
      {"no NVIDIA GPU, automatic backend", none_gpu, "cuda", "sherpa", true,
       "asr: движок выбран по железу: faster_whisper → sherpa (cpu_only=True)"},
      {"explicit backend kept", none_gpu, "cuda", "", true, std::nullopt},
      {"CPU device on a GPU machine", gpu_machine(), "cpu", "sherpa", true,
       "asr: движок выбран по железу: faster_whisper → sherpa (cpu_only=True)"},
      {"GPU machine", gpu_machine(), "cuda", "", false, std::nullopt},
      {"detection fails", std::nullopt, "cuda", "", false, std::nullopt},
      {"detection fails, CPU device", std::nullopt, "cpu", "", true, std::nullopt},
  };
  // Taken from the function that supplies the advice, so the test checks where the text appears
  // and not its wording.
  const std::string cpu_advice = core::advice(none_gpu, "cpu-only");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedCapture cap("orvel", core::log::DEBUG);
    core::Config cfg = core::Config::defaults();
    cfg.asr.device = c.device;
    RunRig r(cfg, [&](RunRig& rr) {
      if (c.hw) rr.hw = *c.hw;
      else rr.detect_error = "WMI сломан";
      rr.resolve_to = c.resolve_to;
    });
    r.run();
    // One request in each case, even after a failed detection. The flag then depends on the device
    // alone: "cuda" gives false, "cpu" gives true.
    EXPECT_EQ(r.resolved, std::vector<bool>{c.cpu_only});
    const auto info = cap->messages_at(core::log::INFO);
    auto count = [&](const std::string& prefix) {
      return std::count_if(info.begin(), info.end(), [&](const std::string& m) { return m.rfind(prefix, 0) == 0; });
    };
    // The line is expected only where the backend really changed; a request that keeps the same
    // name logs nothing.
    EXPECT_EQ(count("asr: движок выбран по железу: "), c.backend_line ? 1 : 0);
    if (c.backend_line) { EXPECT_TRUE(cap->contains(*c.backend_line)); }
    EXPECT_EQ(count("Железо: "), c.hw ? 1 : 0);
    EXPECT_EQ(count("Профиль: "), c.hw ? 1 : 0);
    const auto warnings = cap->messages_at(core::log::WARNING);
    // The warning needs a successful detection that found no NVIDIA card. A failed detection does
    // not count as a missing card, and a GPU machine set to "cpu" gets no warning although its
    // flag is true.
    const bool cpu_machine = c.hw && !c.hw->has_nvidia();
    EXPECT_EQ(warnings, cpu_machine ? std::vector<std::string>{"hardware-check: " + cpu_advice} : std::vector<std::string>{});
    if (cpu_machine) { EXPECT_TRUE(cap->contains("Профиль: cpu-only — " + cpu_advice)); }
    EXPECT_EQ(r.rig->app->services().hw().has_value(), c.hw.has_value());
    if (!c.hw) { EXPECT_TRUE(cap->contains("hardware-check пропущен: WMI сломан")); }
  }
}

// Checks the mode and the command text of the ready line. strict_local matters only while commands
// are active; otherwise the text is "выкл". Cleanup switched off shows as "raw" whatever the
// chain's mode, as in the last case.
TEST(OrvelRun, ReadyLine) {
  struct Case {
    bool commands_active, strict_local, cleanup_enabled;
    std::string chain_mode;
    std::string config_mode;
    std::string mode_text, commands_text;
  };
  const std::vector<Case> cases = {
      {true, true, true, "normal", "normal", "normal", "alt+caps lock (strict-local)"},
      {true, false, true, "minimal", "minimal", "minimal", "alt+caps lock (облако+fallback)"},
      {false, true, true, "baseline", "baseline", "baseline", "выкл"},
      // The chain's mode, not the configured text: trimmed, lower case, unknown as baseline.
      {false, false, true, "normal", " Normal ", "normal", "выкл"},
      {false, false, true, "baseline", "turbo", "baseline", "выкл"},
      // A page may switch the mode before the line is logged.
      {false, false, true, "raw", "normal", "raw", "выкл"},
      {false, false, false, "normal", "normal", "raw", "выкл"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode_text + " / " + c.commands_text);
    core::log::ScopedCapture cap("orvel", core::log::INFO);
    core::Config cfg = core::Config::defaults();
    cfg.hotkeys.push_to_talk = "caps lock";
    cfg.hotkeys.cancel = "esc";
    cfg.command.modifier = "alt";
    cfg.cloud.strict_local = c.strict_local;
    cfg.cleanup.enabled = c.cleanup_enabled;
    cfg.cleanup.mode = c.config_mode;
    // The chain's mode is set apart from cfg.cleanup.mode so the two can differ: with the chain at
    // "raw" and the configuration at "normal", the line must say "raw".
    RunRig r(cfg, [&](RunRig& rr) { rr.chain_mode = c.chain_mode; });
    // The commands double exists only once the rig is built, so it is set here, before the run
    // reads it.
    r.rig->commands->active = c.commands_active;
    r.run();
    EXPECT_TRUE(cap->contains("Готово. Hold [caps lock] — диктовать, [esc] — отмена. Режим чистки: " + c.mode_text +
                              ". Команды: " + c.commands_text + ". Ctrl+C — выход. История: " + r.history_path))
        << ::testing::PrintToString(cap->messages());
  }
}

TEST(OrvelRun, FirstDictationHint) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    bool hint;
  };
  const std::vector<Case> cases = {
      {"no history file", std::nullopt, true},
      {"an empty file", "", true},
      {"one entry", "{\"id\": \"a1\", \"raw_text\": \"привет\", \"status\": \"inserted\"}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::log::ScopedCapture cap("orvel", core::log::INFO);
    RunRig r(core::Config::defaults(), [&](RunRig& rr) {
      // The temporary stream is closed at the end of the statement, so the content is on disk
      // before the run looks at the file.
      if (c.content) std::ofstream(rr.history_path) << *c.content;
    });
    r.run();
    const auto info = cap->messages_at(core::log::INFO);
    const auto ready = std::find_if(info.begin(), info.end(), [](const std::string& m) { return m.rfind("Готово.", 0) == 0; });
    ASSERT_NE(ready, info.end());
    EXPECT_EQ(std::count(info.begin(), info.end(), std::string(orvel::AHA_SCRIPT)), c.hint ? 1 : 0);
    // The stop line follows the ready line in any case, so the next position is inside the list.
    if (c.hint) { EXPECT_EQ(*(ready + 1), orvel::AHA_SCRIPT); }  // right after the ready line
  }
  // A history that cannot be read as a file gives no hint and no error.
  const fs::path folder = fs::temp_directory_path() / ("quillory-run-hint-" + std::to_string(::getpid()));
  // A real folder is needed: a path where nothing exists would count as a first start and give the
  // hint.
  fs::create_directories(folder);
  EXPECT_EQ(orvel::aha_hint_if_empty(""), std::nullopt);
  EXPECT_EQ(orvel::aha_hint_if_empty(folder.string()), std::nullopt);
  fs::remove_all(folder);
  const std::string hint = orvel::AHA_SCRIPT;
  // Searching from position 0 makes this a prefix test, so the rest of the script may change
  // freely.
  EXPECT_EQ(hint.rfind("Подсказка для первой диктовки: продиктуйте фразу с терминами, например — «Нужно проверить SERP, "
                       "NavBoost и contentEffort для статьи про OLED-телевизоры.» ",
                       0),
            0u);
}

TEST(OrvelRun, TheShutdownEventEndsTheWaitFromAnotherThread) {
  core::log::ScopedCapture cap("orvel", core::log::INFO);
  testsupport::Latch waiting(1);
  // This hook stays false throughout, so only the shutdown event can end the wait.
  RunRig r(core::Config::defaults(), [&](RunRig& rr) { rr.hooks.interrupted = [] { return false; }; });
  // Set after construction, because the overlay is created together with the rig.
  r.overlay->on_done = [&] { waiting.count_down(); };  // the last step before the loop
  std::thread tray([&] {
    // Holds the event back until the start-up is through; set earlier, it would cut the start-up
    // short and the wait itself would go untested.
    waiting.wait();
    r.state.shutdown.set();
  });
  r.run();
  tray.join();
  const auto info = cap->messages_at(core::log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), std::string("Завершение…")), 1);
  EXPECT_EQ(r.rig->journal.with_prefix("hotkeys:"), (std::vector<std::string>{"hotkeys:start", "hotkeys:stop"}));
  // A later shutdown does nothing, not even its log line.
  orvel::shutdown_app(*r.rig->app, r.state);
  EXPECT_EQ(cap->messages_at(core::log::INFO).size(), info.size());
}

// The exception leaves run_app as it is, and the orderly stop is not run: the overlay has its
// start entry but no stop entry, and the shutdown event remains unset.
TEST(OrvelRun, AFailingStartUpStepLeavesTheRunWithoutShutdown) {
  core::log::ScopedCapture cap("orvel", core::log::INFO);
  RunRig r(core::Config::defaults(), [](RunRig& rr) { rr.hotkeys_fail = true; });
  EXPECT_THROW(r.run(), std::runtime_error);
  EXPECT_FALSE(cap->contains("Готово."));
  EXPECT_FALSE(cap->contains("Завершение…"));
  EXPECT_EQ(r.rig->journal.with_prefix("overlay:"), std::vector<std::string>{"overlay:start"});
  EXPECT_FALSE(r.state.shutdown.is_set());
}

// A stop requested during the start-up ends it at once: a download in flight is cut short
// (reported as cancelled, not waited out for its half-hour time-out) and the steps after it,
// the model load among them, are not begun.
TEST(OrvelRun, AStopDuringTheStartUpCutsTheDownloadShort) {
  // Atomic because the server's handler sets it while the run's interrupted hook reads it.
  std::atomic<bool> download_begun{false};
  testsupport::HttpServer mirror([&](const testsupport::HttpRequest& req) {
    // The manifest offers a single model whose address leads back to this server, so the next
    // request is the model file itself.
    if (req.target == "/llm_models.json")
      return testsupport::RawReply::full(
          200, core::Json{{"models", {{"m", {{"url", mirror.url("/m.gguf")}, {"filename", "m.gguf"}, {"sha256", std::string(64, 'a')}}}}}}.dump());
    // Set before the reply is returned, so the stop is requested while the body is still to come.
    download_begun = true;
    // 100 MiB announced, a few bytes at a time for about 10 s, then the connection ends short:
    // a download left to run fails with the transport's error, never as cancelled.
    testsupport::RawReply dribble{{{"HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\nConnection: close\r\n\r\n", 0.0}}};
    // 2000 chunks of 512 bytes are 1,024,000 bytes, about one hundredth of the announced length,
    // so the file cannot complete.
    for (int i = 0; i < 2000; ++i) dribble.chunks.emplace_back(std::string(512, 'g'), 0.005);
    return dribble;
  });
  struct Case {
    const char* name;
    bool stop_at_once;  // before any step, or once the GGUF download has begun
  } cases[] = {{"stop before the first step", true}, {"stop during the GGUF download", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use one server, so the flag from an earlier case must not carry over.
    download_begun = false;
    core::log::ScopedCapture cap("", core::log::INFO);
    core::Config cfg = core::Config::defaults();
    // A llama_cpp backend with no model path and a mirror address makes the start-up fetch the
    // model before recognition loads.
    cfg.llm.backend = "llama_cpp";
    cfg.llm.model_path.clear();
    cfg.llm.llm_mirror_url = mirror.url("/llm_models.json");
    RunRig r(cfg);
    // Replaces the default hook, which waits for hotkeys:start, an event these cases must not
    // reach. stop is copied into the hook, the flag is read afresh on each call.
    r.hooks.interrupted = [&, stop = c.stop_at_once] { return stop || download_begun.load(); };
    r.run();
    const auto journal = r.journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "asr:load"), 0);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "hotkeys:start"), 0);
    // Tells the two stopping points apart: a stop at once comes before the overlay starts, the
    // later one after it.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "overlay:start"), c.stop_at_once ? 0 : 1);
    EXPECT_FALSE(cap->contains("Готово."));
    // Confirms that the stop came where the case meant it to, and that an immediate stop requests
    // no model file.
    EXPECT_EQ(download_begun.load(), !c.stop_at_once);
    const auto info = cap->messages_at(core::log::INFO);
    if (!c.stop_at_once) {
      // In this order: the download failed as cancelled, then the orderly stop.
      const auto cancelled = std::find(info.begin(), info.end(), "llm_fetch: загрузка GGUF не удалась: загрузка отменена");
      const auto stopping = std::find(info.begin(), info.end(), "Завершение…");
      // Both lines must be found first, as comparing positions means nothing if one of them is the
      // end of the list.
      ASSERT_NE(cancelled, info.end()) << ::testing::PrintToString(info);
      ASSERT_NE(stopping, info.end());
      EXPECT_LT(cancelled, stopping);
    }
    // The orderly stop runs once in either case, even when no step had begun.
    EXPECT_EQ(std::count(info.begin(), info.end(), std::string("Завершение…")), 1);
    EXPECT_TRUE(r.state.shutdown.is_set());
  }
}

}  // namespace
