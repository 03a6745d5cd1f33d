// transcript.cpp: times are rounded on the exact binary value (printing with three decimals
// does that), so cue times agree with what a subtitle player shows.
#include "core/transcript/transcript.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "base/text.hpp"

namespace core::transcript {

namespace {

double clamp_start(double v) { return std::isnan(v) || v < 0.0 ? 0.0 : v; }

std::string pad(long long v, std::size_t width) {
  std::string s = std::to_string(v);
  return s.size() < width ? std::string(width - s.size(), '0') + s : s;
}

/// str.isspace, answered at once for the letters and digits that make up nearly every text.
inline bool _space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x1680 && c != 0x85 && c != 0xA0) return false;
  return text::is_space(c);
}

/// The code point whose first byte is at `at` (a broken sequence counts as no white space).
char32_t _decode_at(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  const char32_t lead = b(at);
  const std::size_t n = s.size() - at;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0 && n >= 2) return ((lead & 0x1F) << 6) | (b(at + 1) & 0x3F);
  if ((lead & 0xF0) == 0xE0 && n >= 3) return ((lead & 0x0F) << 12) | ((b(at + 1) & 0x3F) << 6) | (b(at + 2) & 0x3F);
  if ((lead & 0xF8) == 0xF0 && n >= 4)
    return ((lead & 0x07) << 18) | ((b(at + 1) & 0x3F) << 12) | ((b(at + 2) & 0x3F) << 6) | (b(at + 3) & 0x3F);
  return U'x';
}

/// Whether the last code point of a non-empty text is white space.
bool _ends_with_space(std::string_view s) {
  std::size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return _space(_decode_at(s, at));
}

/// The renderers' output: pieces are buffered and handed to the sink in large writes, and
/// the whole text comes out with white space stripped from both ends and one LF appended
/// (held-back trailing white space is dropped at the end, leading white space never written).
class Finisher {
 public:
  explicit Finisher(TextSink& sink) : sink_(sink) { buf_.reserve(kFlushAtBytes + 256); }

  void put(std::string_view piece) {
    if (piece.empty()) return;
    if (!started_) {
      const std::size_t kept = text::lstrip(piece).size();
      piece.remove_prefix(piece.size() - kept);
      if (piece.empty()) return;
      started_ = true;
    }
    const std::size_t body = _rstripped_size(piece);
    if (body == 0) {
      pending_.append(piece);
      return;
    }
    if (!pending_.empty()) {
      _out(pending_);
      pending_.clear();
    }
    _out(piece.substr(0, body));
    if (body < piece.size()) pending_.assign(piece.substr(body));
  }

  void end() {
    _out("\n");
    if (!buf_.empty()) sink_.write(buf_);
    buf_.clear();
  }

 private:
  static constexpr std::size_t kFlushAtBytes = 64 * 1024;  // a few disk blocks per write

  static std::size_t _rstripped_size(std::string_view piece) {
    // Most pieces end in a letter or a digit: only a white space at the end needs the strip,
    // and ASCII blanks (" --> ", line feeds) are stepped over without it.
    if (!_ends_with_space(piece)) return piece.size();
    std::size_t n = piece.size();
    while (n > 0) {
      const auto c = static_cast<unsigned char>(piece[n - 1]);
      if (c >= 0x80) return text::rstrip(piece.substr(0, n)).size();
      if (!_space(c)) return n;
      --n;
    }
    return 0;
  }

  void _out(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() >= kFlushAtBytes) {
      sink_.write(buf_);
      buf_.clear();
    }
  }

  TextSink& sink_;
  std::string buf_;
  std::string pending_;
  bool started_ = false;
};

