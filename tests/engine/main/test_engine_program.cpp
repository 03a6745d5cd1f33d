// The engine program run as a child process: command line, exit statuses, one-shot
// commands over a fixture history, and a full start with the IPC overlay ended by SIGINT.
// Every run gets its own HOME and XDG_DATA_HOME, so no real data folder is touched.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/asr/asr_sherpa.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/audio/audio_store.hpp"
#include "support/generated_models.hpp"
#include "support/http_server.hpp"
#include "support/offline_config.hpp"
#include "support/ws_client.hpp"
#include "support/ws_page.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {


const std::string kFixtureHistory = std::string(QUILLORY_TEST_DATA) + "/engine_program/history.jsonl";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

/// A started engine; output goes to files so a chatty child never blocks on a pipe.
class Engine {
 public:
  Engine(const fs::path& home, const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
         const std::string& program = QUILLORY_ENGINE_BINARY)
      : out_(home / "stdout.txt"), err_(home / "stderr.txt") {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars.erase("QUILLORY_IPC_PORT");
    vars.erase("QUILLORY_IPC_TOKEN");
    vars["HOME"] = home.string();
    vars["XDG_DATA_HOME"] = (home / "data").string();
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_store;
    for (const auto& [k, v] : vars) env_store.push_back(k + "=" + v);
    std::vector<std::string> argv_store{program};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int r = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(o, 1);
      dup2(r, 2);
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      chdir(home.c_str());
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~Engine() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  /// The exit status, or none when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Waits up to a minute for the ready line; fails when the engine ends first.
::testing::AssertionResult until_ready(Engine& e) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (e.err().find("Готово.") != std::string::npos) return ::testing::AssertionSuccess();
    if (e.wait(std::chrono::milliseconds(100)).has_value())
      return ::testing::AssertionFailure() << "the engine ended before it was ready:\n" << e.err();
  }
  return ::testing::AssertionFailure() << "no ready line within a minute:\n" << e.err();
}

class EngineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() /
           ("quillory-program-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home);
    fs::create_directories(home);
  }
  void TearDown() override { fs::remove_all(home); }

  /// A configuration file with the fixture history and no log file.
  std::string config_with_history(const std::string& history) {
    const fs::path p = home / "config.toml";
    std::ofstream(p) << testsupport::with_offline("[storage]\nhistory_path = \"" + history + "\"\n[logging]\nto_file = false\n");
    return p.string();
  }
  fs::path data_dir() const { return home / "data" / "Orvel"; }

  fs::path home;
};

struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string out_prefix;  // expected start of standard output
  std::string err_part;    // expected part of standard error
};

