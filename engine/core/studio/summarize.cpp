// summarize.cpp: the protocol reader and writer, and the map-reduce over the local model.
#include "core/studio/summarize.hpp"

#include <algorithm>
#include <array>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/glossary/glossary.hpp"
#include "core/llm/llm_backend.hpp"

namespace core::summarize {

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.summarize");
  return logger;
}

// White space after the marks is optional and closing marks are dropped, so "##Кратко ##" gives
// the title "Кратко".
const Regex& _header_re() {
  // The indent is captured and measured apart: at most three white-space characters.
  static const Regex re(R"(^(\s*)#{1,6}\s*(.+?)\s*#*\s*$)");
  return re;
}

// White space must follow the marker: "2) срок" is an item, while "-5 градусов" and "**важно**"
// stay plain text.
const Regex& _bullet_re() {
  static const Regex re("^\\s*(?:[-*\u2022\u2023\u25E6\u00B7\u2013\u2014]|\\d+[.)])\\s+(.*)$");
  return re;
}

struct Section {
  const char* name;
  std::vector<std::string> aliases;
};

// Order matters, since _canon_section stops at the first alias that begins the title: "итоговые
// решения" lands in summary through "итог" before "решения" is tried. Aliases must be lower case,
// because the title is lowered before the comparison.
const std::array<Section, 3>& _sections() {
  static const std::array<Section, 3> table{{
      {"summary", {"кратко", "краткое содержание", "резюме", "итог", "итоги", "summary", "overview", "tl;dr"}},
      {"points",
       {"тезисы", "ключевые тезисы", "ключевые мысли", "основное", "main points", "key points", "highlights"}},
      {"actions",
       {"задачи", "задачи и решения", "действия", "решения", "договорённости", "action items", "actions", "tasks",
        "next steps", "to-do", "todo"}},
  }};
  return table;
}

/// Every run of white space as one blank, ends trimmed.
std::string _squash(std::string_view s) { return text::join(text::split(s), " "); }

}  // namespace

Json MeetingProtocol::to_dict() const {
  Json d = Json::object();
  d["summary"] = summary;
  d["key_points"] = key_points;
  d["action_items"] = action_items;
  d["ok"] = ok;
  d["error"] = error;
  d["chunks"] = chunks;
  return d;
}

namespace {

// The title is trimmed, lowered and freed of closing colons, then matched by prefix: "Key points
// (3):" becomes "key points (3)" and yields "points". A title that fits no alias yields none.
std::optional<std::string> _canon_section(std::string_view title) {
  std::string t = text::strip(text::rstrip(text::lower(text::strip(title)), ":"));
  for (const Section& s : _sections())
    for (const std::string& a : s.aliases)
      if (t == a || text::starts_with(t, a)) return std::string(s.name);
  return std::nullopt;
}

// Drops the marker if there is one and trims emphasis from both ends, so "- **Бюджет утверждён**"
// yields "Бюджет утверждён". The result can be empty, as for "- **".
std::string _clean_bullet(std::string_view line) {
  RegexMatch m;
  const std::string_view item = _bullet_re().search(line, m) ? m.group(1) : line;
  return text::strip(_squash(item), " *_`");
}

// Compares the whole text without case or outer dots: "Нет." and "..." count as placeholders,
// while "нет решения по бюджету" is kept.
bool _is_placeholder(std::string_view s) {
  static const std::vector<std::string> kPlaceholders = {"",    "-",   "\u2013",     "\u2014",     "нет",
                                                         "none", "n/a", "не указано", "отсутствует"};
  const std::string t = text::strip(text::lower(text::strip(s)), ".");
  return std::find(kPlaceholders.begin(), kPlaceholders.end(), t) != kPlaceholders.end();
}

}  // namespace