/// A C0 control other than tab and line feed, DEL, or (as 0xC2 0x80-0x9F) a C1 control:
/// characters SRT, WebVTT and text readers do not show, or take for structure.
bool _is_control_at(std::string_view s, std::size_t i, bool keep_breaks) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20) return !(keep_breaks && (c == '\t' || c == '\n'));
  if (c == 0x7F) return true;
  return c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool _has_control(std::string_view s, bool keep_breaks) {
  // Eight bytes at a time: a word with no byte below 0x20, no 0x7F and no 0xC2 (the lead of
  // a C1 control) holds none (the usual bit tricks for "a byte less than n" and "a zero byte").
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const bool low = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
    if (!low && !has_zero(w ^ (kOnes * 0x7F)) && !has_zero(w ^ (kOnes * 0xC2))) continue;
    break;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 || c == 0x7F || c == 0xC2) && _is_control_at(s, i, keep_breaks)) return true;
  }
  return false;
}

/// `s` without its control characters; with `keep_breaks` tab and LF stay and a CR (alone or
/// before LF) becomes one LF.
std::string _drop_controls(std::string_view s, bool keep_breaks) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (keep_breaks && s[i] == '\r') {
      if (i + 1 >= s.size() || s[i + 1] != '\n') out += '\n';
      continue;
    }
    if (!_is_control_at(s, i, keep_breaks)) {
      out += s[i];
      continue;
    }
    if (static_cast<unsigned char>(s[i]) == 0xC2) ++i;  // both bytes of a C1 control
  }
  return out;
}

/// A speaker's label on one line: runs of white space (line breaks included) become one space.
std::string _one_line_label(std::optional<int> speaker, const SpeakerNames* names) {
  std::string label = speaker_label(speaker, names);
  if (!names || names->empty()) return label;  // the default label is one clean line
  if (!_has_control(label, false) && label.find_first_of("\n\r\t\v\f") == std::string::npos &&
      label.find("\xe2\x80\xa8") == std::string::npos && label.find("\xe2\x80\xa9") == std::string::npos)
    return label;
  return text::join(text::split(_drop_controls(label, true)), " ");
}

enum class CueFormat { srt, vtt };

/// A display line of a cue without control characters or line breaks (a blank line would
/// end the cue); `keep` holds the cleaned text when it had to change.
std::string_view _clean_cue_line(std::string_view line, std::string& keep) {
  if (!_has_control(line, false)) return line;  // LF and CR are controls here too
  keep = text::join(text::split(_drop_controls(line, true)), " ");
  return keep;
}

/// One clean display line: no line of SRT holds the arrow that readers take for a timing
/// line; WebVTT escapes its markup characters instead.
void _put_cue_line(Finisher& out, std::string_view line, CueFormat format) {
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t next = at;
    if (format == CueFormat::vtt) {
      while (next < line.size() && line[next] != '-' && line[next] != '&' && line[next] != '<') ++next;
    } else {
      next = line.find('-', at);
    }
    if (next >= line.size()) break;
    out.put(line.substr(at, next - at));
    if (line[next] == '&') {
      out.put("&amp;");
    } else if (line[next] == '<') {
      out.put("&lt;");
    } else if (line.substr(next, 3) == "-->") {
      // SRT is not escaped: a word joiner keeps the arrow's look and breaks its spelling.
      out.put(format == CueFormat::vtt ? "--&gt;" : "--\xe2\x81\xa0>");
      at = next + 3;
      continue;
    } else {
      out.put("-");
    }
    at = next + 1;
  }
  out.put(line.substr(at));
}

