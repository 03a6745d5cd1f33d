// test_recorder.cpp: the recorder over the scripted backend: device values, recording and
// mono mixing, the fallback order, stream hand-over between stop and cancel, resampling.
#include "core/audio/recorder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "base/log.hpp"
#include "support/scripted_audio.hpp"

namespace {

using core::DeviceValue;
using core::HostApiKind;
using core::Recorder;
using core::RecorderError;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::ScriptedBackend;

// Blank text means the default device. Other text is trimmed, then becomes an index only if it
// reads wholly as an integer that fits: " 7 " and "007" give 7, while "7a", "--1" and a
// twenty-digit number stay text and are later matched as names. "-1" does become an index, so
// rejecting it is left to the resolving step.
TEST(CoerceDevice, MapsTextToDefaultIndexOrName) {
  struct Case {
    DeviceValue in;
    DeviceValue out;
  };
  const Case cases[] = {
      {std::monostate{}, std::monostate{}},
      {std::string(""), std::monostate{}},
      {std::string("   "), std::monostate{}},
      {7, 7},
      {std::string(" 7 "), 7},
      {std::string("-1"), -1},
      {std::string("007"), 7},
      {std::string("--1"), std::string("--1")},
      {std::string("-"), std::string("-")},
      {std::string("7a"), std::string("7a")},
      {std::string("  USB Mic  "), std::string("USB Mic")},
      {std::string("99999999999999999999"), std::string("99999999999999999999")},
  };
  for (const Case& c : cases) EXPECT_EQ(core::coerce_device(c.in), c.out) << core::device_text(c.in);
}

// The default prints as None, an index bare and a name in single quotes, so a log line shows
// whether "3" was held as text or as a number.
TEST(DeviceArg, PrintsLikePythonRepr) {
  EXPECT_EQ(core::pyfmt("%r", core::device_arg(std::monostate{})), "None");
  EXPECT_EQ(core::pyfmt("%r", core::device_arg(3)), "3");
  EXPECT_EQ(core::pyfmt("%r", core::device_arg(std::string("USB"))), "'USB'");
}

// A small machine: host 0 MME, 1 WASAPI; default input 1. The merged list is
// Headset Mic (default, WASAPI index 3), then USB Mic (2).
void small_machine(ScriptedBackend& b) {
  // Indices follow the order of the add calls, and the tests below use them as plain numbers. Put
  // new devices at the end, as some tests do with 4 and 5, or the expected attempts and errors
  // shift.
  const int mme = b.add_host("MME", HostApiKind::mme);
  const int wasapi = b.add_host("Windows WASAPI", HostApiKind::wasapi);
  b.add("Speakers", mme, 0, 2);     // 0: output only
  b.add("Headset Mic", mme, 1);     // 1
  b.add("USB Mic", mme, 2);         // 2
  b.add("Headset Mic", wasapi, 1);  // 3
  // The default is the MME entry of the headset, while the merged list offers the same microphone
  // by its WASAPI entry 3. That is why a failing default is followed by 3 and then 2.
  b.default_in = 1;
  b.default_out = 0;
}

// Each test gets its own scripted backend, filled before the body runs, and a capture of the
// recorder's log. Recorders from make share that backend through its loader, so a test can script
// errors, deliver blocks and inspect the streams from outside.
struct RecorderFixture : testing::Test {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  // These repeat the numbers add_host returns in small_machine; the hosts must be added in the
  // same order there.
  const int mme = 0, wasapi = 1;
  core::log::ScopedCapture logs{"orvel.recorder"};

