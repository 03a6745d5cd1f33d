// asr_pcre.hpp: the small PCRE2 wrapper the recognition modules share (UTF + UCP mode).
// A compiled Pattern is immutable and may be matched from any number of threads at once:
// each match call makes its own match data. Compiling a bad pattern throws std::logic_error
// (the patterns are constants of the code).
#pragma once

#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::detail {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern, uint32_t extra_options = 0);

  /// The first match at or after `start` as [begin, end) byte offsets; none when there is none.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view subject,
                                                           std::size_t start = 0) const;
  /// Every non-overlapping match, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view subject) const;
  /// `subject` with every match replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Free {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
  };
  std::unique_ptr<pcre2_code, Free> code_;
};

}  // namespace core::detail
