#include "app/sidecar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/test_os.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using testing::install_fake_engine;
using testing::read_file;
using testing::TempDir;
using testing::TestOS;
using testing::write_file;

/// A resource folder with the stand-in engine and a data folder, in one temporary folder.
struct EngineFixture {
  // Declared first and so destroyed last: the folder outlives the members that point into it.
  TempDir tmp;
  TestOS os;
  std::ostringstream out, err;
  // Has to follow out and err, because members are initialised in declaration order and this one
  // takes both streams.
  Diagnostics diag{out, err};
  Sidecar sidecar;
  SpawnState spawn;
  fs::path report;

  // The mode reaches the engine through the environment, so it must be set before spawn_sidecar
  // runs; changing it afterwards does not affect an engine already started.
  explicit EngineFixture(const std::string& mode = "exit:0") {
    os.resource = install_fake_engine(tmp.path / "app");
    // The same folder as a path and as text, then the flag that open_data_folder requires to be
    // true.
    os.data = DataDir{tmp.path / "data" / "Orvel", (tmp.path / "data" / "Orvel").string(), true};
    report = tmp.path / "report.txt";
    ::setenv("FAKE_ENGINE_REPORT", report.c_str(), 1);
    ::setenv("FAKE_ENGINE_MODE", mode.c_str(), 1);
  }
  // The engine is stopped in the body, before any member is destroyed, so it is not left running
  // in a folder that is going away. The variables are cleared last so that the next fixture starts
  // from a known state.
  ~EngineFixture() {
    stop_sidecar(sidecar);
    ::unsetenv("FAKE_ENGINE_REPORT");
    ::unsetenv("FAKE_ENGINE_MODE");
  }
  Json status() { return core_status(os, sidecar, spawn); }
  /// Waits for the engine to end and returns the status then.
  Json ended_status() {
    // Polls for about five seconds, 500 rounds of 10 ms. The comparison is with false and not with
    // null: an engine that was never started has a null "alive" and would use up the whole wait.
    for (int i = 0; i < 500; ++i) {
      Json s = status();
      if (s["alive"] == false) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // On a timeout the current status is returned, so the caller's checks fail on real values
    // instead of the test hanging.
    return status();
  }
};

// Returns the text after "key=" on the first line that begins with it: for the key "port", the
// line "port=40123" gives "40123". The "=" belongs to the match, so a longer key with the same
// beginning is not taken by mistake.
std::string report_value(const std::string& report, const std::string& key) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  // A marker instead of an empty string, so a key that was not reported differs from one reported
  // with an empty value.
  return "<missing>";
}

TEST(SpawnSidecar, EngineGetsItsArgumentsFolderPortAndToken) {
  EngineFixture f;
  spawn_sidecar(f.os, IpcEndpoint{40123, std::string(64, 'a')}, f.sidecar, f.spawn, f.diag);
  const Json s = f.ended_status();
  // Read after ended_status, since the engine writes this file while it runs.
  const std::string report = read_file(f.report);
  // Everything ahead of "cwd=" must be exactly these two lines, so an extra argument or a changed
  // order fails too.
  EXPECT_EQ(report.substr(0, report.find("cwd=")), "arg=--overlay-backend\narg=ipc\n");
  // canonical resolves symbolic links in the temporary path, so the check holds however that
  // folder is reached.
  EXPECT_EQ(fs::path(report_value(report, "cwd")), fs::canonical(f.tmp.path / "app" / "sidecar"));
  EXPECT_EQ(report_value(report, "port"), "40123");
  EXPECT_EQ(report_value(report, "token"), std::string(64, 'a'));
  EXPECT_EQ(s["spawned"], true);
  EXPECT_EQ(s["exit_code"], 0);
  const std::string expected_path = (f.tmp.path / "app" / "sidecar" / "quillory").string();
  EXPECT_NE(f.out.str().find("quillory: сайдкар(prod) = " + expected_path + "\n"), std::string::npos) << f.out.str();
  EXPECT_NE(f.out.str().find("(pid "), std::string::npos);
  EXPECT_EQ(f.err.str(), "");
}

