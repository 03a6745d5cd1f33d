// seqmatch.hpp: a longest-matching-block sequence matcher (Ratcliff/Obershelp gestalt
// matching) whose matching blocks, opcodes and ratio agree with CPython's
// difflib.SequenceMatcher for the same junk settings.
//
// Elements are any hashable, equality-comparable values (tokens as std::string, code
// points as char32_t, ids as int). A matcher owns copies of both sequences' element ids,
// so the inputs may go away after construction. Objects are not shared between threads;
// computing results never throws except for std::bad_alloc.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace core::seqmatch {

struct Match {
  std::size_t a = 0;     // start in the first sequence
  std::size_t b = 0;     // start in the second sequence
  std::size_t size = 0;  // length of the matching run
  bool operator==(const Match&) const = default;
};

enum class Tag { equal, replace, del, insert };

/// difflib's tag names: "equal", "replace", "delete", "insert".
std::string_view tag_name(Tag tag);

struct Opcode {
  Tag tag = Tag::equal;
  std::size_t i1 = 0, i2 = 0, j1 = 0, j2 = 0;
  bool operator==(const Opcode&) const = default;
};

/// Junk settings, as difflib names them: `autojunk` sets aside elements of the second
/// sequence that occur in more than 1% of it (only when it has at least 200 elements);
/// a junk predicate marks elements of the second sequence that never start a match.
struct Options {
  bool autojunk = true;
};

namespace detail {

/// The matcher over dense integer ids; `junk[id]` marks junk ids of the second sequence.
class IdMatcher {
 public:
  IdMatcher(std::vector<int> a, std::vector<int> b, std::vector<bool> junk, std::size_t id_count,
            bool autojunk);

  Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const;
  const std::vector<Match>& get_matching_blocks() const;
  std::vector<Opcode> get_opcodes() const;
  double ratio() const;
  std::size_t size_a() const { return a_.size(); }
  std::size_t size_b() const { return b_.size(); }

 private:
  std::vector<int> a_, b_;
  std::vector<bool> junk_;                 // per id
  std::vector<std::vector<std::size_t>> b2j_;  // per id: positions in b (empty for junk/popular)
  mutable std::vector<Match> blocks_;
  mutable bool blocks_done_ = false;
  // Scratch for find_longest_match (two rows of run lengths stamped by row number).
  mutable std::vector<std::size_t> len_prev_, len_cur_, stamp_prev_, stamp_cur_;
  mutable std::size_t last_row_ = 0;
};

}  // namespace detail

/// difflib.SequenceMatcher(isjunk, a, b, autojunk) over two sequences of T.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class SequenceMatcher {
 public:
  using JunkFn = std::function<bool(const T&)>;

  template <class RangeA, class RangeB>
  SequenceMatcher(const RangeA& a, const RangeB& b, Options opts = {}, JunkFn isjunk = {})
      : impl_(build(a, b, opts, isjunk)) {}

  Match find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
    return impl_.find_longest_match(alo, ahi, blo, bhi);
  }
  /// Blocks in order, ending with the terminal (len(a), len(b), 0).
  const std::vector<Match>& get_matching_blocks() const { return impl_.get_matching_blocks(); }
  std::vector<Opcode> get_opcodes() const { return impl_.get_opcodes(); }
  /// 2*M/T, 1.0 when both sequences are empty.
  double ratio() const { return impl_.ratio(); }

 private:
  template <class RangeA, class RangeB>
  static detail::IdMatcher build(const RangeA& a, const RangeB& b, Options opts, const JunkFn& isjunk) {
    std::unordered_map<T, int, Hash, Eq> ids;
    std::vector<T> values;  // only kept when a junk predicate needs them
    auto id_of = [&](const T& v) {
      auto [it, fresh] = ids.try_emplace(v, static_cast<int>(ids.size()));
      if (fresh && isjunk) values.push_back(v);
      return it->second;
    };
    std::vector<int> ia, ib;
    for (const auto& v : b) ib.push_back(id_of(v));
    const std::size_t b_ids = ids.size();
    for (const auto& v : a) ia.push_back(id_of(v));
    std::vector<bool> junk(ids.size(), false);
    if (isjunk) {
      for (std::size_t id = 0; id < b_ids; ++id) junk[id] = isjunk(values[id]);
    }
    return detail::IdMatcher(std::move(ia), std::move(ib), std::move(junk), ids.size(), opts.autojunk);
  }

  detail::IdMatcher impl_;
};

}  // namespace core::seqmatch
