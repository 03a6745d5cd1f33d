// fake_llm_backend.hpp: a scripted LLMBackend for tests: each generate() takes the next
// scripted step (an answer, or an LLMError/LLMUnavailable to throw), records the call and
// can move a ManualClock forward to simulate the request's duration.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core/llm/llm_backend.hpp"

namespace testsupport {

class FakeLlmBackend : public core::LLMBackend {
 public:
  enum class Fail { none, error, unavailable, reply };  // reply: an LLMError that carries the step's answer
  struct Step {
    std::string answer;
    Fail fail = Fail::none;
    double takes_s = 0.0;
  };
  struct Call {
    std::string system, user;
    std::optional<double> timeout_s;
    core::LLMOptions options;
  };

  explicit FakeLlmBackend(std::string name = "ollama", core::ManualClock* clock = nullptr)
      : name_(std::move(name)), clock_(clock) {}

  void answer(std::string text, double takes_s = 0.0) { steps_.push_back({std::move(text), Fail::none, takes_s}); }
  void fail(Fail kind, double takes_s = 0.0) { steps_.push_back({"", kind, takes_s}); }
  /// An unusable answer, thrown as "bad reply: <reply>" with the reply marked in the message.
  void fail_with_reply(std::string reply) { steps_.push_back({std::move(reply), Fail::reply, 0.0}); }

  std::string name() const override { return name_; }
  std::string generate(std::string_view system, std::string_view user, std::optional<double> timeout_s,
                       const core::LLMOptions& options) override {
    std::lock_guard guard(mu_);
    calls.push_back({std::string(system), std::string(user), timeout_s, options});
    Step step = steps_.empty() ? Step{} : steps_.front();
    if (!steps_.empty()) steps_.pop_front();
    if (clock_ && step.takes_s > 0) clock_->advance(step.takes_s);
    if (step.fail == Fail::unavailable) throw core::LLMUnavailable("connection refused");
    if (step.fail == Fail::error) throw core::LLMError("bad reply");
    if (step.fail == Fail::reply) throw core::LLMError("bad reply: " + step.answer, std::string_view("bad reply: ").size());
    return step.answer;
  }
  bool available() override { return true; }

  std::vector<Call> calls;

 private:
  std::string name_;
  core::ManualClock* clock_;
  std::deque<Step> steps_;
  std::mutex mu_;
};

}  // namespace testsupport
