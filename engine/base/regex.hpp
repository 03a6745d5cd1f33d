// regex.hpp: compiled PCRE2 patterns (UTF + UCP) that match as CPython's re module does for
// the constructs this engine uses.
//
// Patterns are written in re syntax; \s \S \w \W \b \B are rewritten at compile time into
// the text kernel's explicit classes (CPython's sets, which PCRE2's and ICU's own \s and \w
// do not match exactly), inside character classes too ("[^\W\d_]"). \d and \D keep PCRE2's
// Unicode decimal digits, as re's. IGNORECASE uses
// Unicode case folding; "^" is the start of the text only (no multi-line mode).
//
// A Regex is immutable after construction and may be used from many threads at once (match
// data is per call). Construction throws RegexError for a pattern that does not compile;
// matching throws RegexError for a subject that is not valid UTF-8 or when PCRE2 fails.
// Offsets are byte offsets into the subject.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class RegexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One match: byte offsets of the whole match (group 0) and of each capture group.
class RegexMatch {
 public:
  std::size_t start(std::size_t group = 0) const { return spans_[group].first; }
  std::size_t end(std::size_t group = 0) const { return spans_[group].second; }
  /// False for a group that did not take part in the match.
  bool matched(std::size_t group) const { return group < spans_.size() && spans_[group].first != kUnset; }
  /// The group's text (empty when it did not take part).
  std::string_view group(std::size_t group = 0) const {
    return matched(group) ? subject_.substr(start(group), end(group) - start(group)) : std::string_view{};
  }
  std::size_t group_count() const { return spans_.size() - 1; }

 private:
  friend class Regex;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1 };

  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  /// The first match at or after byte offset `from`, or false.
  bool search(std::string_view subject, RegexMatch& m, std::size_t from = 0) const;
  bool contains(std::string_view subject) const;
  /// Every non-overlapping match, left to right (empty matches as re.finditer has them).
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  /// re.sub with a replacement function.
  std::string sub(std::string_view subject, const std::function<std::string(const RegexMatch&)>& repl) const;
  /// re.sub with a template: \1..\9 and \g<N> insert groups (an unmatched group is empty);
  /// every other character is literal.
  std::string sub(std::string_view subject, std::string_view repl_template) const;

  /// The literal text as a pattern that matches exactly it (as re.escape).
  static std::string escape(std::string_view literal);
  /// The PCRE2 pattern a re-syntax pattern compiles to (exposed for tests).
  static std::string translate(std::string_view pattern);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core