// Walks the answer line by line, with `current` naming the section that receives the text. Before
// any heading, bullets become key points and plain lines go to the summary, so an answer that
// ignores the requested format still yields something. Nothing is thrown for poor input; `ok` and
// `error` carry the outcome.
MeetingProtocol parse_protocol(std::string_view answer) {
  MeetingProtocol p;
  const std::string body = text::strip(answer);
  if (body.empty()) {
    p.error = "пустой ответ модели";
    return p;
  }
  std::vector<std::string> summary_lines;
  std::optional<std::string> current;
  bool heading_seen = false;
  const std::vector<std::string> lines = text::splitlines(body);
  for (const std::string& line : lines) {
    RegexMatch h;
    if (_header_re().search(line, h) && text::length(h.group(1)) <= 3) {
      if (std::optional<std::string> sec = _canon_section(h.group(2))) {
        current = sec;
        heading_seen = true;
        continue;
      }
      // An unknown heading before any known one opens the summary, so bullets below it no longer
      // count as key points. Under a known section it changes nothing.
      if (!current) current = "summary";
    }
    const std::string stripped = text::strip(line);
    if (stripped.empty()) continue;
    RegexMatch b;
    const bool bullet = _bullet_re().search(line, b);
    if (current == "points" || (!current && bullet)) {
      if (bullet) {
        std::string c = _clean_bullet(line);
        if (!c.empty() && !_is_placeholder(c)) p.key_points.push_back(std::move(c));
      } else if (!_is_placeholder(stripped)) {
        p.key_points.push_back(_squash(stripped));
      }
    } else if (current == "actions") {
      std::string c = _squash(bullet ? _clean_bullet(line) : stripped);
      if (!c.empty() && !_is_placeholder(c)) p.action_items.push_back(std::move(c));
    } else {
      if (_is_placeholder(stripped)) continue;
      summary_lines.push_back(_squash(bullet ? _clean_bullet(line) : stripped));
    }
  }
  // Fallback for an answer with no known heading and no summary text. A bare list then fills both
  // fields: "- a" and "- b" give the points a and b and the summary "- a - b".
  if (!heading_seen && summary_lines.empty())
    for (const std::string& line : lines)
      if (!text::strip(line).empty()) summary_lines.push_back(_squash(line));
  p.summary = text::strip(text::join(summary_lines, " "));
  // Headings alone are not a protocol: if their sections hold nothing but "—", all three fields
  // stay empty and the result is an error.
  p.ok = !p.empty();
  if (!p.ok) p.error = "не удалось извлечь содержание";
  return p;
}

std::string render_protocol(const MeetingProtocol& p, std::string_view title) {
  std::vector<std::string> out;
  if (!title.empty()) {
    out.push_back("# Протокол — " + std::string(title));
    out.emplace_back();
  }
  out.emplace_back("## Кратко");
  out.push_back(p.summary.empty() ? "—" : p.summary);
  out.emplace_back();
  // The "—" written for an empty list is one of the placeholders parse_protocol skips, so the
  // section reads back as empty.
  auto list = [&out](const char* heading, const std::vector<std::string>& items) {
    out.emplace_back(heading);
    if (items.empty()) out.emplace_back("—");
    for (const std::string& i : items) out.push_back("- " + i);
    out.emplace_back();
  };
  list("## Тезисы", p.key_points);
  list("## Задачи", p.action_items);
  // The last section leaves a blank line behind; stripping it makes the text end in exactly one
  // newline.
  return text::strip(text::join(out, "\n")) + "\n";
}

// The "—" asked for here must stay among the values _is_placeholder knows, or empty sections would
// come back as content.
const char* const kSystem =
    "Ты — ассистент, который составляет протокол по расшифровке аудио/видео (встреча, интервью, лекция, созвон). "
    "Пиши по-русски, деловым нейтральным тоном. Опирайся ТОЛЬКО на текст расшифровки — ничего не придумывай и не "
    "добавляй от себя. Если какого-то раздела в записи нет, оставь его пустым (поставь «—»).";

// Used twice: on transcript chunks in _map_reduce and on groups of earlier notes in _collapse.
const char* const kMapInstructions =
    "Это фрагмент длинной расшифровки. Выпиши из него по-русски короткими пунктами: (1) ключевые мысли и факты, "
    "(2) принятые решения и задачи (что/кто/срок, если есть). Только то, что реально сказано во фрагменте. "
    "Маркированный список, без вступления.";

// The three headings must keep matching aliases in _sections, since parse_protocol finds the
// sections by them.
const char* const kProtocolInstructions =
    "Составь протокол строго в таком формате Markdown, без вступлений и комментариев:\n"
    "\n"
    "## Кратко\n"
    "<2–4 предложения: о чём запись и главный итог>\n"
    "\n"
    "## Тезисы\n"
    "- <ключевая мысль>\n"
    "- <ключевая мысль>\n"
    "\n"
    "## Задачи\n"
    "- <что нужно сделать; если указано — кто и срок>\n"
    "\n"
    "Если задач/договорённостей в записи нет — в разделе «Задачи» поставь «—». Не выдумывай задачи.";