TEST_F(EngineProgram, ExitStatusesAndAnswers) {
  const std::vector<ExitCase> cases = {
      {{"--version"}, 0, "Quillory 0.5.0\n", ""},
      {{"--version", "--stats"}, 0, "Quillory 0.5.0\n", ""},
      {{"--version", "--version"}, 0, "Quillory 0.5.0\n", ""},
      // Beside anything else the version waits for the whole command line to be valid.
      {{"--version", "--bogus"}, 2, "", "неизвестный аргумент: --bogus"},
      {{"--bogus", "--version"}, 2, "", "неизвестный аргумент: --bogus"},
      {{"--version", "--history", "abc"}, 2, "", "«abc» — не целое число"},
      {{"--version", "--help"}, 0, "Quillory — локальная голосовая диктовка", ""},
      {{"--bogus"}, 2, "", ""},
      {{"--format", "doc"}, 2, "", ""},
      {{"--overlay-backend", "qt"}, 2, "", ""},
      {{"--ipc-port", "abc"}, 2, "", ""},
      {{"--search"}, 2, "", ""},
      {{"--help"}, 0, "", ""},
      {{"--config", "/nope"}, 1, "", "Конфиг не найден: /nope"},
      // The plain history read, taken before the parser, fails as the parser's road does.
      {{"--config", "/nope", "--history", "3"}, 1, "", "Конфиг не найден: /nope"},
      {{"--history", "3", "--config", "/nope"}, 1, "", "Конфиг не найден: /nope"},
      {{"--history", "abc"}, 2, "", "«abc» — не целое число"},
      {{"--history", "3", "--bogus"}, 2, "", "неизвестный аргумент: --bogus"},
  };
  for (const ExitCase& c : cases) {
    Engine e(home, c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(e.wait(), c.status) << joined << e.err();
    EXPECT_EQ(e.out().substr(0, c.out_prefix.size()), c.out_prefix) << joined;
    if (!c.err_part.empty()) {
      EXPECT_NE(e.err().find(c.err_part), std::string::npos) << joined << e.err();
    }
    EXPECT_FALSE(fs::exists(data_dir() / "sidecar-crash.log")) << joined;
  }
}

// No display (or a build without a toolkit): the window's one line, and the command succeeds.
TEST_F(EngineProgram, SettingsWithoutADisplayIsOneLineAndExitZero) {
  Engine e(home, {"--settings"}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
  EXPECT_EQ(e.wait(), 0) << e.err();
  const std::string out = e.out();
  EXPECT_EQ(out.rfind("GTK недоступен (", 0), 0u) << out;
  const std::string tail = ") — правьте config.local.toml вручную.\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
}

TEST_F(EngineProgram, VersionCreatesNoDataFolder) {
  Engine e(home, {"--version"});
  ASSERT_EQ(e.wait(), 0);
  EXPECT_EQ(e.out(), "Quillory 0.5.0\n");
  EXPECT_FALSE(fs::exists(home / "data"));
}

TEST_F(EngineProgram, HistoryCommandsOverFixture) {
  const std::string cfg = config_with_history(kFixtureHistory);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--history", "2"},
       "[2026-12-03T12:00:00+03:00] cancelled (raw, total 0 мс, окно: —)\n"
       "    \n"
       "[?] inserted  (normal, total 4 мс, окно: Почта)\n"
       "    Письмо Ивану\n"},
      {{"--search", "ПРИВЕТ"},
       "Найдено: 1\n"
       "[2026-12-01T10:00:00+03:00] inserted  (baseline, total 1234 мс, окно: Блокнот)\n"
       "    Привет, мир.\n"},
      {{"--search", "текст"},
       "Найдено: 1\n"
       "[2026-12-02T11:00:00+03:00] failed    (raw, total 2 мс, окно: —)\n"
       "    сырой текст\n"},
      {{"--search", "   "}, "Найдено: 0\nИстория пуста.\n"},
      // The first one-shot in the fixed order wins.
      {{"--search", "ПРИВЕТ", "--history", "1"},
       "[?] inserted  (normal, total 4 мс, окно: Почта)\n"
       "    Письмо Ивану\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--config", cfg};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Engine e(home, args);
    EXPECT_EQ(e.wait(), 0) << c.args[0] << e.err();
    EXPECT_EQ(e.out(), c.out) << c.args[0];
    // Reading the local history sets up nothing for the network (its log line would show).
    EXPECT_EQ(e.err().find("orvel.net"), std::string::npos) << c.args[0] << e.err();
  }
}

TEST_F(EngineProgram, HistoryAloneListsTenAndAMissingFileIsEmpty) {
  {
    Engine e(home, {"--config", config_with_history(kFixtureHistory), "--history"});
    ASSERT_EQ(e.wait(), 0) << e.err();
    const std::string out = e.out();
    EXPECT_EQ(out.rfind("[2026-12-01T10:00:00+03:00] inserted  (baseline", 0), 0u) << out;
  }
  Engine e(home, {"--config", config_with_history((home / "none.jsonl").string()), "--history"});
  ASSERT_EQ(e.wait(), 0) << e.err();
  EXPECT_EQ(e.out(), "История пуста.\n");
}