TEST(SpawnSidecar, RealRandomTokenIsSixtyFourLowerHexCharacters) {
  EngineFixture f;
  std::ostringstream err;
  // The endpoint comes from choose_endpoint here, not from a fixed value, so the token and port
  // seen by the engine are the generated ones.
  spawn_sidecar(f.os, choose_endpoint(f.os, err), f.sidecar, f.spawn, f.diag);
  f.ended_status();
  const std::string report = read_file(f.report);
  const std::string token = report_value(report, "token");
  // 64 hexadecimal digits carry 32 bytes.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string port = report_value(report, "port");
  EXPECT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos);
  // Rejects port 0 as well as a number written with a leading zero. A missing port has already
  // failed the digits check, because "<missing>" holds other characters.
  EXPECT_NE(port[0], '0');
}

TEST(SpawnSidecar, BothStreamsLandInOneLogEmptiedAtTheNextStart) {
  EngineFixture f("exit:0");
  const fs::path log = f.os.data->path / "sidecar.log";
  write_file(log, "old run's output that must go\n");
  spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'b')}, f.sidecar, f.spawn, f.diag);
  f.ended_status();
  // The stderr line sits between two stdout lines, so the streams must share one position in the
  // file. Two handles with separate offsets could overwrite each other's text.
  const std::string expected = "fake engine: stdout line\nfake engine: stderr line\nfake engine: stdout again\n";
  EXPECT_EQ(read_file(log), expected);
  stop_sidecar(f.sidecar);
  // The second start uses the same data folder. Its log must match the first one exactly;
  // appending would give the three lines twice.
  spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'b')}, f.sidecar, f.spawn, f.diag);
  f.ended_status();
  EXPECT_EQ(read_file(log), expected);  // emptied, not appended to
}

TEST(SpawnSidecar, ManualModeSpawnsNothingAndLeavesTheLog) {
  struct Case {
    // Without a token the shell prints a longer line, warning that pages will reach the engine
    // without one.
    std::optional<std::string> token;
    std::string line;
  } cases[] = {
      {"tok", "quillory: QUILLORY_NO_SIDECAR — сайдкар не спавним (ручной режим)\n"},
      {std::nullopt,
       "quillory: QUILLORY_NO_SIDECAR — сайдкар не спавним (ручной режим); QUILLORY_IPC_TOKEN не задан — страницы "
       "придут к ядру без токена, и ядро их не пустит\n"},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    f.os.env_override["QUILLORY_NO_SIDECAR"] = "";
    // Written before the call because a normal start empties this file; finding "kept" afterwards
    // shows that manual mode does not touch it.
    write_file(f.os.data->path / "sidecar.log", "kept");
    spawn_sidecar(f.os, IpcEndpoint{8765, c.token}, f.sidecar, f.spawn, f.diag);
    EXPECT_EQ(f.out.str(), c.line);
    EXPECT_TRUE(f.os.spawned.empty());
    EXPECT_EQ(read_file(f.os.data->path / "sidecar.log"), "kept");
    const Json s = f.status();
    EXPECT_EQ(s["spawned"], false);
    // Null and not false: the shell has no child to ask, so it cannot tell whether an engine runs.
    // The same goes for the exit code below.
    EXPECT_EQ(s["alive"], nullptr);
    EXPECT_EQ(s["exit_code"], nullptr);
    EXPECT_EQ(s["spawn_error"], nullptr);
    EXPECT_EQ(s["sidecar_present"], true);
    EXPECT_EQ(s["av_suspected"], false);
  }
}

TEST(CoreStatus, EngineThatEndedWithCodeThree) {
  EngineFixture f("exit:3");
  spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'c')}, f.sidecar, f.spawn, f.diag);
  Json s = f.ended_status();
  // Comparing the whole dump also catches a field that was added or lost, which checks by key
  // would miss.
  EXPECT_EQ(s.dump(), Json({{"spawned", true},
                            {"alive", false},
                            {"exit_code", 3},
                            {"sidecar_log", read_file(f.os.data->path / "sidecar.log")},
                            {"crash_log", ""},
                            {"data_dir", f.os.data->text},
                            {"sidecar_present", true},
                            {"spawn_error", nullptr},
                            {"av_suspected", false}})
                         .dump());
  // The executable gone afterwards does not make an ended engine a suspected antivirus case.
  fs::remove(f.tmp.path / "app" / "sidecar" / "quillory");
  // Asked again after the removal: presence is looked up at each status call, while the recorded
  // exit stays what it was.
  s = f.status();
  EXPECT_EQ(s["sidecar_present"], false);
  EXPECT_EQ(s["av_suspected"], false);
}