  RecorderFixture() { small_machine(*backend); }
  Recorder make(int rate = 16000, int channels = 1, DeviceValue device = {}) {
    return Recorder(rate, channels, std::move(device), backend->loader());
  }
};

// The loader may run only once audio is needed, so a recorder can be built on a machine whose
// audio library is absent and the error comes from start instead.
TEST_F(RecorderFixture, ConstructionTouchesNoAudio) {
  bool loaded = false;
  Recorder r(16000, 1, {}, [&]() -> std::shared_ptr<core::AudioBackend> {
    loaded = true;
    return backend;
  });
  EXPECT_FALSE(loaded);
  EXPECT_FALSE(r.is_recording());
}

// The setter keeps text as it was given: "3" reads back as the string, not as the number 3. Only
// the empty text turns into the default at once. A name is resolved to its index when the stream
// is opened.
TEST_F(RecorderFixture, DeviceSettersTakeTextIndicesAndTheDefault) {
  Recorder r = make();
  r.set_device(std::string("3"));
  EXPECT_EQ(r.device(), DeviceValue(std::string("3")));
  r.set_device(0);
  EXPECT_EQ(r.device(), DeviceValue(0));
  r.set_device("");
  EXPECT_EQ(r.device(), DeviceValue());
  r.set_device(std::string("USB Mic"));
  r.start();
  EXPECT_EQ(backend->attempts(), (std::vector<int>{2}));
  r.cancel();
  EXPECT_EQ(Recorder::audio_samplerate(), 16000);
}

TEST_F(RecorderFixture, StopWithoutStartReturnsNoneAndClosesNothing) {
  Recorder r = make();
  EXPECT_EQ(r.stop(), std::nullopt);
  EXPECT_TRUE(backend->streams().empty());
}

TEST_F(RecorderFixture, RecordsBlocksInArrivalOrder) {
  Recorder r = make();
  r.start();
  ASSERT_TRUE(r.is_recording());
  ASSERT_TRUE(backend->deliver({0.1f, 0.2f}));
  ASSERT_TRUE(backend->deliver({0.3f}));
  ASSERT_TRUE(backend->deliver({-0.4f, 0.5f, 0.6f}));
  auto audio = r.stop();
  ASSERT_TRUE(audio);
  EXPECT_THAT(*audio, ElementsAre(0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 0.6f));
  EXPECT_FALSE(r.is_recording());
  // The backend's records outlive the streams they describe, so the calls made on a stream can be
  // counted after the recorder has destroyed it.
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]->stop_calls, 1);
  EXPECT_EQ(streams[0]->close_calls, 1);
  EXPECT_TRUE(streams[0]->destroyed);
}

// The text "2" has to reach the backend as index 2. Channels and rate pass through unchanged here
// because the device is on MME and not on WASAPI, where the rate may be replaced.
TEST_F(RecorderFixture, OpensWithTheRequestedFormat) {
  Recorder r = make(16000, 2, std::string("2"));
  r.start();
  r.cancel();
  auto req = backend->streams().at(0)->request;
  EXPECT_EQ(req.device, 2);
  EXPECT_EQ(req.channels, 2);
  EXPECT_EQ(req.samplerate, 16000.0);
  EXPECT_DOUBLE_EQ(req.suggested_latency_s, 0.1);
}

// No audio gives nullopt rather than an empty vector, and the stream must be closed on that path
// too.
TEST_F(RecorderFixture, StopBeforeTheFirstBlockReturnsNoneAndClosesTheStream) {
  Recorder r = make();
  r.start();
  EXPECT_EQ(r.stop(), std::nullopt);
  EXPECT_EQ(backend->streams().at(0)->close_calls, 1);
  EXPECT_EQ(backend->running_streams(), 0);
}

// The second start must neither open a stream nor clear what is stored: the samples from before
// and after it come back as one recording.
TEST_F(RecorderFixture, SecondStartWarnsAndKeepsTheRecording) {
  Recorder r = make();
  r.start();
  ASSERT_TRUE(backend->deliver({0.25f}));
  r.start();
  EXPECT_TRUE(logs->contains("recorder: start вызван во время записи — игнорирую"));
  ASSERT_TRUE(backend->deliver({0.5f}));
  EXPECT_EQ(backend->streams().size(), 1u);
  EXPECT_THAT(r.stop(), testing::Optional(ElementsAre(0.25f, 0.5f)));
}

// Samples arrive interleaved, so the first block holds two frames: (0.5 + 0.25) / 2 = 0.375 and
// (-1 + 1) / 2 = 0. The second block adds one more frame.
TEST_F(RecorderFixture, SeveralChannelsBecomeTheMeanOfEachFrame) {
  Recorder r = make(16000, 2);
  r.start();
  ASSERT_TRUE(backend->deliver({0.5f, 0.25f, -1.0f, 1.0f}));
  ASSERT_TRUE(backend->deliver({0.2f, 0.4f}));
  EXPECT_THAT(r.stop(), testing::Optional(ElementsAre(0.375f, 0.0f, (0.2f + 0.4f) / 2.0f)));
}

