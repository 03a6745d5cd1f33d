// seqmatch.cpp: the matcher works on dense ids so that the inner loop of the longest-match
// search is array indexing; the dictionaries difflib keeps per row become two stamped rows.
#include "base/seqmatch.hpp"

#include <algorithm>

namespace core::seqmatch {

std::string_view tag_name(Tag tag) {
  switch (tag) {
    case Tag::equal: return "equal";
    case Tag::replace: return "replace";
    case Tag::del: return "delete";
    case Tag::insert: return "insert";
  }
  return "equal";
}

namespace detail {

namespace {
// difflib's popularity heuristic: only sequences this long, and elements that occur
// more than len/100 + 1 times.
constexpr std::size_t kAutojunkMinLength = 200;
}  // namespace

IdMatcher::IdMatcher(std::vector<int> a, std::vector<int> b, std::vector<bool> junk,
                     std::size_t id_count, bool autojunk)
    : a_(std::move(a)), b_(std::move(b)), junk_(std::move(junk)), b2j_(id_count) {
  junk_.resize(id_count, false);
  for (std::size_t j = 0; j < b_.size(); ++j) {
    const auto id = static_cast<std::size_t>(b_[j]);
    if (!junk_[id]) b2j_[id].push_back(j);
  }
  if (autojunk && b_.size() >= kAutojunkMinLength) {
    const std::size_t ntest = b_.size() / 100 + 1;
    for (auto& positions : b2j_) {
      if (positions.size() > ntest) positions.clear();  // popular: not indexed, not junk
    }
  }
  len_prev_.assign(b_.size(), 0);
  len_cur_.assign(b_.size(), 0);
  stamp_prev_.assign(b_.size(), 0);
  stamp_cur_.assign(b_.size(), 0);
}

Match IdMatcher::find_longest_match(std::size_t alo, std::size_t ahi, std::size_t blo,
                                    std::size_t bhi) const {
  std::size_t besti = alo, bestj = blo, bestsize = 0;
  // Rows are stamped with numbers never used before (a counter across calls), so an entry
  // reads as set only when the previous row of this call wrote it: no clearing per call.
  std::size_t row = ++last_row_;
  for (std::size_t i = alo; i < ahi; ++i) {
    row = ++last_row_;
    const auto& positions = b2j_[static_cast<std::size_t>(a_[i])];
    auto it = std::lower_bound(positions.begin(), positions.end(), blo);
    for (; it != positions.end(); ++it) {
      const std::size_t j = *it;
      if (j >= bhi) break;
      std::size_t k = 1;
      if (j > 0 && stamp_prev_[j - 1] == row - 1) k = len_prev_[j - 1] + 1;
      len_cur_[j] = k;
      stamp_cur_[j] = row;
      if (k > bestsize) {
        besti = i + 1 - k;
        bestj = j + 1 - k;
        bestsize = k;
      }
    }
    std::swap(len_prev_, len_cur_);
    std::swap(stamp_prev_, stamp_cur_);
  }
  auto is_junk = [&](std::size_t j) { return static_cast<bool>(junk_[static_cast<std::size_t>(b_[j])]); };
  // Extend over neighbouring non-junk equal elements (popular ones included), then over
  // junk ones, exactly as difflib does.
  while (besti > alo && bestj > blo && !is_junk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
    --besti, --bestj, ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && !is_junk(bestj + bestsize) &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  while (besti > alo && bestj > blo && is_junk(bestj - 1) && a_[besti - 1] == b_[bestj - 1]) {
    --besti, --bestj, ++bestsize;
  }
  while (besti + bestsize < ahi && bestj + bestsize < bhi && is_junk(bestj + bestsize) &&
         a_[besti + bestsize] == b_[bestj + bestsize]) {
    ++bestsize;
  }
  return {besti, bestj, bestsize};
}

const std::vector<Match>& IdMatcher::get_matching_blocks() const {
  if (blocks_done_) return blocks_;
  struct Range { std::size_t alo, ahi, blo, bhi; };
  std::vector<Range> queue{{0, a_.size(), 0, b_.size()}};
  std::vector<Match> found;
  while (!queue.empty()) {
    const Range r = queue.back();
    queue.pop_back();
    const Match m = find_longest_match(r.alo, r.ahi, r.blo, r.bhi);
    if (m.size == 0) continue;
    found.push_back(m);
    if (r.alo < m.a && r.blo < m.b) queue.push_back({r.alo, m.a, r.blo, m.b});
    if (m.a + m.size < r.ahi && m.b + m.size < r.bhi) {
      queue.push_back({m.a + m.size, r.ahi, m.b + m.size, r.bhi});
    }
  }
  std::sort(found.begin(), found.end(), [](const Match& x, const Match& y) {
    return x.a != y.a ? x.a < y.a : (x.b != y.b ? x.b < y.b : x.size < y.size);
  });
  std::vector<Match> merged;
  Match cur{0, 0, 0};
  for (const Match& m : found) {
    if (cur.a + cur.size == m.a && cur.b + cur.size == m.b) {
      cur.size += m.size;
    } else {
      if (cur.size > 0) merged.push_back(cur);
      cur = m;
    }
  }
  if (cur.size > 0) merged.push_back(cur);
  merged.push_back({a_.size(), b_.size(), 0});
  blocks_ = std::move(merged);
  blocks_done_ = true;
  return blocks_;
}

std::vector<Opcode> IdMatcher::get_opcodes() const {
  std::vector<Opcode> out;
  std::size_t i = 0, j = 0;
  for (const Match& m : get_matching_blocks()) {
    if (i < m.a && j < m.b) {
      out.push_back({Tag::replace, i, m.a, j, m.b});
    } else if (i < m.a) {
      out.push_back({Tag::del, i, m.a, j, m.b});
    } else if (j < m.b) {
      out.push_back({Tag::insert, i, m.a, j, m.b});
    }
    i = m.a + m.size;
    j = m.b + m.size;
    if (m.size > 0) out.push_back({Tag::equal, m.a, i, m.b, j});
  }
  return out;
}

double IdMatcher::ratio() const {
  std::size_t matches = 0;
  for (const Match& m : get_matching_blocks()) matches += m.size;
  const std::size_t total = a_.size() + b_.size();
  if (total == 0) return 1.0;
  return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
}

}  // namespace detail
}  // namespace core::seqmatch