TEST(CoreStatus, RunningEngineThenQuit) {
  EngineFixture f("sleep");
  spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'd')}, f.sidecar, f.spawn, f.diag);
  Json s = f.status();
  EXPECT_EQ(s["alive"], true);
  EXPECT_EQ(s["exit_code"], nullptr);
  // Copied before the stop, because stop_sidecar empties child and the pid could not be read
  // afterwards.
  const auto pid = static_cast<pid_t>(f.sidecar.child->pid());
  stop_sidecar(f.sidecar);
  EXPECT_FALSE(f.sidecar.child);
  // Signal 0 delivers nothing and just checks that the process exists. It still succeeds for a
  // zombie, so a failure here shows that the child was also waited for.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
  s = f.status();
  EXPECT_EQ(s["spawned"], false);
  stop_sidecar(f.sidecar);  // nothing left: a no-op
}

TEST(CoreStatus, FailedStarts) {
  struct Case {
    const char* name;
    // When set, the test OS reports this error in place of a start. When empty, the start is
    // really tried, and the missing file produces the system's own error.
    std::optional<OsError> injected;
    bool remove_engine;
    // Suspicion needs a failed start plus either error code 225 or an absent executable. Code 5
    // with the file in place gives false; the removed file gives true although its error is the
    // ordinary code 2.
    bool av;
  } cases[] = {
      {"virus", OsError{225, os_error_text("Operation did not complete successfully because the file contains a virus", 225)},
       false, true},
      {"other os error", OsError{5, os_error_text("Access is denied.", 5)}, false, false},
      {"missing executable", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    f.os.spawn_error = c.injected;
    if (c.remove_engine) fs::remove(f.tmp.path / "app" / "sidecar" / "quillory");
    spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'e')}, f.sidecar, f.spawn, f.diag);
    const Json s = f.status();
    EXPECT_EQ(s["spawned"], false) << c.name;
    EXPECT_EQ(s["av_suspected"], c.av) << c.name;
    // Fatal, because converting a JSON value that is not a string to std::string on the next line
    // would throw.
    ASSERT_TRUE(s["spawn_error"].is_string()) << c.name;
    const std::string error = s["spawn_error"];
    if (c.injected) {
      EXPECT_EQ(error, c.injected->message);
    } else {
      EXPECT_EQ(error, "No such file or directory (os error 2)");
      EXPECT_EQ(s["sidecar_present"], false);
    }
    // The whole error stream is compared, so the message must appear once and carry the same error
    // text as the status.
    EXPECT_EQ(f.err.str(), "quillory: не удалось запустить сайдкар ядра quillory: " + error +
                               ". Запусти ядро вручную (run.bat с overlay.backend=ipc) или ipc-демо ядра "
                               "(tests/e2e/ipc_test_server).\n")
        << c.name;
  }
}