namespace {

// The instructions and the two marker lines come on top of the text, and max_chunk_chars does not
// count them.
std::string _user_block(std::string_view text, std::string_view instructions) {
  std::string s(instructions);
  s += "\n\n=== РАСШИФРОВКА ===\n";
  s += text;
  s += "\n=== КОНЕЦ ===";
  return s;
}

}  // namespace

Summarizer::Summarizer(std::shared_ptr<LLMBackend> backend, SummarizerOptions options)
    : backend_(std::move(backend)), opt_(std::move(options)) {
  // Without the floor, a budget of 0 would put each segment in a chunk of its own and send
  // _collapse through its rounds in vain.
  opt_.max_chunk_chars = std::max(1000, opt_.max_chunk_chars);
}

// summarize calls this outside its own try block, so an exception from the backend has to end here
// as "not available".
bool Summarizer::available() const {
  if (!backend_) return false;
  try {
    return backend_->available();
  } catch (...) {
    return false;
  }
}

// Checks the input first and the backend second, so an empty transcript costs no model call. One
// chunk goes straight to the protocol prompt; several go through _map_reduce. An exception in that
// stage yields a fresh protocol with `error` set, and neither progress 1.0 nor the glossary step
// follows.
MeetingProtocol Summarizer::summarize(const std::vector<transcript::Segment>& segments,
                                      const std::map<long long, std::string>& speaker_names,
                                      const ProgressCb& progress_cb) const {
  transcript::SpeakerNames names;
  names.by_index = speaker_names;
  const transcript::SpeakerNames* n = names.empty() ? nullptr : &names;
  auto report = [&progress_cb](double f) {
    if (progress_cb) progress_cb(f);
  };
  MeetingProtocol p;
  if (segments.empty() || text::strip(transcript::to_txt(segments, false, n)).empty()) {
    p.error = "пустой транскрипт";
    return p;
  }
  if (!available()) {
    p.error = "локальная модель недоступна — включите чистку/LLM";
    return p;
  }
  try {
    const std::vector<std::string> chunks = _chunk(segments, n);
    if (chunks.size() == 1) {
      report(0.2);
      p = parse_protocol(_call(kProtocolInstructions, chunks.front()));
      p.chunks = 1;
    } else {
      p = _map_reduce(chunks, progress_cb);
    }
  } catch (const LLMError& e) {
    _log().warning("summarize: LLM недоступен/сбой: %s", loggable(e));
    MeetingProtocol failed;
    failed.error = std::string("модель не ответила: ") + e.what();
    return failed;
  } catch (const std::exception& e) {
    _log().exception("summarize: неожиданный сбой");
    MeetingProtocol failed;
    failed.error = e.what();
    return failed;
  }
  report(1.0);
  _apply_glossary(p);
  _log().info("summarize: %d чанк(ов) → тезисов %d, задач %d, ok=%s", p.chunks,
              static_cast<long long>(p.key_points.size()), static_cast<long long>(p.action_items.size()),
              p.ok ? "True" : "False");
  return p;
}

// Fills chunks greedily in transcript order and never splits a segment, so one longer than the
// budget becomes an oversized chunk of its own.
std::vector<std::string> Summarizer::_chunk(const std::vector<transcript::Segment>& segments,
                                            const transcript::SpeakerNames* names) const {
  std::vector<std::string> chunks;
  std::vector<transcript::Segment> group;
  std::size_t size = 0;
  const auto limit = static_cast<std::size_t>(opt_.max_chunk_chars);
  auto close = [&] {
    std::string t = text::strip(transcript::to_txt(group, false, names));
    if (!t.empty()) chunks.push_back(std::move(t));
    group.clear();
    size = 0;
  };
  for (const transcript::Segment& s : segments) {
    // The cost is an estimate: text length plus a flat 16. With a limit of 6000, segments of 984
    // characters cost 1000, so six fit and the seventh starts a new chunk.
    const std::size_t cost = text::length(s.text) + 16;
    if (!group.empty() && size + cost > limit) close();
    group.push_back(s);
    size += cost;
  }
  if (!group.empty()) close();
  // Blank groups are dropped in close(), yet summarize calls chunks.front() when there is one
  // chunk and would otherwise enter _map_reduce with none, so at least one entry is returned.
  if (chunks.empty()) chunks.emplace_back();
  return chunks;
}

