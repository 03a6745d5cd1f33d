// test_cues.cpp: the sound cues on each kind of system, through a fake sound facility.
#include "core/audio/cues.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <latch>
#include <mutex>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace {

using core::Cues;
using core::Tone;
using platform::Os;

// Records every call; beep() can be held until the test lets it go, or made to fail.
class FakeSound : public platform::Sound {
 public:
  explicit FakeSound(Os os) : os_(os) {}

  Os os() const override { return os_; }
  // A returned text is the error and nullopt means beep can be used. The call is counted, so a
  // test can prove that nothing was looked up.
  std::optional<std::string> prepare_beep() override {
    std::lock_guard lock(mu_);
    ++lookups;
    return beep_missing ? std::optional<std::string>("no beep") : std::nullopt;
  }
  // The tone is recorded and announced before the wait, so wait_calls() sees it while it is still
  // held. The wait gives up the mutex, which lets release() and wait_calls() in. A fake that isn't
  // released keeps the calling thread here.
  std::optional<std::string> beep(int frequency_hz, int duration_ms) override {
    std::unique_lock lock(mu_);
    // 16 bytes is the Linux limit for a thread name with its closing zero; "feedback-error" takes
    // 15 of them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    tones.push_back({frequency_hz, duration_ms});
    thread_names.emplace_back(name);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released; });
    if (fail_beeps) return std::string("The device is not ready");
    return std::nullopt;
  }
  // Here a value is the path found and nullopt means there is none, the reverse of the error
  // results of the other calls.
  std::optional<std::string> find_afplay() override {
    std::lock_guard lock(mu_);
    ++lookups;
    return afplay;
  }
  // Returns at once, without the hold that beep() has, so tests of the mac path need no release().
  std::optional<std::string> spawn_detached(const std::string& program, const std::string& argument) override {
    std::lock_guard lock(mu_);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    spawns.emplace_back(program, argument);
    thread_names.emplace_back(name);
    cv_.notify_all();
    return spawn_error;
  }

  // Stays in force: once released, later tones pass straight through, so one call is enough for a
  // cue of two tones.
  void release() {
    std::lock_guard lock(mu_);
    released = true;
    cv_.notify_all();
  }
  // Waits until n tones or spawns were seen; false after a generous bound (a hung cue thread).
  bool wait_calls(std::size_t n) {
    // Tones and spawns are added together, so the same wait serves both systems. The test is "at
    // least n", as further calls may arrive before the waiter wakes.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return tones.size() + spawns.size() >= n; });
  }

  // Shared by prepare_beep() and find_afplay().
  int lookups = 0;
  // Set this and the other switches before the call that reads them; the beep check already runs
  // while Cues is being constructed.
  bool beep_missing = false;
  bool fail_beeps = false;
  bool released = false;
  std::optional<std::string> afplay;
  // Handed back by spawn_detached() after it has recorded the call; nullopt stands for a started
  // program.
  std::optional<std::string> spawn_error;
  std::vector<Tone> tones;
  std::vector<std::pair<std::string, std::string>> spawns;
  // One entry for each tone or spawn, in the order they came.
  std::vector<std::string> thread_names;

 private:
  Os os_;
  // Guards what the cue threads write. Tests read the public fields without it, so they first wait
  // for the call or the log record they expect.
  std::mutex mu_;
  std::condition_variable cv_;
};

struct CuesFixture : testing::Test {
  core::log::ScopedCapture logs{"orvel.feedback"};
};

// "done" is the one cue with two tones, which the Windows tests below use to tell the first tone
// from the rest.
TEST(CueTables, TonesAndSounds) {
  EXPECT_EQ(core::cue_tones("start"), (std::vector<Tone>{{880, 90}}));
  EXPECT_EQ(core::cue_tones("stop"), (std::vector<Tone>{{660, 70}}));
  EXPECT_EQ(core::cue_tones("done"), (std::vector<Tone>{{1175, 70}, {1568, 90}}));
  EXPECT_EQ(core::cue_tones("error"), (std::vector<Tone>{{300, 220}}));
  EXPECT_EQ(core::cue_mac_sound("start"), "Tink");
  EXPECT_EQ(core::cue_mac_sound("stop"), "Pop");
  EXPECT_EQ(core::cue_mac_sound("done"), "Glass");
  EXPECT_EQ(core::cue_mac_sound("error"), "Basso");
}

TEST_F(CuesFixture, DisabledLooksNothingUpOnAnySystem) {
  for (Os os : {Os::windows, Os::macos, Os::other}) {
    // One capture serves all three rounds, so the previous system's debug line has to go first.
    logs->clear();
    auto sound = std::make_shared<FakeSound>(os);
    Cues f(false, sound);
    f.done();
    EXPECT_EQ(sound->lookups, 0);
    EXPECT_FALSE(f.enabled());
    EXPECT_TRUE(logs->messages_at(core::log::WARNING).empty());
    EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::ElementsAre("feedback: [done] (звук выключен)"));
    EXPECT_TRUE(sound->tones.empty());
  }
}

// The cue stays enabled here although nothing can be played, and its log text says sound is
// unavailable, not switched off.
TEST_F(CuesFixture, OtherSystemsOnlyLog) {
  auto sound = std::make_shared<FakeSound>(Os::other);
  Cues f(true, sound);
  EXPECT_TRUE(f.enabled());
  f.start();
  EXPECT_EQ(sound->lookups, 0);
  EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::ElementsAre("feedback: [start] (звук недоступен)"));
}

