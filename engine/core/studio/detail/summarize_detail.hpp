// summarize_detail.hpp: the map-reduce's steps, reached one at a time by tests and
// benchmarks. Private to core/studio (and its tests). Threading and failures as the
// Summarizer's: _chunk and _group_by_budget are pure, _collapse calls the model.
#pragma once

#include <string>
#include <vector>

#include "core/studio/summarize.hpp"

namespace core::summarize {

struct SummarizerSteps {
  /// The transcript cut into chunks that fit max_chunk_chars; one empty chunk for none.
  static std::vector<std::string> _chunk(const Summarizer& s, const std::vector<transcript::Segment>& segments,
                                         const transcript::SpeakerNames* names) {
    return s._chunk(segments, names);
  }
  /// The notes joined, regrouped and summarized again while over budget (bounded rounds).
  static std::string _collapse(const Summarizer& s, const std::vector<std::string>& notes) {
    return s._collapse(notes);
  }
  /// The blocks joined into groups that fit the budget.
  static std::vector<std::string> _group_by_budget(const Summarizer& s, const std::vector<std::string>& blocks) {
    return s._group_by_budget(blocks);
  }
};

}  // namespace core::summarize
