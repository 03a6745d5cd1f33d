// transcript.cpp: times are rounded on the exact binary value (printing with three decimals
// does that), so cue times agree with what a subtitle player shows.
#include "core/transcript/transcript.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base/text.hpp"

namespace core::transcript {

namespace {

double clamp_start(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : v; }

std::string pad(long long v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

/// Lines joined with LF, white space stripped from both ends, one LF appended. Only the end
/// lines are stripped (the joining LFs are white space too), so a long text is not rescanned.
std::string finish(const std::vector<std::string>& lines) {
  std::size_t first = 0, last = lines.size();
  while (first < last && text::strip(lines[first]).empty()) ++first;
  while (last > first && text::strip(lines[last - 1]).empty()) --last;
  if (first == last) return "\n";
  std::string out;
  std::size_t size = 1;
  for (std::size_t i = first; i < last; ++i) size += lines[i].size() + 1;
  out.reserve(size);
  for (std::size_t i = first; i < last; ++i) {
    std::string_view line = lines[i];
    std::string trimmed;
    if (i == first || i + 1 == last) {
      trimmed = i == first && i + 1 == last ? text::strip(line) : i == first ? text::lstrip(line) : text::rstrip(line);
      line = trimmed;
    }
    if (i != first) out += '\n';
    out += line;
  }
  out += '\n';
  return out;
}

std::string vtt_escape(std::string_view s) {
  std::string out = text::replace_all(s, "&", "&amp;");
  out = text::replace_all(out, "<", "&lt;");
  return text::replace_all(out, "-->", "--&gt;");
}

std::size_t block_weight(const std::vector<std::string>& block) {
  std::size_t n = 0;
  for (const auto& line : block) n += text::length(line);
  return n;
}

}  // namespace

Segment Segment::make(double start, double end, std::string_view text, std::optional<int> speaker,
                      std::vector<Word> words) {
  Segment s;
  s.start = clamp_start(start);
  s.end = std::isnan(end) || end < s.start ? s.start : end;
  s.text = text::strip(text);
  s.speaker = speaker;
  s.words = std::move(words);
  return s;
}

std::string Cue::text() const { return text::join(lines, "\n"); }

std::string speaker_label(std::optional<int> speaker, const SpeakerNames* names) {
  if (!speaker) return {};
  if (names && !names->empty()) {
    std::optional<std::string> value;
    if (auto it = names->by_index.find(*speaker); it != names->by_index.end() && !it->second.empty())
      value = it->second;
    else if (auto jt = names->by_text.find(std::to_string(*speaker)); jt != names->by_text.end())
      value = jt->second;
    if (value) {
      std::string trimmed = text::strip(*value);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return "Спикер " + std::to_string(static_cast<long long>(*speaker) + 1);
}

std::string format_ts(double seconds, std::string_view millis_sep) {
  seconds = clamp_start(seconds);
  if (std::isinf(seconds)) throw std::overflow_error("cannot convert float infinity to integer");
  // rint rounds halves to even in the default rounding mode.
  const double rounded = std::rint(seconds * 1000.0);
  if (rounded >= 9.2e18) throw std::overflow_error("время вне диапазона");
  const auto total_ms = static_cast<long long>(rounded);
  const long long total_s = total_ms / 1000;
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%.*s%03lld", total_s / 3600, total_s / 60 % 60,
                              total_s % 60, static_cast<int>(millis_sep.size()), millis_sep.data(), total_ms % 1000);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string minute_stamp(double start) {
  start = clamp_start(start);
  if (std::isinf(start)) throw std::overflow_error("cannot convert float infinity to integer");
  if (start >= 9.2e18) throw std::overflow_error("время вне диапазона");
  const auto whole = static_cast<long long>(start);  // the fraction dropped: 59.99 gives 59
  return "[" + pad(whole / 60, 2) + ":" + pad(whole % 60, 2) + "] ";
}

double round3(double x) {
  if (!std::isfinite(x)) return x;
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

std::vector<std::vector<std::string>> wrap_lines(std::string_view text, int max_line_chars, int max_lines) {
  if (max_lines == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  std::vector<std::vector<std::string>> blocks;
  const auto words = text::split(text);
  if (words.empty() || max_lines < 0) return blocks;
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_len = 0;
  for (const auto& w : words) {
    const std::size_t wl = text::length(w);
    if (line.empty()) {
      line = w;
      line_len = wl;
    } else if (static_cast<long long>(line_len + 1 + wl) <= max_line_chars) {
      line += ' ';
      line += w;
      line_len += 1 + wl;
    } else {
      lines.push_back(std::move(line));
      line = w;
      line_len = wl;
    }
  }
  lines.push_back(std::move(line));
  const auto per = static_cast<std::size_t>(max_lines);
  for (std::size_t i = 0; i < lines.size(); i += per) {
    const std::size_t stop = std::min(lines.size(), i + per);
    blocks.emplace_back(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(stop));
  }
  return blocks;
}

std::optional<std::vector<std::pair<double, double>>> word_spans_for_blocks(
    const Segment& seg, const std::vector<std::vector<std::string>>& blocks) {
  if (seg.words.empty()) return std::nullopt;
  std::vector<std::size_t> counts;
  std::size_t total = 0;
  for (const auto& block : blocks) {
    std::size_t n = 0;  // block lines hold words joined by single spaces
    for (const auto& line : block) n += static_cast<std::size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
    counts.push_back(n);
    total += n;
  }
  if (total != seg.words.size()) return std::nullopt;
  std::vector<std::pair<double, double>> spans;
  std::size_t at = 0;
  for (std::size_t n : counts) {
    if (n == 0) return std::nullopt;  // blocks always hold words; guard the indexing anyway
    const double start = seg.words[at].start;
    const double end = seg.words[at + n - 1].end;
    for (std::size_t k = at; k < at + n; ++k)
      if (std::isnan(seg.words[k].start) || std::isnan(seg.words[k].end)) return std::nullopt;
    if (end < start) return std::nullopt;
    spans.emplace_back(start, end);
    at += n;
  }
  return spans;
}

std::vector<Cue> segments_to_cues(const std::vector<Segment>& segments, const CueLimits& limits) {
  if (limits.max_lines == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  std::vector<Cue> cues;
  int counter = 0;
  auto append = [&](double start, double end, const std::vector<std::string>& block, std::optional<int> speaker) {
    cues.push_back(Cue{++counter, round3(start), round3(end), block, speaker});
  };
  for (const auto& seg : segments) {
    if (seg.text.empty()) continue;
    const auto blocks = wrap_lines(seg.text, limits.max_line_chars, limits.max_lines);
    if (blocks.empty()) continue;
    if (const auto spans = word_spans_for_blocks(seg, blocks)) {
      std::optional<double> prev_end;
      for (std::size_t i = 0; i < blocks.size(); ++i) {
        double start = (*spans)[i].first;
        double end = (*spans)[i].second;
        if (prev_end && start < *prev_end) start = *prev_end;
        end = std::max(end, start + limits.min_duration);
        append(start, end, blocks[i], seg.speaker);
        prev_end = end;
      }
      continue;
    }
    const double span = std::max(seg.end - seg.start, limits.min_duration);
    double total = 0.0;
    for (const auto& block : blocks) total += static_cast<double>(block_weight(block));
    double t = seg.start;
    for (const auto& block : blocks) {
      double dur = span * (static_cast<double>(block_weight(block)) / total);
      if (limits.max_duration > 0) dur = std::min(dur, limits.max_duration);
      dur = std::max(dur, limits.min_duration);
      const double start = t;
      double end = blocks.size() == 1 ? std::min(seg.end, t + dur) : t + dur;
      if (end <= t) end = t + limits.min_duration;
      append(start, end, block, seg.speaker);
      t = end;
    }
  }
  return cues;
}

std::string cue_text(const Cue& c, const SpeakerNames* names) {
  if (!c.speaker) return c.text();
  const std::string first = c.lines.empty() ? std::string() : c.lines.front();
  std::string out = text::strip(speaker_label(c.speaker, names) + ": " + first);
  for (std::size_t i = 1; i < c.lines.size(); ++i) out += "\n" + c.lines[i];
  return out;
}

std::string to_srt(const std::vector<Cue>& cues, const SpeakerNames* names) {
  std::vector<std::string> lines;
  lines.reserve(cues.size() * 4);
  for (const auto& c : cues) {
    lines.push_back(std::to_string(c.index));
    lines.push_back(format_ts(c.start, ",") + " --> " + format_ts(c.end, ","));
    lines.push_back(cue_text(c, names));
    lines.emplace_back();
  }
  return finish(lines);
}

std::string to_vtt(const std::vector<Cue>& cues, const SpeakerNames* names) {
  std::vector<std::string> lines{"WEBVTT", ""};
  lines.reserve(cues.size() * 3 + 2);
  for (const auto& c : cues) {
    lines.push_back(format_ts(c.start, ".") + " --> " + format_ts(c.end, "."));
    lines.push_back(vtt_escape(cue_text(c, names)));
    lines.emplace_back();
  }
  return finish(lines);
}

std::string to_txt(const std::vector<Segment>& segments, bool timecodes, const SpeakerNames* names) {
  std::vector<std::string> lines;
  std::optional<int> previous;
  for (const auto& seg : segments) {
    if (seg.text.empty()) continue;
    if (seg.speaker && seg.speaker != previous) {
      if (!lines.empty()) lines.emplace_back();
      lines.push_back(speaker_label(seg.speaker, names) + ":");
      previous = seg.speaker;
    }
    if (!timecodes) {
      lines.push_back(seg.text);
      continue;
    }
    if (std::isnan(seg.start)) throw std::domain_error("cannot convert float NaN to integer");
    lines.push_back(minute_stamp(seg.start) + seg.text);
  }
  return finish(lines);
}

std::string render(const std::vector<Segment>& segments, std::string_view fmt, const RenderOptions& options) {
  const std::string key = text::lower(fmt);
  if (key == "txt") return to_txt(segments, options.timecodes, options.names);
  const auto cues = segments_to_cues(segments, CueLimits{options.max_line_chars, options.max_lines, options.max_duration});
  if (key == "srt") return to_srt(cues, options.names);
  if (key == "vtt") return to_vtt(cues, options.names);
  std::string list;
  for (const auto& f : kFormats) list += (list.empty() ? "'" : ", '") + f + "'";
  throw std::invalid_argument("неизвестный формат " + text::repr(key) + "; ожидается один из (" + list + ")");
}

}  // namespace core::transcript