TEST_F(EngineProgram, StatsAndDiagnosticsCarryNoDictationText) {
  const std::string cfg = config_with_history(kFixtureHistory);
  Engine stats(home, {"--config", cfg, "--stats"});
  ASSERT_EQ(stats.wait(), 0) << stats.err();
  EXPECT_EQ(stats.out().rfind("Всего диктовок: 4 (команд: 0)\n", 0), 0u) << stats.out();

  Engine diag(home, {"--config", cfg, "--diag"}, {{"QUILLORY_IPC_TOKEN", "tok-secret-42"}});
  ASSERT_EQ(diag.wait(), 0) << diag.err();
  const std::string out = diag.out();
  EXPECT_EQ(out.rfind("=== Quillory — диагностический отчёт ===\n", 0), 0u) << out;
  EXPECT_NE(out.find("[Статистика использования]\nВсего диктовок: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("\nПришлите этот отчёт разработчику. Сырого текста диктовки здесь нет.\n"), std::string::npos);
  for (const char* secret : {"Привет", "привет", "Письмо", "сырой", "tok-secret-42"})
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool port_listens(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

/// Waits for the engine's listening socket with plain connects; false when the engine ended
/// or did not listen within a minute.
bool wait_listening(Engine& e, int port) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (port_listens(port)) return true;
    if (e.wait(std::chrono::milliseconds(100)).has_value()) return false;
  }
  return false;
}

TEST_F(EngineProgram, ServesThePagesAndEndsCleanlyOnSigint) {
  std::ofstream(home / "config.toml") << testsupport::with_offline("[logging]\nto_file = false\n[feedback]\nsounds = false\n");
  // A crash report of an earlier failed start is deleted by the next full start.
  fs::create_directories(data_dir());
  std::ofstream(data_dir() / "sidecar-crash.log") << "old";
  const int port = free_port();
  Engine e(home, {"--config", (home / "config.toml").string(), "--overlay-backend", "ipc"},
           {{"QUILLORY_IPC_PORT", std::to_string(port)}, {"QUILLORY_IPC_TOKEN", "tok-77"}});

  ASSERT_TRUE(wait_listening(e, port)) << e.err();
  auto client = std::make_unique<testsupport::WsClient>(port, "/main?token=tok-77", "quillory://app");
  std::optional<std::string> msg = client->read();
  while (msg && msg->find("\"ready\"") == std::string::npos) msg = client->read();
  ASSERT_TRUE(msg.has_value()) << e.err();
  EXPECT_FALSE(fs::exists(data_dir() / "sidecar-crash.log"));
  // The pages are served before the start-up has finished, and a stop during the start-up ends
  // it at once: the stop comes after the ready line.
  ASSERT_TRUE(until_ready(e));

  e.signal(SIGINT);
  EXPECT_EQ(e.wait(std::chrono::seconds(20)), 0) << e.err();
  const std::string err = e.err();
  std::size_t count = 0;
  for (auto at = err.find("Завершение…"); at != std::string::npos; at = err.find("Завершение…", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << err;
  EXPECT_NE(err.find("Готово. Hold [caps lock] — диктовать, [esc] — отмена."), std::string::npos) << err;
  EXPECT_EQ(err.find("tok-77"), std::string::npos) << err;
}

TEST_F(EngineProgram, WindowBridgeAnswersThePages) {
  std::ofstream(home / "config.toml") << testsupport::with_offline("[logging]\nto_file = false\n[feedback]\nsounds = false\n");
  const int port = free_port();
  Engine e(home, {"--config", (home / "config.toml").string(), "--overlay-backend", "ipc"},
           {{"QUILLORY_IPC_PORT", std::to_string(port)}, {"QUILLORY_IPC_TOKEN", "tok-88"}});
  ASSERT_TRUE(wait_listening(e, port)) << e.err();
  auto page = std::make_unique<testsupport::WsPage>(port, "/settings?token=tok-88");
  page->push("ready");

  using core::Json;
  Json saved = page->call({{"type", "cmd"}, {"name", "set_config"}, {"section", "ui"}, {"key", "typing_wpm"}, {"value", "55"}});
  EXPECT_EQ(saved["data"], (Json{{"section", "ui"}, {"key", "typing_wpm"}, {"value", 55}})) << saved.dump();
  EXPECT_NE(slurp(data_dir() / "config.local.toml").find("typing_wpm = 55"), std::string::npos);
  Json settings = page->call({{"type", "get"}, {"name", "settings"}});
  EXPECT_EQ(settings["data"]["general"]["typing_wpm"], 55) << settings.dump();
  EXPECT_EQ(settings["data"]["about"]["version"], "0.5.0");
  // The level monitor's live setter: switching it off always succeeds.
  EXPECT_EQ(page->call({{"type", "cmd"}, {"name", "mic_monitor"}, {"value", false}})["data"],
            (Json{{"monitor", false}, {"ok", true}}));
  // Recognition could not start in this build: the start-up publishes its failure record
  // (pushed when it comes after this page connected).
  Json runtime = page->call({{"type", "get"}, {"name", "runtime_status"}})["data"];
  if (runtime["state"] != "error") {
    runtime = page->push("runtime");
    runtime.erase("type");
  }
  EXPECT_EQ(runtime["state"], "error") << runtime.dump();
  EXPECT_EQ(runtime["asr_failed"], true);
  // So the start-up ends on the error pill, which a page that connects later is shown first,
  // and the dashboard does not call the engine ready.
  ASSERT_TRUE(until_ready(e));
  {
    testsupport::WsClient late(port, "/main?token=tok-88", "quillory://app");
    EXPECT_EQ(late.read(),
              R"({"type": "state", "state": "error", "variant": "A", "privacy": "local", "label": "модель распознавания"})");
  }
  Json overview = page->call({{"type", "get"}, {"name", "overview"}})["data"];
  EXPECT_EQ(overview["status"]["ready"], false) << overview.dump();
  EXPECT_EQ(overview["quick"]["asr_ready"], false);

  // The live report: the running engine's statuses, never the token.
  const std::string report = page->call({{"type", "get"}, {"name", "diagnostics"}})["data"]["report"];
  EXPECT_EQ(report.rfind("=== Quillory — диагностический отчёт ===", 0), 0u) << report;
  EXPECT_NE(report.find("ASR загружена: нет"), std::string::npos) << report;
  EXPECT_NE(report.find("[Статистика использования]"), std::string::npos) << report;
  EXPECT_EQ(report.find("tok-88"), std::string::npos);
  Json saved_report = page->call({{"type", "cmd"}, {"name", "save_diagnostics"}})["data"];
  EXPECT_EQ(saved_report["ok"], true) << saved_report.dump();
  const std::string file = saved_report["path"];
  EXPECT_EQ(slurp(file).find("tok-88"), std::string::npos);
  EXPECT_NE(slurp(file).find("Хоткей-хук: "), std::string::npos) << file;

  page.reset();
  e.signal(SIGINT);
  EXPECT_EQ(e.wait(std::chrono::seconds(20)), 0) << e.err();
  EXPECT_EQ(e.err().find("tok-88"), std::string::npos);
}

// The start-up's update check, its one network call by default, against a loopback manifest:
// the pages get the newer version, and the manifest server saw the updater's User-Agent.
TEST_F(EngineProgram, TheUpdateCheckReachesTheConfiguredManifest) {
  testsupport::FileMirror manifest;
  manifest.files["/version.json"] = R"({"version": "0.6.0", "url": "https://example.org/q.exe", "notes": "новое"})";
  std::ofstream(home / "config.toml") << testsupport::with_offline("[logging]\nto_file = false\n[feedback]\nsounds = false\n"
                                                                    "[update]\nmanifest_url = \"" +
                                                                    manifest.url("/version.json") + "\"\n");
  const int port = free_port();
  Engine e(home, {"--config", (home / "config.toml").string(), "--overlay-backend", "ipc"},
           {{"QUILLORY_IPC_PORT", std::to_string(port)}, {"QUILLORY_IPC_TOKEN", "tok-99"}});
  ASSERT_TRUE(wait_listening(e, port)) << e.err();
  testsupport::WsPage page(port, "/main?token=tok-99");
  page.push("ready");
  // The check runs on its own thread: its status is the cached answer once it has run.
  core::Json status;
  for (int attempt = 0; attempt < 300; ++attempt) {
    status = page.call({{"type", "get"}, {"name", "update_status"}})["data"];
    if (status["checked"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, (core::Json{{"available", true},
                                {"latest", "0.6.0"},
                                {"url", "https://example.org/q.exe"},
                                {"notes", "новое"},
                                {"error", ""},
                                {"checked", true}}))
      << status.dump() << "\n" << e.err();
  ASSERT_EQ(manifest.server.requests().size(), 1u);
  EXPECT_EQ(manifest.server.requests()[0].header("user-agent"), "Quillory-updater");
  e.signal(SIGINT);
  EXPECT_EQ(e.wait(std::chrono::seconds(20)), 0) << e.err();
}

TEST_F(EngineProgram, FailedConstructionWritesTheStartupReportAndTheNextStartDeletesIt) {
  // A history folder that cannot be made (its parent is a file) fails the construction.
  std::ofstream(home / "blocker") << "x";
  const std::string bad = config_with_history((home / "blocker" / "sub" / "history.jsonl").string());
  {
    Engine e(home, {"--config", bad, "--overlay-backend", "none"});
    EXPECT_EQ(e.wait(), 1) << e.err();
    EXPECT_NE(e.err().find("Сайдкар упал на старте"), std::string::npos) << e.err();
  }
  const std::string report = slurp(data_dir() / "sidecar-crash.log");
  EXPECT_NE(report.find("\nэтап:       startup\n"), std::string::npos) << report;
  EXPECT_NE(report.find("blocker"), std::string::npos) << report;  // the error itself
  // The trace names the program's functions (from its symbol table: it exports nothing).
  EXPECT_NE(report.find("  at core::History::History("), std::string::npos) << report;

  const std::string good = config_with_history((home / "history.jsonl").string());
  Engine e(home, {"--config", good, "--overlay-backend", "none"});
  ASSERT_TRUE(until_ready(e));
  EXPECT_FALSE(fs::exists(data_dir() / "sidecar-crash.log"));
  e.signal(SIGTERM);
  EXPECT_EQ(e.wait(std::chrono::seconds(20)), 0) << e.err();
}

// "[asr] backend = whisper_cpp" with the generated model's folder: the engine loads it
// through the real library, warms it up and reports recognition ready.
TEST_F(EngineProgram, LoadsAndWarmsTheConfiguredWhisperCppModel) {
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  const fs::path model = testsupport::tiny_whisper_model();
  std::ofstream(home / "config.toml") << testsupport::with_offline("[logging]\nto_file = false\n[feedback]\nsounds = false\n"
                                                                    "[asr]\nbackend = \"whisper_cpp\"\nmodel = \"" +
                                                                    model.parent_path().string() + "\"\n");
  Engine e(home, {"--config", (home / "config.toml").string(), "--overlay-backend", "none"});
  ASSERT_TRUE(until_ready(e));
  e.signal(SIGINT);
  EXPECT_EQ(e.wait(std::chrono::seconds(20)), 0) << e.err();
  const std::string err = e.err();
  EXPECT_NE(err.find("asr: whisper.cpp модель " + model.string() + " загружена за "), std::string::npos) << err;
  EXPECT_NE(err.find("asr: прогрев whisper.cpp за "), std::string::npos) << err;
  EXPECT_NE(err.find("asr: модель готова (whisper_cpp)"), std::string::npos) << err;
  EXPECT_EQ(err.find("whisper.cpp: "), std::string::npos) << err;  // the library's own lines stay at debug
}

// `--transcribe` with "[asr] backend = sherpa": the generated transducer's text through the real
// library, and the generated diarization models' two speakers, in each export.
TEST_F(EngineProgram, TranscribesWithTheTransducerAndItsSpeakers) {
  if (!core::sherpa_onnx_in_build()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
  const fs::path diar = testsupport::sherpa_diar_models();
  std::ofstream(home / "config.toml") << testsupport::with_offline(
      "[logging]\nto_file = false\n[feedback]\nsounds = false\n[asr]\nbackend = \"sherpa\"\nmodel = \"" +
      testsupport::sherpa_transducer().string() + "\"\n[studio]\ndiarize = true\ndiar_segmentation_model = \"" +
      (diar / "segmentation.onnx").string() + "\"\ndiar_embedding_model = \"" + (diar / "embedding.onnx").string() + "\"\n");
  fs::copy_file(testsupport::two_voices_wav(), home / "talk.wav");
  struct Case {
    std::string format, want;
  } cases[] = {
      {"srt", "1\n00:00:00,480 --> 00:00:05,480\nСпикер 1: проверка связи\n\n2\n00:00:05,480 --> 00:00:10,000\nСпикер 2: раз два\n"},
      {"txt", "Спикер 1:\nпроверка связи\n\nСпикер 2:\nраз два\n"},
  };
  for (const Case& c : cases) {
    Engine e(home, {"--config", (home / "config.toml").string(), "--transcribe", (home / "talk.wav").string(), "--format",
                    c.format});
    EXPECT_EQ(e.wait(), 0) << e.err();
    EXPECT_NE(e.out().find("→ " + (home / ("talk." + c.format)).string()), std::string::npos) << e.out();
    EXPECT_EQ(slurp(home / ("talk." + c.format)), c.want) << e.err();
    EXPECT_EQ(e.err().find("Не удалось подключить библиотеку"), std::string::npos) << e.err();
  }
}

// A folder whose files are not models: the library's model error, never a missing library.
TEST_F(EngineProgram, TranscribeWithFilesThatAreNotModelsGivesTheLibrarysModelError) {
  if (!core::sherpa_onnx_in_build()) GTEST_SKIP() << "sherpa-onnx is not beside the program (npm ci)";
  const fs::path folder = home / "junk.sherpa";
  fs::create_directories(folder);
  for (const char* f : {"encoder.onnx", "decoder.onnx", "joiner.onnx"}) std::ofstream(folder / f) << "это не модель";
  std::ofstream(folder / "tokens.txt") << "<blk> 0\n";
  std::ofstream(home / "config.toml") << testsupport::with_offline(
      "[logging]\nto_file = false\n[feedback]\nsounds = false\n[asr]\nbackend = \"sherpa\"\nmodel = \"" + folder.string() +
      "\"\n");
  fs::copy_file(testsupport::two_voices_wav(), home / "talk.wav");
  Engine e(home, {"--config", (home / "config.toml").string(), "--transcribe", (home / "talk.wav").string()});
  EXPECT_EQ(e.wait(), 1) << e.err();
  EXPECT_NE(e.err().find("Не удалось загрузить модель: sherpa: не удалось создать распознаватель: Load model from " +
                         (folder / "encoder.onnx").string() + " failed:"),
            std::string::npos)
      << e.err();
  EXPECT_EQ(e.err().find("Не удалось подключить библиотеку"), std::string::npos) << e.err();
  EXPECT_FALSE(fs::exists(data_dir() / "sidecar-crash.log"));
}

#ifndef _WIN32
// An installation whose speech module is missing: the program itself starts and answers, and
// recognition ends in the library error that says where the module belongs (beside the
// program), not a crash or a module found somewhere else.
TEST_F(EngineProgram, WithoutTheSpeechModuleRecognitionSaysWhereTheModuleBelongs) {
  if (!core::whisper_cpp_in_build()) GTEST_SKIP() << "whisper.cpp is not in this build";
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  const fs::path program = bin / "quillory";
  std::error_code ec;
  fs::create_hard_link(QUILLORY_ENGINE_BINARY, program, ec);
  if (ec) fs::copy_file(QUILLORY_ENGINE_BINARY, program);
  const fs::path model = testsupport::tiny_whisper_model();
  std::ofstream(home / "config.toml") << testsupport::with_offline("[logging]\nto_file = false\n[feedback]\nsounds = false\n"
                                                                    "[asr]\nbackend = \"whisper_cpp\"\nmodel = \"" +
                                                                    model.parent_path().string() + "\"\n");
  const std::vector<float> silence(16000, 0.0f);
  core::write_file(home / "speech.wav", core::audio_store::encode_wav(silence, 16000));

  Engine version(home, {"--version"}, {}, program.string());
  EXPECT_EQ(version.wait(), 0) << version.err();
  EXPECT_EQ(version.out(), "Quillory 0.5.0\n");

  Engine e(home, {"--config", (home / "config.toml").string(), "--transcribe", (home / "speech.wav").string()}, {},
           program.string());
  EXPECT_EQ(e.wait(), 1) << e.err();
  const std::string err = e.err();
  const std::string module = (bin / "libquillory_speech.so").string();
  EXPECT_NE(err.find("Не удалось загрузить модель: Не удалось подключить библиотеку whisper.cpp (AsrLibraryMissing: "
                     "не удалось загрузить модуль распознавания речи " + module + ": " + module + ": "),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(data_dir() / "sidecar-crash.log"));
}
#endif

}  // namespace