// The report shows the crash report and the engine's output of the run that failed: files
// left by an earlier run (older than the engine the shell started, or beside an engine that
// never started) are not shown, even when they hold failures.
TEST(CoreStatus, CrashReportAndOutputOnlyOfTheCurrentRun) {
  using namespace std::chrono_literals;
  const std::string report = "Quillory — отчёт о падении ядра\n";
  const std::string output = "09:00:00 ERROR   orvel: asr: инициализация не удалась\n";
  struct Case {
    const char* name;
    bool manual, spawn_fails;
    // Subtracted from the start time, so a negative age means written after it: -2s puts the file
    // two seconds past the start, 3600s an hour before it. An age of 0s must still count as this
    // run.
    std::chrono::seconds age;  // of the files against the engine's start
    bool shown;
  } cases[] = {
      {"written by this run", false, false, -2s, true},
      {"written at the start", false, false, 0s, true},
      {"left by a run an hour ago", false, false, 3600s, false},
      {"left by a run a minute ago", false, false, 60s, false},
      {"the engine did not start", false, true, -2s, false},
      {"manual mode: the shell cannot tell", true, false, 3600s, true},
  };
  for (const auto& c : cases) {
    EngineFixture f("sleep");
    if (c.manual) f.os.env_override["QUILLORY_NO_SIDECAR"] = "";
    if (c.spawn_fails) f.os.spawn_error = OsError{1, "Operation not permitted (os error 1)"};
    const fs::path crash = f.os.data->path / "sidecar-crash.log";
    const fs::path log = f.os.data->path / "sidecar.log";
    // Written before the start, and still expected in the report when its time fits: the file's
    // time decides, not the order of the calls here.
    write_file(crash, report);
    spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'd')}, f.sidecar, f.spawn, f.diag);
    write_file(log, output);  // the start empties the log: what a failed run would have left
    // Falls back to the current time when no start was recorded. The file clock is used because
    // the value is written back as a file time below.
    const auto started = f.spawn.started.value_or(fs::file_time_type::clock::now());
    // The times are set by hand, so an hour-old file needs no waiting. Both files get the same
    // age, since one rule covers both.
    fs::last_write_time(crash, started - c.age);
    fs::last_write_time(log, started - c.age);
    const Json s = f.status();
    EXPECT_EQ(s["crash_log"], c.shown ? report : "") << c.name;
    EXPECT_EQ(s["sidecar_log"], c.shown ? output : "") << c.name;
    stop_sidecar(f.sidecar);
  }
}

TEST(CoreStatus, UnresolvableFoldersGiveTheirEmptyValues) {
  // With no folders set, each value that depends on one has to come out as null or empty, without
  // an exception.
  TestOS os;  // no resource folder, no data folder
  Sidecar sidecar;
  SpawnState spawn;
  std::ostringstream out, err;
  spawn_sidecar(os, IpcEndpoint{1, std::string(64, 'f')}, sidecar, spawn, Diagnostics{out, err});
  const Json s = core_status(os, sidecar, spawn);
  // Null means that presence could not be checked, which differs from false, the value for a file
  // that was looked for and not found.
  EXPECT_EQ(s["sidecar_present"], nullptr);
  EXPECT_EQ(s["spawn_error"], "нет папки ресурсов");
  EXPECT_EQ(s["av_suspected"], false);  // null presence does not count
  EXPECT_EQ(s["sidecar_log"], "");
  EXPECT_EQ(s["crash_log"], "");
  EXPECT_EQ(s["data_dir"], "");
  EXPECT_TRUE(os.spawned.empty());
}

TEST(SpawnSidecar, WithoutADataFolderTheEngineStartsUncaptured) {
  EngineFixture f;
  f.os.data.reset();
  spawn_sidecar(f.os, IpcEndpoint{1, std::string(64, 'g')}, f.sidecar, f.spawn, f.diag);
  // Fatal, because the next line indexes the first recorded start.
  ASSERT_EQ(f.os.spawned.size(), 1u);
  EXPECT_FALSE(f.os.spawned[0].output_file);
  EXPECT_EQ(f.ended_status()["spawned"], true);
}