TEST_F(RecorderFixture, MonoMixingCarriesFramesAcrossStorageChunks) {
  // An odd channel count makes frames straddle the fixed chunks of the sample store.
  Recorder r = make(16000, 3);
  r.start();
  const std::size_t frames = core::detail::SampleChunks::kChunkSamples;  // 3 chunks' worth
  std::vector<float> block(frames * 3);
  // The i terms of a frame cancel out, so its mean is about 0.1 whatever i is: i = 50 gives 0.5, 0
  // and -0.2.
  for (std::size_t i = 0; i < frames; ++i) {
    block[3 * i] = static_cast<float>(i % 100) / 100.0f;
    block[3 * i + 1] = 0.0f;
    block[3 * i + 2] = -static_cast<float>(i % 100) / 100.0f + 0.3f;
  }
  ASSERT_TRUE(backend->deliver(block));
  auto audio = r.stop();
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->size(), frames);
  for (std::size_t i = 0; i < frames; ++i) ASSERT_FLOAT_EQ((*audio)[i], (block[3 * i] + block[3 * i + 2]) / 3.0f) << i;
}

TEST_F(RecorderFixture, ALongRecordingKeepsEverySampleAcrossItsBlocksAndTheReservation) {
  // Past the samples reserved at start the rest goes to chunks; with three channels frames
  // straddle the chunk boundaries too. Every frame has its own value, so a sample lost,
  // doubled or moved at any boundary shows.
  const auto value = [](std::size_t frame, std::size_t ch) {
    // 7 and 1009 share no factor, so a channel's values repeat only after 1009 frames, and
    // neighbouring channels differ by 13 steps: frame 0 holds 0, 13/1009 and 26/1009.
    return static_cast<float>((frame * 7 + ch * 13) % 1009) / 1009.0f;
  };
  // Counted in frames: with one channel this passes the reservation by two chunks and 17 samples,
  // so the end falls inside a chunk. With three channels there are three times as many samples.
  const std::size_t total = Recorder::kDirectSamples + 2 * core::detail::SampleChunks::kChunkSamples + 17;
  for (const int channels : {1, 3}) {
    const auto c = static_cast<std::size_t>(channels);
    Recorder r = make(16000, channels);
    r.start();
    constexpr std::size_t kBlockFrames = (1u << 20) + 331;  // no divisor of the reservation
    std::vector<float> block;
    for (std::size_t at = 0; at < total; at += kBlockFrames) {
      // The last block is cut short, so exactly total frames are delivered and the size check
      // below can be exact.
      const std::size_t frames = std::min(kBlockFrames, total - at);
      block.resize(frames * c);
      for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < c; ++k) block[f * c + k] = value(at + f, k);
      ASSERT_TRUE(backend->deliver(block));
    }
    const auto audio = r.stop();
    ASSERT_TRUE(audio);
    ASSERT_EQ(audio->size(), total) << channels;
    for (std::size_t f = 0; f < total; ++f) {
      // The sum runs in channel order in float and is divided once, and the comparison is exact. A
      // mixer that added in another order or in double could differ in the last bit and fail here.
      float acc = 0.0f;
      for (std::size_t k = 0; k < c; ++k) acc += value(f, k);
      ASSERT_EQ((*audio)[f], acc / static_cast<float>(channels)) << "frame " << f << ", " << channels << " channels";
    }
  }
}

// Cancel has to work before any start, and after a recording it must leave nothing for a later
// stop to return.
TEST_F(RecorderFixture, CancelDropsTheAudioAndIsHarmlessWhenIdle) {
  Recorder r = make();
  r.cancel();
  r.start();
  ASSERT_TRUE(backend->deliver({0.5f}));
  r.cancel();
  EXPECT_FALSE(r.is_recording());
  EXPECT_EQ(r.stop(), std::nullopt);
  auto s = backend->streams().at(0);
  EXPECT_EQ(s->close_calls, 1);
  EXPECT_EQ(s->calls_after_close, 0);
}