/// A cue's frame as `cue_text` builds it, line by line, straight into the output; blank
/// lines are left out. `lines_clean`: the lines are known to hold no control character.
void _put_cue_text(Finisher& out, const Cue& c, const SpeakerNames* names, CueFormat format,
                   bool lines_clean = false) {
  bool first = true;
  std::string keep;
  if (c.speaker && lines_clean && (!names || names->empty()) && !c.lines.empty() && !c.lines.front().empty() &&
      !_space(_decode_at(c.lines.front(), 0)) && !_ends_with_space(c.lines.front())) {
    // The default label and a line of words: nothing to clean or strip.
    out.put(speaker_label(c.speaker, nullptr));
    out.put(": ");
    _put_cue_line(out, c.lines.front(), format);
    first = false;
  } else if (c.speaker) {
    const std::string_view first_line = c.lines.empty() ? std::string_view() : std::string_view(c.lines.front());
    std::string head = _one_line_label(c.speaker, names);
    head += ": ";
    head += first_line;
    // The label never starts with white space; the ends of a line of words never hold any.
    if (first_line.empty() || _ends_with_space(head) || text::is_space(_decode_at(first_line, 0))) head = text::strip(head);
    std::string_view clean = _clean_cue_line(head, keep);
    std::string stripped;
    if (clean.data() != head.data()) {
      stripped = text::strip(clean);
      clean = stripped;
    }
    _put_cue_line(out, clean, format);
    first = false;
  }
  for (std::size_t i = c.speaker ? 1 : 0; i < c.lines.size(); ++i) {
    const std::string_view line = lines_clean ? std::string_view(c.lines[i]) : _clean_cue_line(c.lines[i], keep);
    if (line.empty() || text::is_space(line)) continue;
    if (!first) out.put("\n");
    _put_cue_line(out, line, format);
    first = false;
  }
}

void _put_timing(Finisher& out, const Cue& c, std::string_view millis_sep) {
  out.put(format_ts(c.start, millis_sep));
  out.put(" --> ");
  out.put(format_ts(c.end, millis_sep));
  out.put("\n");
}

void _put_srt_cue(Finisher& out, const Cue& c, const SpeakerNames* names, bool lines_clean = false) {
  out.put(std::to_string(c.index));
  out.put("\n");
  _put_timing(out, c, ",");
  _put_cue_text(out, c, names, CueFormat::srt, lines_clean);
  out.put("\n\n");
}

void _put_vtt_cue(Finisher& out, const Cue& c, const SpeakerNames* names, bool lines_clean = false) {
  _put_timing(out, c, ".");
  _put_cue_text(out, c, names, CueFormat::vtt, lines_clean);
  out.put("\n\n");
}

class StringSink final : public TextSink {
 public:
  explicit StringSink(std::size_t expected_bytes) { text.reserve(expected_bytes); }
  void write(std::string_view piece) override { text.append(piece); }
  std::string text;
};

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
  // Written by hand: a cue's two stamps are a large share of a subtitle render.
  char buf[64];
  char* end = buf + sizeof buf;
  char* p = end;
  auto digits = [&p](long long v, int width) {
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
      --width;
    } while (v > 0 || width > 0);
  };
  digits(total_ms % 1000, 3);
  for (std::size_t i = millis_sep.size(); i-- > 0;) *--p = millis_sep[i];
  digits(total_s % 60, 2);
  *--p = ':';
  digits(total_s / 60 % 60, 2);
  *--p = ':';
  digits(total_s / 3600, 2);
  return std::string(p, end);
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
  if constexpr (std::numeric_limits<long double>::digits >= 64) {
    // x * 1000 is exact in a 64-bit mantissa (53 + 10 bits), so rounding it to an integer,
    // halves to even, rounds the exact binary value as printing with three decimals does,
    // and one correctly rounded division gives the double that reading that text gives.
    if (std::fabs(x) < 0x1p42) return static_cast<double>(std::rint(static_cast<long double>(x) * 1000.0L)) / 1000.0;
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", x);
  return std::strtod(buf, nullptr);
}

