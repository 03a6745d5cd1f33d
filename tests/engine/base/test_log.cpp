/*
 * Exercises the logging layer along a record's whole path: the logger's level check, the handlers
 * on that logger and its ancestors, and the formatted line that ends up in memory, in a file or on
 * stderr. Loggers are found by name and outlive a single test, so a test that changes a level, the
 * propagation or the handlers puts them back before it ends. Tests that compare time stamps create
 * a FixedClock first, because it replaces the clock shared by the whole logging layer. Threaded
 * tests join their threads before they read results.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace qlog = core::log;

namespace {

// Records stamped 2026-12-21 22:05:53.250 local time at UTC+3.
struct FixedClock {
  // 1797879953 is 19:05:53 UTC, and the offset of 3 * 3600 seconds makes it 22:05:53. The fraction
  // .25 shows up as ",250" where milliseconds are printed.
  core::ManualClock clock{1797879953.25, 3 * 3600};
  FixedClock() { qlog::set_clock(&clock); }
  // Unhooks the clock before the member is destroyed, so the logging layer is not left with a
  // dangling pointer.
  ~FixedClock() { qlog::set_clock(nullptr); }
};

// Builds a record by hand for tests that feed a handler or formatter directly, bypassing loggers
// and their level checks. The stamp is fixed only while a FixedClock is alive.
qlog::Record make_record(int level, std::string name, std::string message) {
  qlog::Record r;
  r.created = qlog::clock().time();
  r.level = level;
  r.name = std::move(name);
  r.message = std::move(message);
  return r;
}

}  // namespace

TEST(Log, LevelNames) {
  struct Case {
    const char* text;
    std::optional<int> level;
  };
  // Case is ignored and the short forms count, but blanks are not trimmed. "notset" is a known
  // name, so it gives a level and not nullopt.
  const Case cases[] = {{"debug", qlog::DEBUG}, {"Warn", qlog::WARNING}, {"FATAL", qlog::CRITICAL},
                        {"verbose", std::nullopt}, {" debug", std::nullopt}, {"notset", qlog::NOTSET}};
  for (const auto& c : cases) EXPECT_EQ(qlog::level_from_name(c.text), c.level) << c.text;
  EXPECT_EQ(qlog::level_name(25), "Level 25");
}

TEST(Log, LineFormatsMatchPythonLogging) {
  FixedClock fc;
  const qlog::Formatter console(qlog::kLineFormat, std::string(qlog::kConsoleDateFmt));
  const qlog::Formatter file(qlog::kLineFormat, std::string(qlog::kFileDateFmt));
  const qlog::Formatter plain("%(asctime)s %(message)s");
  auto r = make_record(qlog::INFO, "orvel.config", "конфиг загружен");
  // The level is padded to 7 characters, then one space follows: INFO gets 3 + 1 blanks. CRITICAL
  // has 8 and is kept whole, which shifts the rest of the line by one.
  EXPECT_EQ(console.format(r), "22:05:53 INFO    orvel.config: конфиг загружен");
  EXPECT_EQ(file.format(r), "2026-12-21 22:05:53 INFO    orvel.config: конфиг загружен");
  // Without a date format the stamp carries milliseconds after a comma.
  EXPECT_EQ(plain.format(r), "2026-12-21 22:05:53,250 конфиг загружен");
  r.level = qlog::CRITICAL;
  r.exc_text = "std::runtime_error: boom";
  EXPECT_EQ(console.format(r), "22:05:53 CRITICAL orvel.config: конфиг загружен\nstd::runtime_error: boom");
}

TEST(Log, RecordsPropagateToRootAndRespectLevels) {
  qlog::ScopedCapture cap("", qlog::WARNING);
  auto& lg = qlog::get("orvel.test_prop");
  lg.info("скрыто %d", 1);
  lg.warning("видно %d %r", 2, "x");
  ASSERT_EQ(cap->messages(), std::vector<std::string>{"видно 2 'x'"});
  EXPECT_EQ(cap->records()[0].name, "orvel.test_prop");
  // The logger's own level now overrides the inherited WARNING. The debug record still reaches the
  // capture at the root, so an ancestor's level is not checked again on the way up.
  lg.set_level(qlog::DEBUG);
  lg.debug("отладка");
  lg.set_level(qlog::NOTSET);
  EXPECT_EQ(cap->messages().size(), 2u);
  lg.warning("100%");  // no arguments: taken literally
  EXPECT_EQ(cap->messages().back(), "100%");
}

TEST(Log, ExceptionAppendsItsText) {
  qlog::ScopedCapture cap("", qlog::DEBUG);
  try {
    throw std::runtime_error("сбой");
  } catch (...) {
    // Takes no exception argument: it picks up the one being handled, so it has to be called
    // inside the catch block.
    qlog::get("orvel.test_exc").exception("ошибка %s", "x");
  }
  const auto recs = cap->records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, qlog::ERROR);
  EXPECT_EQ(recs[0].exc_text, "std::runtime_error: сбой");
}

TEST(Log, NestedExceptionsShowTheirCauseFirst) {
  std::exception_ptr error;
  try {
    try {
      throw std::invalid_argument("плохой файл");
    } catch (...) {
      // Stores the invalid_argument inside the new runtime_error; the text below must list that
      // inner cause before the outer error.
      std::throw_with_nested(std::runtime_error("загрузка не удалась"));
    }
  } catch (...) {
    error = std::current_exception();
  }
  const std::string text = qlog::exception_text(error);
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("std::invalid_argument: плохой файл\n\nThe above exception was the direct cause", 0), 0u) << text;
  EXPECT_NE(text.find("загрузка не удалась"), std::string::npos);
  EXPECT_EQ(qlog::exception_text(nullptr), "NoneType: None");
}

TEST(Log, RingKeepsLatestWarnings) {
  FixedClock fc;
  auto ring = std::make_shared<qlog::RingBufferHandler>(50);
  auto& lg = qlog::get("orvel.test_ring");
  lg.set_propagate(false);
  lg.set_level(qlog::DEBUG);
  lg.add_handler(ring);
  // Writes w0 to w50, one more than the capacity, so w0 is pushed out and w1 becomes the oldest.
  for (int i = 0; i < 51; ++i) lg.warning("w%d", i);
  // Sent last on purpose: the logger lets it through at DEBUG, so if the ring kept it, it would be
  // the back entry instead of w50.
  lg.info("info");
  const auto texts = ring->records();
  ASSERT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts.front(), "2026-12-21 22:05:53 WARNING orvel.test_ring: w1");
  EXPECT_EQ(texts.back(), "2026-12-21 22:05:53 WARNING orvel.test_ring: w50");
  ring->clear();
  EXPECT_TRUE(ring->records().empty());
  // Zero and negative capacities are raised to 1.
  EXPECT_EQ(qlog::RingBufferHandler(0).capacity(), 1u);
  EXPECT_EQ(qlog::RingBufferHandler(-5).capacity(), 1u);
  lg.remove_handler(ring);
  lg.set_propagate(true);
  lg.set_level(qlog::NOTSET);
}

TEST(Log, FileRotatesBeforePassingTheThreshold) {
  FixedClock fc;
  core::TempDir dir;
  const auto path = dir / "quillory.log";
  // 511990 bytes plus the 33 of the new line make 512023, which passes the default threshold. The
  // handler must therefore rotate before it writes.
  core::write_file(path, std::string(511990, 'x'));
  core::write_file(dir / "quillory.log.1", "old1");
  core::write_file(dir / "quillory.log.2", "old2");
  {
    // The inner scope destroys the handler before the files are read.
    qlog::RotatingFileHandler h(path);
    // "2026-12-21 22:05:53 ERROR   a: m" is 32 bytes plus the line break.
    h.handle(make_record(qlog::ERROR, "a", "m"));
  }
  EXPECT_EQ(core::read_file(path), "2026-12-21 22:05:53 ERROR   a: m\n");
  EXPECT_EQ(core::read_file(dir / "quillory.log.1").size(), 511990u);
  // The backups move up by one: the old log becomes .1, and "old1" takes the place of "old2" in
  // .2.
  EXPECT_EQ(core::read_file(dir / "quillory.log.2"), "old1");
}

TEST(Log, EmptyFileNeverRotates) {
  core::TempDir dir;
  const auto path = dir / "quillory.log";
  {
    qlog::RotatingFileHandler h(path, 10);
    // The line is far over the threshold of 10, but rotating an empty file would only create an
    // empty backup, so it is written where it is.
    h.handle(make_record(qlog::ERROR, "a", std::string(50, 'y')));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "quillory.log.1"));
  EXPECT_GT(core::read_file(path).size(), 50u);
}

TEST(Log, FileThatCannotOpenThrows) {
  // The file is opened in the constructor, so a bad path shows up at once and not at the first
  // record.
  EXPECT_THROW(qlog::RotatingFileHandler("/nonexistent-dir/x/quillory.log"), qlog::LogFileError);
}

TEST(Log, RecentErrorsAreReadBackFromTheFile) {
  core::TempDir dir;
  std::string body;
  for (int i = 0; i < 20; ++i) body += "2026-12-21 10:00:00 WARNING orvel.x: w" + std::to_string(i) + "\n";
  // The three endings \n, \r\n and a lone \r must each end a line. The INFO line and the trace
  // line after the error must not be returned.
  body += "2026-12-21 10:00:00 INFO    orvel.x: i\r\n";
  body += "2026-12-21 10:00:00 ERROR   orvel.x: e\xFF\r";
  body += "std::runtime_error: trace line\n";
  const auto path = dir.write("quillory.log", body);
  const auto got = qlog::read_recent_errors(path, 15);
  ASSERT_EQ(got.size(), 15u);
  // 20 warnings and one error make 21 matches; the last 15 are w6 to w19 plus the error.
  EXPECT_EQ(got.front(), "2026-12-21 10:00:00 WARNING orvel.x: w6");
  // The invalid byte FF is replaced by U+FFFD, so damaged text does not stop the reading.
  EXPECT_EQ(got.back(), "2026-12-21 10:00:00 ERROR   orvel.x: e\uFFFD");
  EXPECT_TRUE(qlog::read_recent_errors(dir / "missing.log").empty());
}

TEST(Log, ConcurrentRecordsNeverInterleave) {
  auto cap = std::make_shared<qlog::CaptureHandler>();
  auto& lg = qlog::get("orvel.test_threads");
  lg.set_propagate(false);
  lg.set_level(qlog::DEBUG);
  lg.add_handler(cap);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&lg, t] {
      // The thread number is captured by value, because the loop variable changes while the
      // threads run.
      for (int i = 0; i < 200; ++i) lg.info("t%d i%d", t, i);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(cap->records().size(), 800u);
  lg.remove_handler(cap);
  lg.set_propagate(true);
  lg.set_level(qlog::NOTSET);
}

namespace {

// Redirects the process's stderr into a file while alive; text() gives what was written.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr.txt") {
    // Flushes what is already buffered to the real stderr, so that it does not land in the file.
    std::fflush(stderr);
    saved_ = ::dup(2);
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    // Descriptor 2 is a duplicate of its own, so closing the stream does not end the redirection.
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  // Puts stderr back before reading, so output written after this call is no longer captured.
  std::string text() {
    restore();
    return core::read_file(path_);
  }

 private:
  // Can run twice, from text() and again from the destructor: saved_ is -1 after the first run,
  // and the second returns at once.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before path_, whose initializer uses it.
  core::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

// Stands in for a handler whose output fails on each record.
class ThrowingHandler : public qlog::Handler {
 protected:
  void emit(const qlog::Record&) override { throw std::runtime_error("disk full"); }
};

}  // namespace

TEST(Log, WithoutHandlersWarningsReachStderrAsBareMessages) {
  // A logger cut off from the root behaves like a process before logging is set up.
  auto& lg = qlog::get("orvel.test_bare");
  lg.set_propagate(false);
  StderrCapture err;
  lg.info("не видно");
  lg.warning("конфиг: неизвестный ключ %r", "x");
  lg.error("ошибка");
  // Only the message is written, without time, level or name, and the info record is left out.
  EXPECT_EQ(err.text(), "конфиг: неизвестный ключ 'x'\nошибка\n");
  lg.set_propagate(true);
}

TEST(Log, FailuresInsideLoggingNeverReachTheCaller) {
  auto& lg = qlog::get("orvel.test_fail");
  lg.set_propagate(false);
  auto bad = std::make_shared<ThrowingHandler>();
  auto cap = std::make_shared<qlog::CaptureHandler>();
  // The failing handler is added ahead of the capture, which must get the record all the same.
  lg.add_handler(bad);
  lg.add_handler(cap);
  StderrCapture err;
  EXPECT_NO_THROW(lg.warning("первый"));
  // This record never gets a message, so the capture ends up with the first one only, and the
  // format error is reported on stderr.
  EXPECT_NO_THROW(lg.warning("%d", "не число"));  // a template that cannot be filled
  const std::string text = err.text();
  EXPECT_NE(text.find("--- Logging error ---"), std::string::npos);
  EXPECT_NE(text.find("disk full"), std::string::npos);
  EXPECT_NE(text.find("%d format: a real number is required, not str"), std::string::npos);
  // The other handler still got the first record.
  EXPECT_EQ(cap->messages(), std::vector<std::string>{"первый"});
  lg.remove_handler(bad);
  lg.remove_handler(cap);
  lg.set_propagate(true);
}

TEST(Log, HandlerLevelsFilterIndependently) {
  auto& lg = qlog::get("orvel.test_hlevel");
  lg.set_propagate(false);
  lg.set_level(qlog::DEBUG);
  auto all = std::make_shared<qlog::CaptureHandler>();
  // The logger passes everything from DEBUG up, so the difference between the two lists comes from
  // this handler's own level.
  auto errors = std::make_shared<qlog::CaptureHandler>(qlog::ERROR);
  lg.add_handler(all);
  lg.add_handler(errors);
  lg.debug("d");
  lg.warning("w");
  lg.critical("c");
  EXPECT_EQ(all->messages(), (std::vector<std::string>{"d", "w", "c"}));
  EXPECT_EQ(errors->messages(), std::vector<std::string>{"c"});
  lg.remove_handler(all);
  lg.remove_handler(errors);
  lg.set_level(qlog::NOTSET);
  lg.set_propagate(true);
}

TEST(Log, StreamHandlerWritesConsoleLines) {
  FixedClock fc;
  core::TempDir dir;
  const auto path = dir / "console.txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  {
    qlog::StreamHandler h(f);
    h.set_formatter(qlog::Formatter(qlog::kLineFormat, std::string(qlog::kConsoleDateFmt)));
    h.handle(make_record(qlog::WARNING, "root", "logsetup: файл-лог недоступен (x) — пишу только в консоль"));
  }
  // The test closes the stream itself after the handler is gone; closing also flushes it before
  // the file is read.
  std::fclose(f);
  EXPECT_EQ(core::read_file(path), "22:05:53 WARNING root: logsetup: файл-лог недоступен (x) — пишу только в консоль\n");
}

TEST(Log, RootIsNamedRootAndChildrenFindTheirParents) {
  EXPECT_EQ(&qlog::get("root"), &qlog::root());
  EXPECT_EQ(qlog::root().name(), "root");
  // Only the deepest name is requested, yet its parent is already a logger of its own, so the
  // levels in between are created along the way.
  auto& deep = qlog::get("orvel.test_tree.deep");
  ASSERT_NE(deep.parent(), nullptr);
  EXPECT_EQ(deep.parent()->name(), "orvel.test_tree");
  EXPECT_EQ(deep.parent()->parent(), &qlog::get("orvel"));
  qlog::get("orvel.test_tree").set_level(qlog::ERROR);
  // With no level of its own, a logger takes that of the nearest ancestor that has one.
  EXPECT_EQ(deep.effective_level(), qlog::ERROR);
  qlog::get("orvel.test_tree").set_level(qlog::NOTSET);
}

TEST(Log, ConcurrentWritersRotateWithoutLosingOrTearingLines) {
  core::TempDir dir;
  const auto path = dir / "quillory.log";
  // A line takes 85 bytes with its break, so 800 lines are 68000 bytes, or about 18 files below
  // 4000. With 100 backups allowed, none is dropped and the lines can be counted.
  auto file = std::make_shared<qlog::RotatingFileHandler>(path, 4000, 100);
  auto& lg = qlog::get("orvel.test_rotate_threads");
  lg.set_propagate(false);
  lg.set_level(qlog::DEBUG);
  lg.add_handler(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&lg, t] {
      for (int i = 0; i < 200; ++i) lg.warning("поток %d запись %03d", t, i);
    });
  for (auto& th : threads) th.join();
  lg.remove_handler(file);
  // Lets go of the handler once the logger has dropped it, so the log is closed before the
  // directory is read.
  file.reset();
  std::size_t lines = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string body = core::read_file(entry.path());
    EXPECT_LT(body.size(), 4000u) << entry.path();
    for (const std::string& line : core::text::split_lf_cr(body)) {
      ++lines;
      // A torn line would lack this middle part, and a lost one would lower the total of 800.
      EXPECT_NE(line.find(" WARNING orvel.test_rotate_threads: поток "), std::string::npos) << line;
    }
  }
  EXPECT_EQ(lines, 800u);
  lg.set_level(qlog::NOTSET);
  lg.set_propagate(true);
}