// Whichever of stop and cancel comes first takes the stream; the later calls must find none and
// touch nothing.
TEST_F(RecorderFixture, StopAndCancelNeverCloseOneStreamTwice) {
  Recorder r = make();
  r.start();
  ASSERT_TRUE(backend->deliver({0.5f}));
  ASSERT_TRUE(r.stop());
  r.cancel();
  r.cancel();
  EXPECT_EQ(r.stop(), std::nullopt);
  auto s = backend->streams().at(0);
  EXPECT_EQ(s->stop_calls, 1);
  EXPECT_EQ(s->close_calls, 1);
  EXPECT_EQ(s->calls_after_close, 0);
}

// Here cancel arrives while start is still opening the device, before there is a stream it could
// close. Start has to notice this once the open returns and close the new stream itself. It also
// must not hold a plain mutex across the open if cancel takes the same one.
TEST_F(RecorderFixture, CancelDuringTheOpenClosesTheNewStream) {
  // The hook needs the recorder before it exists, so it reads this pointer by reference; it is set
  // before start, which is what triggers the hook.
  Recorder* rec = nullptr;
  backend->on_open = [&](int) { rec->cancel(); };
  Recorder r = make();
  rec = &r;
  r.start();
  EXPECT_FALSE(r.is_recording());
  EXPECT_EQ(backend->running_streams(), 0);
  EXPECT_EQ(backend->streams().at(0)->close_calls, 1);
}

// An error while stopping the stream is logged and not thrown, because the audio is already in
// memory. The stream must not be left running either.
TEST_F(RecorderFixture, CloseErrorsAreLoggedAndTheAudioStillReturned) {
  Recorder r = make();
  r.start();
  ASSERT_TRUE(backend->deliver({0.5f}));
  backend->streams().at(0)->stop_error = "device vanished";
  EXPECT_THAT(r.stop(), testing::Optional(ElementsAre(0.5f)));
  EXPECT_TRUE(logs->contains("recorder: ошибка закрытия стрима: device vanished"));
  EXPECT_EQ(backend->running_streams(), 0);
}

// Overflow and underflow are hints about the sound, not failures: the block is kept and the flags
// go to the debug log. The text names underflow first, whatever order the flags were combined in.
TEST_F(RecorderFixture, StatusFlagsAreLoggedAndTheBlockKept) {
  Recorder r = make();
  r.start();
  ASSERT_TRUE(backend->deliver({0.5f}, core::kInputOverflow | core::kInputUnderflow));
  EXPECT_THAT(r.stop(), testing::Optional(ElementsAre(0.5f)));
  EXPECT_THAT(logs->messages_at(core::log::DEBUG), testing::Contains("recorder: status=input underflow, input overflow"));
}

// A failed load must not be remembered: the next start calls the loader again, so a library that
// has become available works without a new recorder.
TEST_F(RecorderFixture, MissingLibraryRaisesAndIsRetriedAtTheNextStart) {
  int loads = 0;
  Recorder r(16000, 1, {}, [&]() -> std::shared_ptr<core::AudioBackend> {
    if (++loads == 1) throw RecorderError("Аудио-библиотеки не установлены");
    return backend;
  });
  EXPECT_THROW(r.start(), RecorderError);
  EXPECT_FALSE(r.is_recording());
  r.start();
  EXPECT_TRUE(r.is_recording());
  EXPECT_EQ(loads, 2);
  r.cancel();
}

// ---- fallback ------------------------------------------------------------------------------