namespace {

/// The code point at `i` and its length in bytes; an ill-formed sequence (overlong, a
/// surrogate, past U+10FFFF, cut short) is its first byte alone, as U+FFFD.
char32_t _next_cp(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = b(i);
  len = 1;
  if (lead < 0x80) return lead;
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && b(i + k) >= lo && b(i + k) <= hi;
  };
  if (lead >= 0xC2 && lead <= 0xDF && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (lead >= 0xE0 && lead <= 0xEF &&
      cont(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(lead & 0x0F) << 12) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 6) |
           (b(i + 2) & 0x3F);
  }
  if (lead >= 0xF0 && lead <= 0xF4 &&
      cont(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(lead & 0x07) << 18) | (static_cast<char32_t>(b(i + 1) & 0x3F) << 12) |
           (static_cast<char32_t>(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return U'\uFFFD';
}

}  // namespace

std::vector<std::vector<std::string>> wrap_lines(std::string_view text, int max_line_chars, int max_lines) {
  if (max_lines == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  std::vector<std::vector<std::string>> blocks;
  if (max_lines < 0) return blocks;
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_len = 0;
  // Words are read in place (no list of words): a render cuts every segment.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = 0;
    if (_space(_next_cp(text, i, n))) {
      i += n;
      continue;
    }
    const std::size_t start = i;
    std::size_t wl = 0;
    while (i < text.size() && !_space(_next_cp(text, i, n))) {
      i += n;
      ++wl;
    }
    const std::string_view w = text.substr(start, i - start);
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
  if (line.empty()) return blocks;
  lines.push_back(std::move(line));
  const auto per = static_cast<std::size_t>(max_lines);
  blocks.reserve((lines.size() + per - 1) / per);
  for (std::size_t k = 0; k < lines.size(); k += per) {
    const std::size_t stop = std::min(lines.size(), k + per);
    blocks.emplace_back(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(k)),
                        std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(stop)));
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

namespace {

/// The cues of one segment, numbered on from `counter`, handed to `emit` one by one.
template <class Emit>
void _cut_segment(const Segment& seg, const CueLimits& limits, int& counter, Emit&& emit) {
  if (seg.text.empty()) return;
  auto blocks = wrap_lines(seg.text, limits.max_line_chars, limits.max_lines);
  if (blocks.empty()) return;
  auto append = [&](double start, double end, std::vector<std::string>& block) {
    emit(Cue{++counter, round3(start), round3(end), std::move(block), seg.speaker});
  };
  if (const auto spans = word_spans_for_blocks(seg, blocks)) {
    std::optional<double> prev_end;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      double start = (*spans)[i].first;
      double end = (*spans)[i].second;
      if (prev_end && start < *prev_end) start = *prev_end;
      end = std::max(end, start + limits.min_duration);
      append(start, end, blocks[i]);
      prev_end = end;
    }
    return;
  }
  const double span = std::max(seg.end - seg.start, limits.min_duration);
  double total = 0.0;
  for (const auto& block : blocks) total += static_cast<double>(block_weight(block));
  double t = seg.start;
  for (auto& block : blocks) {
    double dur = span * (static_cast<double>(block_weight(block)) / total);
    if (limits.max_duration > 0) dur = std::min(dur, limits.max_duration);
    dur = std::max(dur, limits.min_duration);
    const double start = t;
    double end = blocks.size() == 1 ? std::min(seg.end, t + dur) : t + dur;
    if (end <= t) end = t + limits.min_duration;
    append(start, end, block);
    t = end;
  }
}

/// The segment as the subtitle renderers cut it: its control characters dropped first, so a
/// word made of them alone neither fills a line nor leaves a blank one. Null when the text is
/// clean and the segment itself serves.
std::optional<Segment> _clean_segment(const Segment& seg) {
  if (!_has_control(seg.text, false)) return std::nullopt;
  Segment s = seg;
  s.text = text::strip(_drop_controls(seg.text, true));
  return s;
}

}  // namespace

std::vector<Cue> segments_to_cues(const std::vector<Segment>& segments, const CueLimits& limits) {
  if (limits.max_lines == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  std::vector<Cue> cues;
  int counter = 0;
  for (const auto& seg : segments) _cut_segment(seg, limits, counter, [&](Cue&& c) { cues.push_back(std::move(c)); });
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
  StringSink sink(0);
  Finisher out(sink);
  for (const auto& c : cues) _put_srt_cue(out, c, names);
  out.end();
  return std::move(sink.text);
}

std::string to_vtt(const std::vector<Cue>& cues, const SpeakerNames* names) {
  StringSink sink(0);
  Finisher out(sink);
  out.put("WEBVTT\n\n");
  for (const auto& c : cues) _put_vtt_cue(out, c, names);
  out.end();
  return std::move(sink.text);
}

namespace {

void _put_txt(Finisher& out, const std::vector<Segment>& segments, bool timecodes, const SpeakerNames* names) {
  std::optional<int> previous;
  bool any = false;
  std::string keep;
  for (const auto& seg : segments) {
    if (seg.text.empty()) continue;
    if (seg.speaker && seg.speaker != previous) {
      if (any) out.put("\n");
      out.put(_one_line_label(seg.speaker, names));
      out.put(":\n");
      previous = seg.speaker;
      any = true;
    }
    if (timecodes) {
      if (std::isnan(seg.start)) throw std::domain_error("cannot convert float NaN to integer");
      out.put(minute_stamp(seg.start));
    }
    std::string_view body = seg.text;
    if (_has_control(body, true) || body.find('\r') != std::string_view::npos) {
      keep = _drop_controls(body, true);
      body = keep;
    }
    out.put(body);
    out.put("\n");
    any = true;
  }
}

/// About the size of the rendered text, so one reservation holds it.
std::size_t _expected_bytes(const std::vector<Segment>& segments, bool cues, const RenderOptions& o) {
  const std::size_t per_block =
      static_cast<std::size_t>(std::max(1, o.max_line_chars)) * static_cast<std::size_t>(std::max(1, o.max_lines));
  std::size_t n = 16;
  for (const Segment& s : segments) {
    n += s.text.size() + 2;
    if (s.speaker) n += 24;
    // A block of N characters takes at most N*2 bytes of Cyrillic; the timing and the index
    // take about 40 bytes.
    if (cues) n += (s.text.size() / per_block + 1) * (40 + (s.speaker ? 24 : 0));
  }
  return n;
}

}  // namespace

std::string to_txt(const std::vector<Segment>& segments, bool timecodes, const SpeakerNames* names) {
  StringSink sink(0);
  Finisher out(sink);
  _put_txt(out, segments, timecodes, names);
  out.end();
  return std::move(sink.text);
}

void render_to(TextSink& sink, const std::vector<Segment>& segments, std::string_view fmt,
               const RenderOptions& options) {
  const std::string key = text::lower(fmt);
  if (key == "txt") {
    Finisher out(sink);
    _put_txt(out, segments, options.timecodes, options.names);
    out.end();
    return;
  }
  const CueLimits limits{options.max_line_chars, options.max_lines, options.max_duration};
  if (limits.max_lines == 0) throw std::invalid_argument("range() arg 3 must not be zero");
  if (key != "srt" && key != "vtt") {
    std::string list;
    for (const auto& f : kFormats) list += (list.empty() ? "'" : ", '") + f + "'";
    throw std::invalid_argument("неизвестный формат " + text::repr(key) + "; ожидается один из (" + list + ")");
  }
  const bool srt = key == "srt";
  Finisher out(sink);
  if (!srt) out.put("WEBVTT\n\n");
  int counter = 0;
  for (const auto& seg : segments) {
    const std::optional<Segment> clean = _clean_segment(seg);
    _cut_segment(clean ? *clean : seg, limits, counter, [&](Cue&& c) {
      // The segment's text was checked (or cleaned) whole, so its lines need no second look.
      if (srt) _put_srt_cue(out, c, options.names, true);
      else _put_vtt_cue(out, c, options.names, true);
    });
  }
  out.end();
}

std::string render(const std::vector<Segment>& segments, std::string_view fmt, const RenderOptions& options) {
  const std::string key = text::lower(fmt);
  StringSink sink(key == "srt" || key == "vtt" || key == "txt" ? _expected_bytes(segments, key != "txt", options) : 0);
  render_to(sink, segments, key, options);
  return std::move(sink.text);
}

}  // namespace core::transcript