// Makes one call per chunk in sequence, shrinks the notes if needed, then makes the protocol call.
// An exception from any call leaves this method and discards the notes gathered so far.
MeetingProtocol Summarizer::_map_reduce(const std::vector<std::string>& chunks, const ProgressCb& progress_cb) const {
  const std::size_t n = chunks.size();
  std::vector<std::string> notes;
  for (std::size_t k = 1; k <= n; ++k) {
    notes.push_back(_call(kMapInstructions, chunks[k - 1]));
    // The chunk calls cover the range from 0.1 to 0.8: with four chunks the first reports 0.275
    // and the last 0.8.
    if (progress_cb) progress_cb(0.1 + (0.7 * static_cast<double>(k)) / static_cast<double>(n));
  }
  const std::string merged = _collapse(notes);
  if (progress_cb) progress_cb(0.9);
  MeetingProtocol p = parse_protocol(_call(kProtocolInstructions, merged));
  // parse_protocol leaves the count at 1, so it is set afterwards.
  p.chunks = static_cast<int>(n);
  return p;
}

// Repeats the map prompt over groups of notes until their join fits the budget. With a budget of
// 6000, six notes of 2500 join to 15010, form three groups of two and cost three calls; if these
// answer with 1500 each, the join is 4504 and is returned.
std::string Summarizer::_collapse(const std::vector<std::string>& notes_in) const {
  std::vector<std::string> notes = notes_in;
  int passes = 0;
  for (;;) {
    std::vector<std::string> kept;
    for (const std::string& note : notes)
      if (!text::strip(note).empty()) kept.push_back(note);
    std::string merged = text::join(kept, "\n\n");
    // The round limit guarantees an end even if the model's answers don't get shorter. A single
    // note or the last round's result is returned whole, even above the budget.
    if (text::length(merged) <= static_cast<std::size_t>(opt_.max_chunk_chars) || notes.size() <= 1 ||
        passes >= opt_.max_reduce_rounds)
      return merged;
    std::vector<std::string> next;
    for (const std::string& group : _group_by_budget(notes)) next.push_back(_call(kMapInstructions, group));
    notes = std::move(next);
    ++passes;
  }
}

// Keeps the order of the blocks and cuts none, so a block above the limit forms a group by itself.
std::vector<std::string> Summarizer::_group_by_budget(const std::vector<std::string>& blocks) const {
  std::vector<std::string> groups;
  std::vector<std::string> current;
  std::size_t size = 0;
  const auto limit = static_cast<std::size_t>(opt_.max_chunk_chars);
  for (const std::string& b : blocks) {
    const std::size_t len = text::length(b);
    if (!current.empty() && size + len > limit) {
      groups.push_back(text::join(current, "\n\n"));
      current.clear();
      size = 0;
    }
    current.push_back(b);
    // The 2 stands for the blank-line separator, which makes size + len the exact joined length:
    // blocks of 3000 and 2998 fill a limit of 6000, while 3000 and 2999 are split.
    size += len + 2;
  }
  if (!current.empty()) groups.push_back(text::join(current, "\n\n"));
  return groups;
}

// The timeout is handed over per call, so a protocol from many chunks has no overall time limit
// here. Exceptions pass through to summarize.
std::string Summarizer::_call(std::string_view instructions, std::string_view text) const {
  const LLMOptions options{opt_.temperature, opt_.num_predict};
  return backend_->generate(kSystem, _user_block(text, instructions), opt_.timeout_s, options);
}

// A glossary failure must not cost the finished protocol, so it is logged and swallowed. Each list
// is built aside and swapped in when complete: a failure halfway leaves that list as it was, while
// fields already done stay corrected.
void Summarizer::_apply_glossary(MeetingProtocol& p) const {
  if (!opt_.glossary || !p.ok) return;
  try {
    p.summary = opt_.glossary->correct(p.summary);
    std::vector<std::string> points;
    for (const std::string& s : p.key_points) points.push_back(opt_.glossary->correct(s));
    p.key_points = std::move(points);
    std::vector<std::string> actions;
    for (const std::string& s : p.action_items) actions.push_back(opt_.glossary->correct(s));
    p.action_items = std::move(actions);
  } catch (const std::exception& e) {
    _log().warning("summarize: глоссарий дал сбой (%s) — протокол без правки", e.what());
  }
}

}  // namespace core::summarize