TEST_F(RecorderFixture, FallbackOrder) {
  struct Case {
    const char* name;
    DeviceValue device;
    std::vector<int> failing;
    std::vector<int> attempts;
    std::optional<int> opened;  // none: start fails
  };
  // In the second row the default resolves to 1 and fails, then the list gives 3, which opens, so
  // 2 is never reached. In the third, 3 is skipped in the list because it was already tried. When
  // all fail, 1 is not tried, as the list offers the headset only as 3. Index -1 does not resolve,
  // so it leaves no attempt and the list starts at once.
  const Case cases[] = {
      {"requested opens", 2, {}, {2}, std::nullopt},
      {"default tried first, then every listed input", {}, {1}, {1, 3}, 3},
      {"requested index tried once", 3, {3}, {3, 2}, 2},
      {"all fail", 2, {1, 2, 3}, {2, 3}, std::nullopt},
      {"bad index falls back", -1, {}, {3}, 3},
      {"name resolves", std::string("usb"), {}, {2}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh backend for each row keeps the attempts and scripted errors of one row out of the
    // next.
    auto b = std::make_shared<ScriptedBackend>();
    small_machine(*b);
    for (int i : c.failing) b->devices[i].open_error = "Unanticipated host error [PaErrorCode -9999] on " + std::to_string(i);
    Recorder r(16000, 1, c.device, b->loader());
    // Failure is taken from the failing list and not from opened, which is also empty in rows
    // where the requested device opens and nothing is switched.
    const bool should_fail = c.failing.size() == 3;
    if (should_fail) {
      EXPECT_THROW(r.start(), RecorderError);
    } else {
      r.start();
    }
    EXPECT_EQ(b->attempts(), c.attempts);
    if (c.opened) {
      EXPECT_EQ(r.device(), DeviceValue(*c.opened));
      EXPECT_TRUE(logs->contains("recorder: основной микрофон недоступен — переключился на устройство " +
                                 std::to_string(*c.opened)));
    }
    r.cancel();
    // The capture belongs to the fixture and spans all rows; without clearing it, a switch message
    // from an earlier row could satisfy a later check.
    logs->clear();
  }
}

TEST_F(RecorderFixture, AllFailingCarriesTheLastDevicesError) {
  for (int i : {1, 2, 3}) backend->devices[i].open_error = "refused " + std::to_string(i);
  Recorder r = make(16000, 1, 1);
  try {
    r.start();
    FAIL() << "start should fail";
  } catch (const RecorderError& e) {
    EXPECT_STREQ(e.what(), "Не удалось открыть микрофон: refused 2");  // order 1, 3, 2
  }
  EXPECT_FALSE(r.is_recording());
  EXPECT_EQ(r.stop(), std::nullopt);
  // The chosen device changes only when a fallback opens, so a failed start leaves the user's
  // choice as it was.
  EXPECT_EQ(r.device(), DeviceValue(1));
}

// Opening succeeds here and starting does not, so there is already a stream to close before the
// next device is tried. Two streams exist in the end, against one when the open itself fails
// first.
TEST_F(RecorderFixture, AStreamThatFailsToStartIsClosedAndCountsAsFailed) {
  backend->devices[1].start_error = "cannot start";
  Recorder r = make();
  r.start();
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0]->request.device, 1);
  EXPECT_EQ(streams[0]->close_calls, 1);
  EXPECT_EQ(streams[1]->request.device, 3);
  EXPECT_EQ(r.device(), DeviceValue(3));
  r.cancel();
}

// A successful fallback is stored as the device, so the second start goes straight to 3 and does
// not wait on the broken one again.
TEST_F(RecorderFixture, TheSwitchedDeviceIsTriedFirstNextTime) {
  backend->devices[1].open_error = "-9999";
  Recorder r = make();
  r.start();
  r.cancel();
  r.start();
  r.cancel();
  EXPECT_EQ(backend->attempts(), (std::vector<int>{1, 3, 3}));
}

TEST_F(RecorderFixture, UnreadableDeviceListTriesOnlyTheRequestedDevice) {
  int count_calls = 0;
  // The list fails (its table read throws) while the open path still resolves index 2.
  struct FailingList : ScriptedBackend {
    // Unset until the test assigns it, and device_count follows it, so nothing may ask for the
    // count before that.
    int* calls;
    int device_count() override {
      // Only the first count throws. The result therefore depends on the recorder listing the
      // devices before it resolves the requested one; in the other order the throw could hit the
      // resolving step.
      if (++*calls == 1) throw core::AudioError("table broken");
      return ScriptedBackend::device_count();
    }
  };
  auto f = std::make_shared<FailingList>();
  small_machine(*f);
  f->devices[2].open_error = "busy";
  f->calls = &count_calls;
  Recorder r(16000, 1, 2, f->loader());
  EXPECT_THROW(r.start(), RecorderError);
  EXPECT_EQ(f->attempts(), (std::vector<int>{2}));
  EXPECT_TRUE(logs->contains("recorder: не удалось перечислить устройства: table broken"));
}

// ---- device resolution --------------------------------------------------------------------