// The engine-down report shows the engine's own lines first, however much the sound libraries
// printed after them; a text of one kind stays its plain tail.
TEST(EngineLogReport, EngineLinesFirstThenTheRest) {
  const std::string alsa = "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear\n";
  std::string noise;
  // Longer than kTailBytes, as the case that cuts the plain tail out of it needs.
  for (int i = 0; i < 200; ++i) noise += alsa;  // about 14 000 bytes
  const std::string start = "10:31:27 INFO    orvel: Quillory 0.5.0 — прогрев модели large-v3-turbo…\n";
  // One ERROR record with its continuation lines. The traceback lines carry no time of their own
  // and have to stay with the record above them.
  const std::string failed = "10:31:28 ERROR   orvel: Сайдкар упал на старте\nTraceback (most recent call last):\n"
                             "  engine_main\nASRError: нет модели\n";
  // These lines have no time either, yet they must not be taken as a continuation of the record
  // before them. Once they have broken the record, an unstamped line after them belongs to the
  // rest as well.
  const std::string jack = "Cannot connect to server socket err = No such file or directory\njack server is not running\n";
  const std::string heading = "\n— прочий вывод процесса (звуковые библиотеки и др.) —\n";
  // Holds a WARNING with an indented continuation and a DEBUG record. Dropping a record has to
  // drop its continuation too, or that line would end up among the failures.
  const std::string hints = "10:31:27 WARNING orvel.llm: llm: нет ключа в $NEURALDEEP_API_KEY (.env) — облако недоступно\n"
                            "    продолжение записи\n"
                            "10:31:27 DEBUG   orvel.ipc: ipc: страница '/main'\n";

  struct Case {
    const char* name;
    std::string text;
    // The two ends fix the order of the parts; how much noise fits between them depends on the
    // byte budget.
    std::string starts_with;
    std::string ends_with;
  } cases[] = {
      {"engine failures before the noise that buried them", start + noise + failed + jack, failed + heading, jack},
      {"a record continues after noise only when it is a record", failed + jack + "stray line\n",
       failed + heading, jack + "stray line\n"},
      {"only the engine", start + failed, failed, failed},
      {"progress and hints, continued lines included, are left out", start + hints + failed + hints + jack,
       failed + heading, jack},
      {"only progress: nothing", start + hints, "", ""},
      {"only noise: its plain tail", noise, noise.substr(noise.size() - kTailBytes), alsa},
      {"empty", "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string r = engine_log_report(c.text);
    EXPECT_LE(r.size(), kTailBytes) << c.name;
    EXPECT_TRUE(r.starts_with(c.starts_with)) << c.name << "\n" << r.substr(0, 400);
    // The size test keeps the subtraction from wrapping below zero, which would make substr throw
    // on a short report.
    EXPECT_TRUE(r.ends_with(c.ends_with)) << c.name << "\n" << r.substr(r.size() > 400 ? r.size() - 400 : 0);
  }

  // Engine lines beyond the budget: the latest whole lines, and no room left for the rest.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i % 60) +
                                        " ERROR   orvel.audio: audio: устройство не ответило, номер " +
                                        std::to_string(i) + "\n";
  const std::string r = engine_log_report(many + noise);
  EXPECT_LE(r.size(), kTailBytes);
  // The cut removes the oldest lines, so the last record, number 99, must survive.
  EXPECT_TRUE(r.ends_with("номер 99\n")) << r.substr(r.size() - 200);
  // Engine lines alone use up the budget here, so nothing of the noise that follows them may
  // appear.
  EXPECT_EQ(r.find("ALSA"), std::string::npos);
  EXPECT_TRUE(r.starts_with("10:00:")) << r.substr(0, 100);  // a whole line
}

TEST(ReadTail, LastSixThousandBytesDecodedWithReplacement) {
  TempDir tmp;
  const fs::path p = tmp.path / "log";
  std::string big;
  // A repeating alphabet makes a cut that is off by a few bytes visible, which a single repeated
  // letter would hide.
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  write_file(p, big);
  // 10000 bytes less the last 6000 leaves an offset of 4000.
  EXPECT_EQ(read_tail(p), big.substr(4000));

  // "ж" is two bytes; the tail starts on its second byte.
  std::string cyr = std::string(5999, 'x');
  cyr = "ж" + cyr;  // 6001 bytes: the cut leaves the lone continuation byte first
  write_file(p, cyr);
  // The lone byte becomes U+FFFD, three bytes in UTF-8, so the result has 3 + 5999 = 6002 bytes:
  // the limit counts bytes read from the file, not bytes returned.
  EXPECT_EQ(read_tail(p), "\xEF\xBF\xBD" + std::string(5999, 'x'));

  write_file(p, "");
  EXPECT_EQ(read_tail(p), "");
  // A missing file reads the same as an empty one, so callers need no check of their own.
  EXPECT_EQ(read_tail(tmp.path / "missing"), "");
  write_file(p, "short\xff");
  EXPECT_EQ(read_tail(p), "short\xEF\xBF\xBD");
}

// The marker is found as plain text, not by parsing TOML: the exact characters "onboarding_done =
// true" count even in a comment or inside longer words, while other spacing or capitals do not. A
// file that is not valid UTF-8 counts as not done, even with the marker in it.
TEST(Onboarding, MarkerTable) {
  struct Case {
    const char* text;
    bool done;
  } cases[] = {
      {"[app]\nonboarding_done = true\n", true},
      {"# onboarding_done = true\n", true},
      {"xonboarding_done = trueish\n", true},
      {"[app]\nonboarding_done=true\n", false},
      {"[app]\nonboarding_done = True\n", false},
      {"[app]\nonboarding_done = false\n", false},
      {"onboarding_done = true\n\xff\xfe", false},  // not valid UTF-8
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.path / "config.local.toml", c.text);
    EXPECT_EQ(is_onboarding_done(tmp.path), c.done) << c.text;
  }
  TempDir none;
  EXPECT_FALSE(is_onboarding_done(none.path));
}

