// The evaluation channel's extra recognisers: lazy cache-once loading, absorbed failures.
#include "core/asr/shadow_asr.hpp"

#include "base/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives core::ShadowAsr with scripted recognisers supplied by a loader lambda, then checks the
// returned texts, the loader counts and the captured log. For each identifier a model is loaded at
// first use and kept, and recognition is tried with the sample rate first, then without it if the
// model throws ShadowSignatureError. ScriptedModel notes the rate before it can throw, so its list
// shows refused attempts too. That list has no lock, so the threaded test uses the stateless
// FixedModel instead.
struct ScriptedModel : core::ShadowModel {
  core::ShadowResult result;
  bool wants_rate = true;
  std::optional<std::string> error;
  std::vector<std::optional<int>> rates;
  core::ShadowResult recognize(std::span<const float>, std::optional<int> sample_rate) override {
    rates.push_back(sample_rate);
    if (sample_rate && !wants_rate) throw core::ShadowSignatureError("unexpected keyword argument 'sample_rate'");
    if (error) throw std::runtime_error(*error);
    return result;
  }
};

// Stateless, so threads may share it.
struct FixedModel : core::ShadowModel {
  core::ShadowResult recognize(std::span<const float>, std::optional<int>) override { return std::string(" текст "); }
};

// The counter is needed because an empty result alone would also come from models that all failed
// to load.
TEST(ShadowAsr, NoIdentifiersTouchNoLoader) {
  int calls = 0;
  core::ShadowAsr shadow({}, [&calls](const std::string&) {
    ++calls;
    return std::shared_ptr<core::ShadowModel>();
  });
  const std::vector<float> audio(10, 0.0f);
  EXPECT_TRUE(shadow.transcribe_all(audio, 16000).empty());
  EXPECT_EQ(calls, 0);
}

// The identifiers are deliberately not in alphabetical order, so output sorted by name would fail
// the comparison.
TEST(ShadowAsr, TextsInOrderAndFailuresAbsorbed) {
  auto a = std::make_shared<ScriptedModel>();
  a->result = std::string("  первый  ");
  auto b = std::make_shared<ScriptedModel>();
  // Of a list result only the first item becomes the text, trimmed; "score" must not appear in the
  // output.
  b->result = std::vector<std::string>{" второй ", "score"};
  b->wants_rate = false;  // recognize takes the samples alone
  auto empty = std::make_shared<ScriptedModel>();
  // An empty list is still a successful recognition: the entry stays in the output, while "broken"
  // and "flaky" leave none.
  empty->result = std::vector<std::string>{};
  auto flaky = std::make_shared<ScriptedModel>();
  flaky->error = "onnx failure";
  std::map<std::string, int> loads;
  core::ShadowAsr shadow({"m-b", "broken", "m-a", "empty", "flaky"}, [&](const std::string& id) {
    ++loads[id];
    if (id == "broken") throw std::runtime_error("нет такой модели");
    if (id == "m-a") return std::shared_ptr<core::ShadowModel>(a);
    if (id == "empty") return std::shared_ptr<core::ShadowModel>(empty);
    if (id == "flaky") return std::shared_ptr<core::ShadowModel>(flaky);
    return std::shared_ptr<core::ShadowModel>(b);
  });
  core::log::ScopedCapture capture("orvel.shadow_asr");
  const std::vector<float> audio(1600, 0.0f);
  // One round could not tell a cached model from one loaded on each call.
  for (int round = 0; round < 3; ++round) {
    const auto out = shadow.transcribe_all(audio, 16000);
    EXPECT_EQ(out, (core::ShadowTexts{{"m-b", "второй"}, {"m-a", "первый"}, {"empty", ""}}));
  }
  // A failed load is remembered like a successful one, so "broken" is also requested once in three
  // rounds.
  EXPECT_EQ(loads, (std::map<std::string, int>{{"m-b", 1}, {"broken", 1}, {"m-a", 1}, {"empty", 1}, {"flaky", 1}}));
  EXPECT_EQ(a->rates.front(), 16000);
  // The refusal of the rate is not remembered: each round tries 16000 and then repeats the call
  // without it, giving six entries.
  EXPECT_EQ(b->rates, (std::vector<std::optional<int>>{16000, std::nullopt, 16000, std::nullopt, 16000, std::nullopt}));
  const auto infos = capture->messages_at(core::log::INFO);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "shadow: модель broken не загружена: нет такой модели"), 1);
  // Unlike a load failure, a recognition failure does not retire the model: it is tried and logged
  // again in each round.
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "shadow: flaky не распознал: onnx failure"), 3);
}

TEST(ShadowAsr, DefaultLoaderIsMissingAndCachedAsFailed) {
  core::ShadowAsr shadow({"gigaam-v3-e2e-rnnt"});
  core::log::ScopedCapture capture("orvel.shadow_asr");
  const std::vector<float> audio(10, 0.0f);
  EXPECT_TRUE(shadow.transcribe_all(audio, 16000).empty());
  EXPECT_TRUE(shadow.transcribe_all(audio, 16000).empty());
  // Two calls but one message: the second finds the cached failure and stays quiet.
  EXPECT_EQ(capture->messages_at(core::log::INFO).size(), 1u);
}

TEST(ShadowAsr, ConcurrentCallsLoadEachModelOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> loads{0};
  // Holds the threads until all eight have arrived, so their first calls compete for models that
  // are not loaded yet.
  std::barrier start(kThreads);
  core::ShadowAsr shadow({"one", "two"}, [&](const std::string&) {
    ++loads;
    return std::shared_ptr<core::ShadowModel>(std::make_shared<FixedModel>());
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and nothing is reallocated
  // under them.
  std::vector<core::ShadowTexts> results(kThreads);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::vector<float> audio(10, 0.0f);
      start.arrive_and_wait();
      results[i] = shadow.transcribe_all(audio, 16000);
    });
  for (auto& t : threads) t.join();
  // One load for each identifier; without shared loading it could reach 16.
  EXPECT_EQ(loads.load(), 2);
  for (const auto& r : results) EXPECT_EQ(r, (core::ShadowTexts{{"one", "текст"}, {"two", "текст"}}));
}

}  // namespace
