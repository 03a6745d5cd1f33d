/*
 * Drives the logging setup through the process-wide root logger: a test calls setup_logging,
 * writes through a named logger, then reads the ring, the log file or a capture handler of its
 * own. Because the root logger, its clock and the registered secrets outlive a test, the fixture
 * takes the level and installs a clock before each one and undoes the changes after it. The manual
 * clock stands still, so whole lines can be compared, timestamp included.
 */
#include "core/foundation/logsetup.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "core/foundation/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace qlog = core::log;

// Leaves the root logger as it found it: the engine's handlers removed, level restored.
class LogSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level has to be read before the test body runs, since setup_logging overwrites it.
    old_level_ = qlog::root().level();
    qlog::set_clock(&clock_);
  }
  void TearDown() override {
    for (const auto& h : qlog::root().handlers())
      if (h->quillory) qlog::root().remove_handler(h);
    qlog::root().set_level(old_level_);
    // The clock is a member of this fixture, so the logger has to let go of the pointer before the
    // member is destroyed.
    qlog::set_clock(nullptr);
    core::clear_secrets();
  }
  // Counts by the quillory flag, so a handler that a test adds itself is left out. The tests
  // expect two without a log file and three with one.
  static int engine_handlers() {
    int n = 0;
    for (const auto& h : qlog::root().handlers()) n += h->quillory ? 1 : 0;
    return n;
  }
  core::ManualClock clock_{1'766'000'000.0, 0};  // 2025-12-17 19:33:20 UTC
  int old_level_ = qlog::WARNING;
  core::TempDir dir_;
};

TEST_F(LogSetup, LevelNames) {
  struct Case {
    const char* text;
    int level;
  };
  // Case is ignored but spaces are not trimmed: " debug" is an unknown name and falls back to
  // INFO, as "verbose" and the empty text do.
  const Case cases[] = {{"debug", qlog::DEBUG},   {"Warn", qlog::WARNING},  {"verbose", qlog::INFO},
                        {" debug", qlog::INFO},   {"ERROR", qlog::ERROR},    {"fatal", qlog::CRITICAL},
                        {"critical", qlog::CRITICAL}, {"NotSet", qlog::NOTSET}, {"", qlog::INFO}};
  for (const auto& c : cases) {
    core::setup_logging(c.text, false);
    EXPECT_EQ(qlog::root().level(), c.level) << c.text;
  }
}

TEST_F(LogSetup, RingKeepsWarningsAboveTheRootLevel) {
  core::setup_logging("ERROR", false);
  auto& log = qlog::get("orvel.test");
  log.warning("w");
  log.error("e %d", 1);
  // The root level filters first, so at ERROR the warning does not reach the ring. The level name
  // is padded to seven characters, which keeps the logger names aligned.
  EXPECT_EQ(core::get_ring()->records(), std::vector<std::string>{"2025-12-17 19:33:20 ERROR   orvel.test: e 1"});

  core::setup_logging("DEBUG", false);
  log.debug("d");
  log.info("i");
  log.warning("w");
  // The second setup starts an empty ring, so the earlier error is gone. At DEBUG the ring still
  // takes only the warning: it has its own threshold below which records are dropped.
  EXPECT_EQ(core::get_ring()->records(), std::vector<std::string>{"2025-12-17 19:33:20 WARNING orvel.test: w"});
}

TEST_F(LogSetup, RingCapacity) {
  core::setup_logging("INFO", false);
  // Writes n0 to n50, one more than the 50 the ring holds, so n0 is pushed out and n1 becomes the
  // oldest.
  for (int i = 0; i < 51; ++i) qlog::get("orvel.test").warning("n%d", i);
  auto kept = core::get_ring()->records();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_NE(kept.front().find("n1"), std::string::npos);
  EXPECT_NE(kept.back().find("n50"), std::string::npos);
  // A size of zero or less is raised to one, so after "a" and "b" a single record remains.
  for (long long size : {0LL, -3LL}) {
    core::setup_logging("INFO", false, std::nullopt, size);
    qlog::get("orvel.test").warning("a");
    qlog::get("orvel.test").warning("b");
    EXPECT_EQ(core::get_ring()->records().size(), 1u);
  }
}

TEST_F(LogSetup, SecondCallReplacesTheEngineHandlersOnly) {
  auto foreign = std::make_shared<qlog::CaptureHandler>();
  qlog::root().add_handler(foreign);
  core::setup_logging("INFO", true, dir_.path());
  auto first_ring = core::get_ring();
  qlog::get("orvel.test").warning("one");
  core::setup_logging("INFO", true, dir_.path());
  EXPECT_EQ(engine_handlers(), 3);
  EXPECT_NE(core::get_ring(), first_ring);
  EXPECT_TRUE(core::get_ring()->records().empty());
  qlog::get("orvel.test").warning("two");
  // The foreign handler stays attached across both setups and sees both records, while the new
  // ring started empty.
  EXPECT_EQ(foreign->messages(), (std::vector<std::string>{"one", "two"}));
  qlog::root().remove_handler(foreign);
  // Both records reached the file once each: one file handler at a time.
  EXPECT_EQ(core::read_file(dir_ / "quillory.log"),
            "2025-12-17 19:33:20 WARNING orvel.test: one\n2025-12-17 19:33:20 WARNING orvel.test: two\n");
}