TEST_F(RecorderFixture, ResolvesDeviceValues) {
  backend->add("Микрофон (Realtek)", mme, 1);        // 4
  backend->add("Микрофон (Realtek)", wasapi, 1);     // 5
  struct Case {
    DeviceValue value;
    std::variant<int, std::string> result;  // index, or a part of the error text
  };
  // Matching ignores case, Cyrillic included, and covers the host name, so "headset wasapi" picks
  // 3 where "Headset" alone is ambiguous. The order of the words counts: "mic usb" does not find
  // "USB Mic". Output-only devices are no candidates for a name, but an index pointing at one gets
  // its own message.
  const Case cases[] = {
      {std::monostate{}, 1},
      {3, 3},
      {0, std::string("устройство 0 не принимает звук")},
      {9, std::string("нет устройства ввода с индексом 9")},
      {std::string("USB"), 2},
      {std::string("usb mic"), 2},
      {std::string("mic usb"), std::string("нет устройства ввода, подходящего под 'mic usb'")},
      {std::string("headset wasapi"), 3},
      {std::string("Headset"), std::string("под 'Headset' подходят несколько устройств ввода: [1] Headset Mic, MME; [3] Headset Mic, Windows WASAPI")},
      {std::string("МИКРОФОН mme"), 4},
      {std::string("Speakers"), std::string("нет устройства ввода, подходящего под 'Speakers'")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::device_text(c.value));
    if (const int* want = std::get_if<int>(&c.result)) {
      EXPECT_EQ(core::resolve_device(*backend, c.value), *want);
    } else {
      try {
        core::resolve_device(*backend, c.value);
        ADD_FAILURE() << "expected an error";
      } catch (const core::AudioError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(std::get<std::string>(c.result)));
      }
    }
  }
}

TEST_F(RecorderFixture, NameMatchingSeveralPrefersTheOneExactName) {
  backend->add("USB Mic Pro", mme, 1);  // 4: "usb mic" matches 2 and 4; only 2 equals it
  EXPECT_EQ(core::resolve_device(*backend, std::string("USB MIC")), 2);
}

// With no default input the resolver throws instead of picking some input by itself; choosing
// another device is the job of the fallback in start.
TEST_F(RecorderFixture, NoDefaultInputFailsToResolve) {
  backend->default_in = -1;
  EXPECT_THROW(core::resolve_device(*backend, std::monostate{}), core::AudioError);
}

// ---- host-API conversion and rates --------------------------------------------------------

TEST_F(RecorderFixture, AsksForAutomaticConversionOnWasapiOnly) {
  // Devices 3 and 1 carry the same name and are opened with the same format, so the host API is
  // the only thing that can decide the flag.
  Recorder a = make(16000, 1, 3);
  a.start();
  a.cancel();
  Recorder b = make(16000, 1, 1);
  b.start();
  b.cancel();
  auto streams = backend->streams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_TRUE(streams[0]->request.auto_convert);
  EXPECT_FALSE(streams[1]->request.auto_convert);
}

TEST_F(RecorderFixture, AudioAtAnotherRateComesBackAt16k) {
  Recorder r = make(48000, 1);
  r.start();
  // 0.1 s at 48 kHz holds exactly 44 periods of 440 Hz, so the same block sent twice makes one
  // unbroken tone. Together that is 9600 samples, or 3200 at 16 kHz.
  std::vector<float> block(4800);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
  ASSERT_TRUE(backend->deliver(block));
  ASSERT_TRUE(backend->deliver(block));
  auto audio = r.stop();
  ASSERT_TRUE(audio);
  EXPECT_EQ(backend->streams().at(0)->request.samplerate, 48000.0);
  EXPECT_EQ(audio->size(), 3200u);
  // Away from the edges the tone is kept: sample k of the result is the input at 3k.
  for (std::size_t k = 100; k < 1500; k += 37) EXPECT_NEAR((*audio)[k], block[(3 * k) % 4800], 2e-3) << k;
}

