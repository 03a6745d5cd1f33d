// textformat.hpp: the deterministic format layer of the cleanup chain: collapses obvious
// stutters, turns spoken punctuation and paragraph/new-line commands into marks and line
// breaks, turns a spoken enumeration into a numbered list, capitalises line starts and
// tidies white space. No word is added; wording and order stay.
//
// The record is immutable after construction and format() keeps no state, so one object
// serves every thread. format() never fails: any internal failure is logged as a warning
// on "orvel.textformat" and the input comes back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace core {

class TextFormat {
 public:
  explicit TextFormat(bool enabled = true, bool voice_paragraphs = true, bool enumerations = true,
                      bool collapse_repeats = true, bool voice_punctuation = false)
      : enabled(enabled),
        voice_paragraphs(voice_paragraphs),
        enumerations(enumerations),
        collapse_repeats(collapse_repeats),
        voice_punctuation(voice_punctuation) {}
  virtual ~TextFormat() = default;

  /// The formatted text; the input unchanged when the layer is off, the text is blank,
  /// the result would be empty, or a step failed.
  virtual std::string format(std::string_view text) const;

  const bool enabled;
  const bool voice_paragraphs;
  const bool enumerations;
  const bool collapse_repeats;
  const bool voice_punctuation;
};

namespace textformat_detail {
// The single steps, exposed for tests.
std::string collapse_repeats(std::string_view text);
std::string apply_punct(std::string_view text);
std::string apply_breaks(std::string_view text);
std::string format_enumeration(std::string_view text);
std::string recase(std::string_view text);
std::string tidy_ws(std::string_view text);
}  // namespace textformat_detail

}  // namespace core