TEST(OpenDataFolder, OnlyForASetValidFolder) {
  TestOS os;
  open_data_folder(os);
  EXPECT_TRUE(os.opened.empty());
  // A folder is set, but its last field, the unicode flag, is false, so nothing may be opened yet.
  os.data = DataDir{"/x/Orvel", "/x/Orvel", false};
  open_data_folder(os);
  EXPECT_TRUE(os.opened.empty());
  os.data->unicode = true;
  open_data_folder(os);
  ASSERT_EQ(os.opened.size(), 1u);
  EXPECT_EQ(os.opened[0], fs::path("/x/Orvel"));
}

/// The process state letter of `pid` from /proc ('Z' zombie), or 0 when it is gone.
char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets.
  // Searching for the last ")" skips it: in "12 (a) b) S 1" the state is two characters after the
  // second bracket.
  const std::size_t close = stat.rfind(')');
  // Covers text that is empty or cut short, so the index below stays in range.
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

TEST(SpawnSidecar, EngineDiesWithTheShell) {
  // The helper plays the shell: it starts a sleeping engine with die_with_shell and is then
  // killed outright, with no chance to stop its child.
  TempDir tmp;
  std::string cmd = std::string(QUILLORY_SPAWN_HELPER) + " " + QUILLORY_FAKE_ENGINE;
  ::setenv("FAKE_ENGINE_MODE", "sleep", 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // The child points its standard output at the pipe and becomes the helper. If that fails, _exit
  // ends it without running the test program's exit handlers a second time.
  if (helper == 0) {
    ::dup2(pipe_fds[1], 1);
    ::execl(QUILLORY_SPAWN_HELPER, QUILLORY_SPAWN_HELPER, QUILLORY_FAKE_ENGINE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // A failed check still ends the helper, and with it (if the guarantee holds) the engine,
  // which would otherwise keep the test runner's output open until it is killed.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      // The test for a positive pid matters: kill with 0 would signal the whole process group of
      // the test runner.
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{helper};
  // The engine inherits the helper's output, so its own lines may come before the pid.
  pid_t engine = 0;
  std::string line;
  char c = 0;
  // Stops at the first pid, after eight lines, or at the end of the pipe. The parent's own write
  // end is closed above, since holding it open would keep that end from ever being seen.
  for (int lines = 0; engine == 0 && lines < 8 && ::read(pipe_fds[0], &c, 1) == 1;) {
    if (c != '\n') {
      line += c;
      continue;
    }
    ++lines;
    // Only a line made wholly of digits is taken as the pid; the engine's own lines contain other
    // characters.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      engine = static_cast<pid_t>(std::atoi(line.c_str()));
    line.clear();
  }
  ::close(pipe_fds[0]);
  ::unsetenv("FAKE_ENGINE_MODE");
  ASSERT_GT(engine, 0) << "the helper printed no pid";
  // The engine must exist before the helper is killed, otherwise its absence afterwards would
  // prove nothing.
  EXPECT_NE(process_state(engine), 0);
  ::kill(helper, SIGKILL);
  int raw = 0;
  ::waitpid(helper, &raw, 0);
  // The helper has been waited for, so its pid may be reused; zero keeps Reaper from signalling a
  // stranger.
  reaper.pid = 0;
  // Any letter other than 'Z' works as a start value; it lets the loop run at least once.
  char state = 'S';
  // Allows about three seconds. A zombie counts as ended: the engine is not this process's child,
  // so collecting it is up to whichever process adopted it.
  for (int i = 0; i < 300 && state != 0 && state != 'Z'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = process_state(engine);
  }
  EXPECT_TRUE(state == 0 || state == 'Z') << "engine still running: " << state;
}

}  // namespace
}  // namespace shell