TEST_F(CuesFixture, WindowsPlaysTheToneListOnItsOwnThread) {
  auto sound = std::make_shared<FakeSound>(Os::windows);
  Cues f(true, sound);
  f.done();  // returns while the first tone is still held by the fake
  // The first tone is held until release(), so getting here shows that done() didn't play it on
  // this thread. Played by the caller, it would hang in the line above.
  ASSERT_TRUE(sound->wait_calls(1));
  sound->release();
  // The second tone can only start once the first has returned, so it is waited for after the
  // release.
  ASSERT_TRUE(sound->wait_calls(2));
  EXPECT_EQ(sound->tones, (std::vector<Tone>{{1175, 70}, {1568, 90}}));
  EXPECT_THAT(sound->thread_names, testing::Each(std::string("feedback-done")));
  EXPECT_TRUE(logs->records().empty());
}

TEST_F(CuesFixture, AFailingToneEndsItsCue) {
  auto sound = std::make_shared<FakeSound>(Os::windows);
  sound->fail_beeps = true;
  // Released in advance, so the failing tone returns at once instead of being held.
  sound->release();
  Cues f(true, sound);
  f.done();
  // The log record is written after beep() has returned on the cue's thread; waiting for the tone
  // alone could look too early.
  ASSERT_TRUE(logs->wait_for_count(1, 10.0));
  // The 1568 Hz tone of "done" must be missing: the first error ends the list.
  EXPECT_EQ(sound->tones, (std::vector<Tone>{{1175, 70}}));
  EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::ElementsAre("feedback: Beep error: The device is not ready"));
}

TEST_F(CuesFixture, WindowsWithoutBeepTurnsItselfOff) {
  auto sound = std::make_shared<FakeSound>(Os::windows);
  // Has to be set before Cues is built, since the check below expects it to be off before a cue is
  // asked for.
  sound->beep_missing = true;
  Cues f(true, sound);
  EXPECT_FALSE(f.enabled());
  EXPECT_THAT(logs->messages_at(core::log::WARNING), testing::ElementsAre("feedback: Beep недоступен — звук отключён"));
  // A later cue takes the same path as one disabled by the caller: one debug line and no second
  // warning.
  f.error();
  EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::ElementsAre("feedback: [error] (звук выключен)"));
}

TEST_F(CuesFixture, MacStartsAfplayOnTheSystemSound) {
  auto sound = std::make_shared<FakeSound>(Os::macos);
  sound->afplay = "/usr/bin/afplay";
  Cues f(true, sound);
  f.error();
  ASSERT_TRUE(sound->wait_calls(1));
  // The program found is passed on unchanged, and the cue's sound name becomes a full path:
  // "Basso" gives /System/Library/Sounds/Basso.aiff.
  EXPECT_EQ(sound->spawns.at(0), std::make_pair(std::string("/usr/bin/afplay"), std::string("/System/Library/Sounds/Basso.aiff")));
  EXPECT_EQ(sound->thread_names.at(0), "feedback-error");
}

// The fake's `afplay` is left empty. Two cues are asked for, so a warning given for each of them
// would show up as a second entry.
TEST_F(CuesFixture, MacWithoutAfplayWarnsOnce) {
  auto sound = std::make_shared<FakeSound>(Os::macos);
  Cues f(true, sound);
  f.start();
  f.stop();
  EXPECT_FALSE(f.enabled());
  EXPECT_THAT(logs->messages_at(core::log::WARNING), testing::ElementsAre("feedback: afplay недоступен — звук отключён"));
  EXPECT_THAT(logs->messages_at(core::log::DEBUG),
              testing::ElementsAre("feedback: [start] (звук выключен)", "feedback: [stop] (звук выключен)"));
}

TEST_F(CuesFixture, MacSpawnFailureIsLogged) {
  auto sound = std::make_shared<FakeSound>(Os::macos);
  sound->afplay = "/opt/afplay";
  sound->spawn_error = "No such file or directory";
  Cues f(true, sound);
  f.stop();
  // Waits for the record and not for the spawn, because the error is logged after the spawn call
  // has returned.
  ASSERT_TRUE(logs->wait_for_count(1, 10.0));
  EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::ElementsAre("feedback(mac): afplay: No such file or directory"));
}

TEST(PosixSound, FindsAfplayOnThePath) {
  core::TempDir tmp;
  const auto exe = tmp.write("bin/afplay", "#!/bin/sh\n");
  // The file needs its execute bit to count as a program on the PATH.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Copied before the change, as setenv() may invalidate the pointer getenv() returned.
  const std::string saved = old ? old : "";
  // The first folder doesn't exist, so the search has to pass over it and go on to the second.
  setenv("PATH", (tmp.path().string() + "/none:" + (tmp.path() / "bin").string()).c_str(), 1);
  auto found = platform::system_sound()->find_afplay();
  // Put back before the skip and the check, so that neither leaves the changed PATH to later
  // tests.
  setenv("PATH", saved.c_str(), 1);
  if (std::filesystem::exists("/usr/bin/afplay")) GTEST_SKIP() << "a real afplay is installed";
  EXPECT_EQ(found, exe.string());
}

TEST(PosixSound, SpawnsWithoutWaiting) {
  core::TempDir tmp;
  auto sound = platform::system_sound();
  EXPECT_EQ(sound->spawn_detached("/bin/sh", "-c"), std::nullopt);  // sh -c with no command exits at once
  // A program that can't be started is reported by the call itself, even though it doesn't wait
  // for programs that do start.
  auto err = sound->spawn_detached((tmp.path() / "missing").string(), "x");
  EXPECT_TRUE(err.has_value());
}

}  // namespace