// A shared WASAPI microphone opens only at its mixer's rate: it is recorded at that rate and
// handed back at 16 kHz, where asking for 16 kHz fell back to another device.
TEST_F(RecorderFixture, WasapiMicrophoneRecordsAtItsMixersRate) {
  struct Case {
    int device;
    double mixer;
    double expected_rate;
  };
  for (const Case c : {Case{3, 48000.0, 48000.0}, Case{3, 44100.0, 44100.0}, Case{1, 48000.0, 16000.0}}) {
    // Device 3 is set up this way in every row, also in the one that opens device 1: there the MME
    // entry must still be asked for 16000.
    backend->devices[3].info.default_samplerate = c.mixer;
    backend->devices[3].own_rate_only = true;
    const std::size_t before = backend->streams().size();
    Recorder r = make(16000, 1, c.device);
    r.start();
    // The block lasts 100 ms at whatever rate is expected, 4800, 4410 or 1600 samples, so each row
    // must come back as 1600 samples at 16 kHz.
    std::vector<float> block(static_cast<std::size_t>(c.expected_rate / 10), 0.25f);  // 100 ms
    ASSERT_TRUE(backend->deliver(block));
    auto audio = r.stop();
    ASSERT_EQ(backend->streams().size(), before + 1);
    EXPECT_EQ(backend->streams().back()->request.device, c.device) << c.mixer;
    EXPECT_EQ(backend->streams().back()->request.samplerate, c.expected_rate);
    EXPECT_EQ(r.device(), DeviceValue(c.device));  // no switch to another microphone
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->size(), 1600u) << c.mixer;
  }
}

// A microphone that went away during the recording: its stream ended by itself, or it sent
// nothing for longer than its blocks take and nothing came right after the stop either (a
// merely late stream delivers what it owes then). What came before is still handed back.
TEST_F(RecorderFixture, LostMicrophoneIsReportedAtTheStop) {
  struct Case {
    const char* name;
    double silent_s;  // since the last block, at the stop
    bool late_block;  // a block comes while the stop waits
    bool ended;
    std::optional<std::string> lost;
  };
  // The silences of 0.2 s and 1.0 s lie on either side of the limit. The 1.9 s row is well past it
  // and is excused only by the block that comes during the stop. The ended row is silent for just
  // 0.1 s, so its message can come only from the flag.
  const Case cases[] = {
      {"running", 0.2, false, false, std::nullopt},
      {"a pause in a slow host, its blocks coming at the stop", 1.9, true, false, std::nullopt},
      {"stopped delivering a second before the stop", 1.0, false, false,
       "микрофон не присылал звук 1,0 с до конца записи"},
      {"stopped delivering", 2.5, false, false, "микрофон не присылал звук 2,5 с до конца записи"},
      {"stream ended", 0.1, false, true, "поток микрофона прервался"},
  };
  for (const Case& c : cases) {
    // Silence is measured on this clock, so seconds can pass without the test waiting for them.
    core::ManualClock clock;
    Recorder r(16000, 1, {}, backend->loader(), &clock);
    r.start();
    // The silence counts from the last block and not from the start: with 2.5 s after it the
    // message says 2,5 and not 3,0.
    clock.advance(0.5);
    ASSERT_TRUE(backend->deliver(std::vector<float>(1600, 0.1f)));
    clock.advance(c.silent_s);
    backend->streams().back()->ended = c.ended;
    std::thread late;
    // This sleep is real time, unlike the manual clock: the stop has to be still waiting 50 ms
    // after it was called, or the block finds no stream to go to.
    if (c.late_block) late = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(backend->deliver(std::vector<float>(1600, 0.2f)));
    });
    auto audio = r.stop();
    // Joined before the checks, because a failed ASSERT leaves the function and destroying a
    // joinable thread ends the whole program.
    if (late.joinable()) late.join();
    EXPECT_EQ(r.lost_microphone(), c.lost) << c.name;
    ASSERT_TRUE(audio) << c.name;
    EXPECT_EQ(audio->size(), c.late_block ? 3200u : 1600u) << c.name;
  }
  // The next recording starts clean.
  core::ManualClock clock;
  Recorder r(16000, 1, {}, backend->loader(), &clock);
  r.start();
  // No block arrives at all, so there is no audio to return, yet the loss must still be reported.
  clock.advance(3.0);
  EXPECT_FALSE(r.stop());
  EXPECT_TRUE(r.lost_microphone());
  r.start();
  ASSERT_TRUE(backend->deliver(std::vector<float>(160, 0.1f)));
  EXPECT_TRUE(r.stop());
  // The same recorder is used again on purpose: start has to clear the loss noted by the recording
  // before.
  EXPECT_EQ(r.lost_microphone(), std::nullopt);
}

}  // namespace