TEST_F(LogSetup, NoFileWhenToFileIsOff) {
  core::setup_logging("INFO", false, dir_ / "logs");
  qlog::get("orvel.test").warning("x");
  // The folder itself must not appear either: with the file switched off, the given path is not
  // touched.
  EXPECT_FALSE(fs::exists(dir_ / "logs"));
  EXPECT_EQ(engine_handlers(), 2);
}

TEST_F(LogSetup, UnavailableFileWarnsOnTheConsoleOnly) {
  // A regular file where a parent folder is needed makes creating the log folder fail, whatever
  // rights the test runs with.
  dir_.write("blocker", "a file where the folder should be");
  auto foreign = std::make_shared<qlog::CaptureHandler>();
  qlog::root().add_handler(foreign);
  core::setup_logging("INFO", true, dir_ / "blocker" / "logs");
  EXPECT_EQ(engine_handlers(), 2);
  // Setup does not throw. It reports through the root logger, which the foreign handler sees
  // because it was attached beforehand.
  ASSERT_EQ(foreign->records().size(), 1u);
  EXPECT_EQ(foreign->records()[0].name, "root");
  EXPECT_EQ(foreign->messages()[0].rfind("logsetup: файл-лог недоступен (", 0), 0u);
  EXPECT_NE(foreign->messages()[0].find(") — пишу только в консоль"), std::string::npos);
  // The notice about the log file is kept out of the ring, yet the ring works for the records that
  // follow.
  EXPECT_TRUE(core::get_ring()->records().empty());
  qlog::get("orvel.test").warning("still logging");
  EXPECT_EQ(core::get_ring()->records().size(), 1u);
  qlog::root().remove_handler(foreign);
}

TEST_F(LogSetup, FileRotatesBeforeAFullLine) {
  // The line logged below takes 42 bytes with its newline, so appending it would give 512,032
  // bytes. Rotation happens before the write, and the line lands alone in a new file.
  dir_.write("quillory.log", std::string(511990, 'x'));
  dir_.write("quillory.log.1", "old one");
  dir_.write("quillory.log.2", "old two");
  core::setup_logging("INFO", true, dir_.path());
  qlog::get("orvel.t").warning("line");
  EXPECT_EQ(core::read_file(dir_ / "quillory.log"), "2025-12-17 19:33:20 WARNING orvel.t: line\n");
  EXPECT_EQ(core::read_file(dir_ / "quillory.log.1").size(), 511990u);
  // The backups shift by one: "old one" moves from .1 to .2 and replaces "old two".
  EXPECT_EQ(core::read_file(dir_ / "quillory.log.2"), "old one");
}

TEST_F(LogSetup, RecentErrorsFromTheFile) {
  EXPECT_TRUE(core::read_recent_errors_from_file(dir_.path()).empty());
  std::string text;
  // Twenty warnings and one error qualify, 21 in all. The last 15 are w6 to w19 and the error, so
  // six are cut from the front; the INFO line and the traceback lines do not count.
  for (int i = 0; i < 20; ++i) text += "2025-01-01 00:00:00 WARNING orvel.x: w" + std::to_string(i) + "\n";
  text += "2025-01-01 00:00:00 INFO    orvel.x: fine\n";
  text += "2025-01-01 00:00:00 ERROR   orvel.x: boom\nTraceback (most recent call last):\n  at f\nError: boom\n";
  dir_.write("quillory.log", text);
  dir_.write("quillory.log.1", "2025-01-01 00:00:00 ERROR   orvel.x: only in the backup\n");
  auto lines = core::read_recent_errors_from_file(dir_.path(), 15);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines.front(), "2025-01-01 00:00:00 WARNING orvel.x: w6");
  EXPECT_EQ(lines.back(), "2025-01-01 00:00:00 ERROR   orvel.x: boom");
  // The level word is enough to select a line, without a timestamp or logger name in front.
  dir_.write("quillory.log", "a WARNING b\nc ERROR  d\ne CRITICAL f\ng INFO h\n");
  EXPECT_EQ(core::read_recent_errors_from_file(dir_.path()).size(), 3u);
}

TEST_F(LogSetup, SecretsAreMaskedInEveryOutput) {
  core::register_secret("tok-1234567890abcdef");
  core::register_secret("ab");  // too short to mask
  core::setup_logging("INFO", true, dir_.path());
  auto& log = qlog::get("orvel.test");
  // The secret arrives as a format argument, so masking has to act on the finished text and not on
  // the format string.
  log.warning("token %s in use, ab", "tok-1234567890abcdef");
  try {
    throw std::runtime_error("bad tok-1234567890abcdef");
  } catch (...) {
    // The exception's own text is written along with the message and needs the same masking.
    log.exception("failed");
  }
  std::string file = core::read_file(dir_ / "quillory.log");
  EXPECT_EQ(file.find("tok-1234567890abcdef"), std::string::npos) << file;
  EXPECT_NE(file.find("token *** in use, ab"), std::string::npos) << file;
  EXPECT_NE(file.find("bad ***"), std::string::npos) << file;
  for (const auto& line : core::get_ring()->records())
    EXPECT_EQ(line.find("tok-1234567890abcdef"), std::string::npos) << line;
  // Each occurrence in the text is replaced, not just the first.
  EXPECT_EQ(core::redact("x tok-1234567890abcdef y tok-1234567890abcdef"), "x *** y ***");
}

TEST_F(LogSetup, LogFilePathDefaultsToTheDataFolder) {
  EXPECT_EQ(core::log_file_path(dir_.path()), dir_ / "quillory.log");
  EXPECT_EQ(core::log_file_path(), core::app_data_dir() / "quillory.log");
}

}  // namespace
