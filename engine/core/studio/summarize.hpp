// summarize.hpp: meeting protocols. Summarizer turns a studio transcript into a
// MeetingProtocol (summary, key points, action items) on the local language model by a
// map-reduce over chunks that fit a character budget; parse_protocol reads the model's
// Markdown answer and render_protocol writes a protocol back as Markdown.
// Threading: no state between calls and no lock; the backend protects itself.
// Failures: the model's failures come back inside the protocol (ok false, error); only the
// reading and rendering of the transcript may throw. parse_protocol and render_protocol never
// throw. Lengths count code points. Logger "orvel.summarize".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/transcript/transcript.hpp"

namespace core {
class LLMBackend;
class Glossary;
}  // namespace core

namespace core::summarize {

struct SummarizerSteps;

struct MeetingProtocol {
  std::string summary;
  std::vector<std::string> key_points;
  std::vector<std::string> action_items;
  bool ok = false;
  std::string error;
  int chunks = 1;

  bool empty() const { return summary.empty() && key_points.empty() && action_items.empty(); }
  /// {"summary", "key_points", "action_items", "ok", "error", "chunks"}, in this order.
  Json to_dict() const;
};

MeetingProtocol parse_protocol(std::string_view answer);
std::string render_protocol(const MeetingProtocol& p, std::string_view title = "");

extern const char* const kSystem;
extern const char* const kMapInstructions;
extern const char* const kProtocolInstructions;

/// A fraction done, 0 to 1.
using ProgressCb = std::function<void(double fraction)>;

struct SummarizerOptions {
  std::shared_ptr<Glossary> glossary;
  int max_chunk_chars = 6000;  // stored as at least 1000
  double timeout_s = 60.0;
  double temperature = 0.3;
  int max_reduce_rounds = 4;
  /// The answer cap passed with every call (the [llm] context size), none: not passed.
  std::optional<int> num_predict;
};

class Summarizer {
 public:
  explicit Summarizer(std::shared_ptr<LLMBackend> backend, SummarizerOptions options = {});

  /// Whether a protocol can be attempted now; never throws.
  bool available() const;
  MeetingProtocol summarize(const std::vector<transcript::Segment>& segments,
                            const std::map<long long, std::string>& speaker_names,
                            const ProgressCb& progress_cb = nullptr) const;

  int max_chunk_chars() const { return opt_.max_chunk_chars; }

 private:
  friend struct SummarizerSteps;  // tests and benchmarks reach the steps through detail/

  std::vector<std::string> _chunk(const std::vector<transcript::Segment>& segments,
                                  const transcript::SpeakerNames* names) const;
  std::string _collapse(const std::vector<std::string>& notes) const;
  std::vector<std::string> _group_by_budget(const std::vector<std::string>& blocks) const;
  MeetingProtocol _map_reduce(const std::vector<std::string>& chunks, const ProgressCb& progress_cb) const;
  std::string _call(std::string_view instructions, std::string_view text) const;
  void _apply_glossary(MeetingProtocol& p) const;

  std::shared_ptr<LLMBackend> backend_;
  SummarizerOptions opt_;
};

}  // namespace core::summarize
