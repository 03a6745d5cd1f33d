/*
 * Checks the path from transcript segments to finished subtitle and text files. Segments are
 * normalised when they are made, wrapped into blocks of lines, timed as cues either by their words
 * or in proportion to text length, and then written as SRT, VTT or plain text. Timing tests
 * compare exact rounded values, and the last rendering tests also feed the output to the ffmpeg
 * and ffprobe programs, which must be on the path, to see how another reader splits it. Streaming
 * to a sink has to give the same bytes as rendering to a string.
 */
#include "core/transcript/transcript.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "base/fsutil.hpp"
#include "base/text.hpp"

namespace tr = core::transcript;
using tr::Cue;
using tr::Segment;
using tr::Word;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Reduces cues to start and end pairs, so that a whole timing table row can be compared in one
// step, exactly and without tolerance.
std::vector<std::pair<double, double>> times(const std::vector<Cue>& cues) {
  std::vector<std::pair<double, double>> out;
  for (const auto& c : cues) out.emplace_back(c.start, c.end);
  return out;
}

// Builds n equal words joined by single spaces; words_of(2, 3) gives "aaa aaa" and n = 0 gives an
// empty string.
std::string words_of(int n, int letters) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(static_cast<std::size_t>(letters), 'a');
  return out;
}

}  // namespace

TEST(TranscriptRecords, SegmentIsNormalisedOnceAtConstruction) {
  // A negative start becomes 0, and an end before the start is raised to the start: -1.5 and -3.0
  // give 0 and 0, while 5.0 and 3.0 give 5.0 and 5.0. NaN also becomes 0.
  auto s = Segment::make(-1.5, -3.0, "  Привет  ");
  EXPECT_EQ(s.start, 0.0);
  EXPECT_EQ(s.end, 0.0);
  EXPECT_EQ(s.text, "Привет");
  EXPECT_EQ(Segment::make(5.0, 3.0, "x").end, 5.0);
  EXPECT_EQ(Segment::make(kNan, kNan, "\u00a0x\u00a0").start, 0.0);
  EXPECT_EQ(Segment::make(kNan, kNan, "\u00a0x\u00a0").text, "x");
  EXPECT_FALSE(s.speaker);
  EXPECT_TRUE(s.words.empty());
  s.text = "  edited ";  // later assignment is not normalised
  EXPECT_EQ(s.text, "  edited ");
}

TEST(TranscriptRecords, CueTextJoinsLines) {
  EXPECT_EQ((Cue{1, 0, 1, {"a", "b"}, {}}).text(), "a\nb");
  EXPECT_EQ((Cue{1, 0, 1, {}, {}}).text(), "");
}

TEST(TranscriptRecords, SpeakerLabels) {
  tr::SpeakerNames spaced{{{2, "  Анна  "}}, {}};
  // A name of spaces only still counts as an entry for the index: it yields the numbered label and
  // does not fall through to the text key "2".
  tr::SpeakerNames blank{{{2, "   "}}, {{"2", "Борис"}}};
  tr::SpeakerNames only_text{{}, {{"2", "Борис"}}};
  tr::SpeakerNames other{{{1, "Вера"}}, {}};
  // An empty name, unlike a blank one, counts as absent, so the text key is consulted and its
  // value trimmed.
  tr::SpeakerNames empty_index{{{2, ""}}, {{"2", " Борис "}}};
  tr::SpeakerNames none;
  struct Case {
    std::optional<int> speaker;
    const tr::SpeakerNames* names;
    const char* want;
  } cases[] = {
      {std::nullopt, &spaced, ""},  {0, nullptr, "Спикер 1"}, {0, &none, "Спикер 1"},
      {2, nullptr, "Спикер 3"},     {2, &spaced, "Анна"},     {2, &blank, "Спикер 3"},
      {2, &other, "Спикер 3"},      {2, &only_text, "Борис"}, {2, &empty_index, "Борис"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::speaker_label(c.speaker, c.names), c.want);
}

TEST(TranscriptRecords, FormatTimestamps) {
  // Halves are settled on the millisecond value and go to the even number: 0.0005 is 0.5 ms and
  // gives 0, 0.0015 is 1.5 ms and gives 2, 0.0025 is 2.5 ms and gives 2. Rounding carries into the
  // larger units, as 59.9996 shows, and hours grow past two digits.
  struct Case {
    double seconds;
    const char* sep;
    const char* want;
  } cases[] = {
      {0, ",", "00:00:00,000"},         {-3.2, ",", "00:00:00,000"},     {kNan, ",", "00:00:00,000"},
      {0.0005, ",", "00:00:00,000"},    {0.0015, ",", "00:00:00,002"},   {0.0025, ",", "00:00:00,002"},
      {1.0005, ",", "00:00:01,000"},    {12.3456, ",", "00:00:12,346"},  {59.9996, ",", "00:01:00,000"},
      {3599.9995, ",", "01:00:00,000"}, {3661.5, ",", "01:01:01,500"},   {3661.5, ".", "01:01:01.500"},
      {360000, ",", "100:00:00,000"},
  };
  for (const auto& c : cases) EXPECT_EQ(tr::format_ts(c.seconds, c.sep), c.want) << c.seconds;
  // Infinity is an error, although NaN is written as zero.
  EXPECT_THROW(tr::format_ts(kInf), std::overflow_error);
}

TEST(SubtitleCues, WrapLines) {
  EXPECT_TRUE(tr::wrap_lines("", 42, 2).empty());
  EXPECT_TRUE(tr::wrap_lines(" \n\t ", 42, 2).empty());
  // 17 words, 109 characters: lines of 42 and 34 characters, then one of 31.
  const std::string text =
      "aaaaaa bbbbb bbbbb bbbbb bbbbb bbbbb bbbbb ccccc ccccc ccccc ccccc ccccc dddd eeeeeeee fffffff ggggggg hhhhhh";
  const auto blocks = tr::wrap_lines(text, 42, 2);
  ASSERT_EQ(blocks.size(), 2u);
  ASSERT_EQ(blocks[0].size(), 2u);
  ASSERT_EQ(blocks[1].size(), 1u);
  EXPECT_EQ(blocks[0][0].size(), 42u);
  EXPECT_EQ(blocks[0][1].size(), 34u);
  EXPECT_EQ(blocks[1][0].size(), 31u);
  const auto long_word = std::string(50, 'z');
  // A word longer than the limit is not cut; it takes a line of its own. With a width of 10 the
  // lines are a, the long word and "b c", and two lines per block put the last in a second block.
  const auto b2 = tr::wrap_lines("a " + long_word + " b c", 10, 2);
  ASSERT_EQ(b2.size(), 2u);
  EXPECT_EQ(b2[0], (std::vector<std::string>{"a", long_word}));
  EXPECT_EQ(b2[1], (std::vector<std::string>{"b c"}));
  // Zero lines per block is an error, whereas a negative number gives no blocks at all.
  EXPECT_THROW(tr::wrap_lines("a", 10, 0), std::invalid_argument);
  EXPECT_TRUE(tr::wrap_lines("a b", 10, -1).empty());
  // With a width of 0 nothing fits beside another word, so each word gets its own line.
  EXPECT_EQ(tr::wrap_lines("ab cd", 0, 5), (std::vector<std::vector<std::string>>{{"ab", "cd"}}));
}

TEST(SubtitleCues, ExactLineLengthIsAllowed) {
  // "aaaa bbbb" is 9 characters: it fits a limit of 9, not of 8.
  EXPECT_EQ(tr::wrap_lines("aaaa bbbb", 9, 2), (std::vector<std::vector<std::string>>{{"aaaa bbbb"}}));
  EXPECT_EQ(tr::wrap_lines("aaaa bbbb", 8, 2), (std::vector<std::vector<std::string>>{{"aaaa", "bbbb"}}));
  // Cyrillic counts characters, not bytes.
  EXPECT_EQ(tr::wrap_lines("мама мыла", 9, 2), (std::vector<std::vector<std::string>>{{"мама мыла"}}));
}

TEST(SubtitleCues, TimingTable) {
  using Times = std::vector<std::pair<double, double>>;
  // The space where the line wraps has no weight: 38 + 38 = 76. With 31 for the second block the
  // total is 107, so of 20 seconds the first gets 20 * 76 / 107 = 14.206 and the second 5.794.
  // Capped at 6, the first ends at 16.0 and the second starts right there, ending at 21.794.
  const std::string weight76 = words_of(1, 38) + " " + words_of(1, 38);  // one block of two lines, 76 chars
  const std::string weight31 = words_of(1, 31);
  auto seg = [](double s, double e, std::string t) { return Segment::make(s, e, t); };
  struct Case {
    const char* name;
    std::vector<Segment> segs;
    // Line width, lines per block, longest and shortest cue in seconds. A longest value of 0
    // switches the cap off. The shortest is not forced on a one-block segment that has a length of
    // its own: 5.0 to 5.3 stays.
    tr::CueLimits limits;
    Times want;
  } cases[] = {
      {"proportional, capped", {seg(10, 30, weight76 + " " + weight31)}, {42, 2, 6.0, 0.7}, {{10.0, 16.0}, {16.0, 21.794}}},
      {"proportional, no cap", {seg(10, 30, weight76 + " " + weight31)}, {42, 2, 0.0, 0.7}, {{10.0, 24.206}, {24.206, 30.0}}},
      {"short one block keeps its end", {seg(5.0, 5.3, "x")}, {}, {{5.0, 5.3}}},
      {"zero length gets the floor", {seg(5.0, 5.0, "x")}, {}, {{5.0, 5.7}}},
      {"long one block is capped", {seg(0, 20, "x")}, {}, {{0.0, 6.0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(times(tr::segments_to_cues(c.segs, c.limits)), c.want) << c.name;
}

TEST(SubtitleCues, WordTimingAndItsFallback) {
  std::vector<Word> words{{1.0, 1.2, "one"}, {1.3, 1.5, "two"}, {2.0, 2.2, "three"}, {2.2, 2.25, "four"}};
  // A width of 8 with one line gives the blocks "one two", "three" and "four". The first is spoken
  // for 0.5 seconds and is stretched to 0.7. The last would start at 2.2 but waits for the
  // stretched cue before it to end at 2.7, so cues do not overlap.
  auto by_words = tr::segments_to_cues({Segment::make(1, 4, "one two three four", 0, words)}, {8, 1, 6.0, 0.7});
  EXPECT_EQ(times(by_words), (std::vector<std::pair<double, double>>{{1.0, 1.7}, {2.0, 2.7}, {2.7, 3.4}}));
  ASSERT_EQ(by_words.size(), 3u);
  EXPECT_EQ(by_words[0].lines, (std::vector<std::string>{"one two"}));
  for (const auto& c : by_words) EXPECT_EQ(c.speaker, 0);

  // The fallback shares out the 3 seconds by the lengths 7, 5 and 4: 3 * 7 / 16 = 1.3125 puts the
  // first boundary at 2.3125, which rounds to 2.312.
  const std::vector<std::pair<double, double>> proportional{{1.0, 2.312}, {2.312, 3.25}, {3.25, 4.0}};
  // Five word records against four words in the text cannot be matched one to one, so the word
  // times are dropped.
  auto extra = words;
  extra.push_back({2.3, 2.4, "five"});
  EXPECT_EQ(times(tr::segments_to_cues({Segment::make(1, 4, "one two three four", 0, extra)}, {8, 1, 6.0, 0.7})), proportional);
  // The last word now ends at 2.1, before its start at 2.2. One such word is enough to give up
  // word timing for the whole segment, and so is the NaN below.
  auto backwards = words;
  backwards[3].end = 2.1;
  EXPECT_EQ(times(tr::segments_to_cues({Segment::make(1, 4, "one two three four", 0, backwards)}, {8, 1, 6.0, 0.7})),
            proportional);
  auto nan_time = words;
  nan_time[1].start = kNan;
  EXPECT_EQ(times(tr::segments_to_cues({Segment::make(1, 4, "one two three four", 0, nan_time)}, {8, 1, 6.0, 0.7})),
            proportional);

  // Words longer than the cap keep their whole interval.
  auto long_words = tr::segments_to_cues(
      {Segment::make(0, 12, "a b c", std::nullopt, {{0.0, 0.5, "a"}, {1.0, 2.0, "b"}, {3.0, 9.0, "c"}})});
  // The cue lasts 9 seconds although the default cap is 6, because its end comes from the last
  // word.
  EXPECT_EQ(times(long_words), (std::vector<std::pair<double, double>>{{0.0, 9.0}}));
}

TEST(SubtitleCues, EmptySegmentsUseNoNumbers) {
  auto edited = Segment::make(2, 3, "x");
  // Set after construction, so the text is still blank when the cues are built and must be
  // recognised there. Skipped segments leave no hole in the numbering, which subtitle readers
  // expect to run on.
  edited.text = "   ";
  auto cues = tr::segments_to_cues({Segment::make(0, 1, "first"), Segment::make(1, 2, ""), edited, Segment::make(3, 4, "last")});
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].index, 1);
  EXPECT_EQ(cues[1].index, 2);
  EXPECT_EQ(cues[1].lines, (std::vector<std::string>{"last"}));
  EXPECT_THROW(tr::segments_to_cues({Segment::make(0, 1, "a")}, {42, 0, 6.0, 0.7}), std::invalid_argument);
  EXPECT_TRUE(tr::segments_to_cues({Segment::make(0, 1, "a")}, {42, -1, 6.0, 0.7}).empty());
}

TEST(SubtitleCues, RoundingIsOnTheBinaryValue) {
  // The double nearest to 0.0005 lies slightly above it and rounds up, while the one for 1.0005
  // lies below and rounds down. 2.3125 is held exactly, a true tie, and goes to the even 2.312.
  EXPECT_EQ(tr::round3(0.0005), 0.001);
  EXPECT_EQ(tr::round3(1.0005), 1.0);
  EXPECT_EQ(tr::round3(2.3125), 2.312);
  EXPECT_EQ(tr::round3(21.794392), 21.794);
}

TEST(SubtitleCues, CueTextCarriesTheSpeaker) {
  tr::SpeakerNames anna{{{0, "Анна"}}, {}};
  Cue c{1, 0, 1, {"Добрый день", "коллеги"}, 0};
  // The label goes before the first line only. A cue without lines yields the label with its colon
  // and no space after it.
  EXPECT_EQ(tr::cue_text(c), "Спикер 1: Добрый день\nколлеги");
  EXPECT_EQ(tr::cue_text(c, &anna), "Анна: Добрый день\nколлеги");
  EXPECT_EQ(tr::cue_text(Cue{1, 0, 1, {}, 1}), "Спикер 2:");
  EXPECT_EQ(tr::cue_text(Cue{1, 0, 1, {"a", "b"}, std::nullopt}), "a\nb");
}

TEST(Renderers, SrtAndVttOfTwoCues) {
  std::vector<Cue> cues{{1, 0.0, 1.5, {"Привет"}, std::nullopt}, {2, 1.5, 3.0, {"мир"}, 0}};
  // SRT numbers its cues and uses a decimal comma; VTT has a header, no numbers and a point. Both
  // put one blank line between cues and end in a single newline, which an empty list of cues keeps
  // as well.
  EXPECT_EQ(tr::to_srt(cues), "1\n00:00:00,000 --> 00:00:01,500\nПривет\n\n2\n00:00:01,500 --> 00:00:03,000\nСпикер 1: мир\n");
  EXPECT_EQ(tr::to_vtt(cues), "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nПривет\n\n00:00:01.500 --> 00:00:03.000\nСпикер 1: мир\n");
  EXPECT_EQ(tr::to_srt({}), "\n");
  EXPECT_EQ(tr::to_vtt({}), "WEBVTT\n");
  EXPECT_EQ(tr::to_txt({}), "\n");
}

TEST(Renderers, EveryCueOfASpeakerIsLabelledOnItsFirstLine) {
  // Each cue is shown by itself, so the label is repeated for the same speaker; plain text writes
  // it only when the speaker changes.
  std::vector<Cue> cues{{1, 0, 1, {"a", "b"}, 1}, {2, 1, 2, {"c"}, 1}, {3, 2, 3, {"d"}, 1}};
  EXPECT_EQ(tr::to_srt(cues),
            "1\n00:00:00,000 --> 00:00:01,000\nСпикер 2: a\nb\n\n2\n00:00:01,000 --> 00:00:02,000\nСпикер 2: c\n\n"
            "3\n00:00:02,000 --> 00:00:03,000\nСпикер 2: d\n");
}

TEST(Renderers, VttEscapesMarkupSrtDoesNot) {
  std::vector<Cue> cues{{1, 0, 1, {"a < b & c --> d"}, std::nullopt}};
  EXPECT_EQ(tr::to_vtt(cues), "WEBVTT\n\n00:00:00.000 --> 00:00:01.000\na &lt; b &amp; c --&gt; d\n");
  // SRT stays unescaped; only the arrow's spelling is broken, by an invisible word joiner.
  EXPECT_EQ(tr::to_srt(cues), "1\n00:00:00,000 --> 00:00:01,000\na < b & c --\u2060> d\n");
}

TEST(Renderers, PlainTextLabelsAndStamps) {
  std::vector<Segment> segs{Segment::make(5.2, 6, "первый", 0), Segment::make(9.0, 10, "второй", 0),
                            Segment::make(62.7, 63, "третий", 1)};
  EXPECT_EQ(tr::to_txt(segs, true), "Спикер 1:\n[00:05] первый\n[00:09] второй\n\nСпикер 2:\n[01:02] третий\n");
  // Stamps are cut to whole seconds, not rounded, and minutes do not roll over into hours: 4515.9
  // is 75 * 60 + 15, written as 75:15.
  EXPECT_EQ(tr::to_txt({Segment::make(4515.9, 4516, "x"), Segment::make(6000, 6001, "y")}, true), "[75:15] x\n[100:00] y\n");
  EXPECT_EQ(tr::to_txt({Segment::make(59.99, 60, "x")}, true), "[00:59] x\n");
  // A segment without a speaker gets no heading and does not end the current speaker's block, so c
  // follows without a second label.
  EXPECT_EQ(tr::to_txt({Segment::make(0, 1, "a", 0), Segment::make(1, 2, "b"), Segment::make(2, 3, "c", 0)}),
            "Спикер 1:\na\nb\nc\n");
  EXPECT_EQ(tr::to_txt({Segment::make(0, 1, "a", 0), Segment::make(1, 2, "b", 1), Segment::make(2, 3, "c", 0)}),
            "Спикер 1:\na\n\nСпикер 2:\nb\n\nСпикер 1:\nc\n");
  EXPECT_EQ(tr::to_txt({Segment::make(0, 1, "a"), Segment::make(1, 2, ""), Segment::make(1, 2, "b")}), "a\nb\n");
  auto bad = Segment::make(0, 1, "x");
  // Assigned after construction because make() would have turned the NaN into 0. Text stamps
  // reject it, whereas format_ts writes zero.
  bad.start = kNan;
  EXPECT_THROW(tr::to_txt({bad}, true), std::domain_error);
}

TEST(Renderers, RenderPicksTheFormat) {
  std::vector<Segment> segs{Segment::make(0, 1.5, "Привет")};
  // The format name is matched without regard to case, but not trimmed: " srt" is refused below.
  EXPECT_EQ(tr::render(segs, "SRT"), "1\n00:00:00,000 --> 00:00:01,500\nПривет\n");
  EXPECT_EQ(tr::render(segs, "Vtt"), "WEBVTT\n\n00:00:00.000 --> 00:00:01.500\nПривет\n");
  tr::RenderOptions stamped;
  stamped.timecodes = true;
  // For the cue formats a limit of 0 lines would throw, so success here shows that text output
  // builds no cues.
  stamped.max_lines = 0;  // cue limits change nothing in text output
  EXPECT_EQ(tr::render(segs, "txt", stamped), "[00:00] Привет\n");
  struct Case {
    const char* fmt;
    const char* message;
  } bad[] = {
      {"pdf", "неизвестный формат 'pdf'; ожидается один из ('srt', 'vtt', 'txt')"},
      {" srt", "неизвестный формат ' srt'; ожидается один из ('srt', 'vtt', 'txt')"},
      {"", "неизвестный формат ''; ожидается один из ('srt', 'vtt', 'txt')"},
  };
  for (const auto& c : bad) {
    try {
      tr::render(segs, c.fmt);
      ADD_FAILURE() << c.fmt;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

namespace {

// Runs a shell command and returns what it prints. Error output is included only where the command
// redirects it, and the exit status is not passed on, so a failed tool is noticed through its
// text. The result is empty if the pipe cannot be opened.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

/// The cue texts FFmpeg's subtitle demuxer reads from `file`, as its SubRip encoder writes
/// them back (line breaks inside a cue as LF). ffprobe's packet count must agree.
std::vector<std::string> ffmpeg_cues(const std::filesystem::path& file) {
  const std::string srt = core::text::replace_all(
      run("ffmpeg -nostdin -v error -i '" + file.string() + "' -c:s subrip -f srt - 2>&1"), "\r\n", "\n");
  std::vector<std::string> texts;
  for (const std::string& block : core::text::split(srt, "\n\n")) {
    if (core::text::strip(block).empty()) continue;
    const auto lines = core::text::split(block, "\n");
    std::string text;
    for (std::size_t i = 2; i < lines.size(); ++i) text += (i > 2 ? "\n" : "") + lines[i];
    texts.push_back(text);
  }
  const std::string packets =
      run("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 '" + file.string() + "' 2>&1");
  // Splitting at white space leaves one token per packet, so the number of tokens is the number of
  // cues the demuxer found.
  EXPECT_EQ(core::text::split(core::text::strip(packets)).size(), texts.size()) << packets;
  return texts;
}

/// A byte that neither format allows: C0 controls but LF, DEL, C1 controls.
bool has_forbidden_control(const std::string& s, bool tab_ok) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || (tab_ok && c == '\t')) continue;
    if (c < 0x20 || c == 0x7F) return true;
    // C1 controls take two bytes in UTF-8, C2 followed by 80 to 9F. C2 9B is caught, while C2 A0,
    // the no-break space, passes.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80)
      return true;
  }
  return false;
}

}  // namespace

TEST(Renderers, HostileTextsKeepTheCueStructureForFfmpeg) {
  // 41 characters: a time stamp after it starts the cue's second line.
  const std::string forty_one = "Слова первой строки ровно на сорок два ab";
  // The form an arrow takes in SRT output. VTT escapes the arrow instead and the reader decodes
  // it, hence the plain arrows in the VTT column.
  const std::string arrow_srt = "--\u2060>";
  struct Case {
    std::string what;
    std::string text;
    std::string name;                    // the speaker's name, when the segment has speaker 0
    std::vector<std::string> srt, vtt;  // the hostile segment's cue texts as FFmpeg reads them
  } cases[] = {
      {"a blank line and a timing line inside the text", "до\n\n2\n00:00:05,000 --> 00:00:06,000\nпосле", "",
       {"до 2 00:00:05,000 " + arrow_srt + " 00:00:06,000 после"}, {"до 2 00:00:05,000 --> 00:00:06,000 после"}},
      {"a timing line that starts a wrapped line", forty_one + " 00:00:05,000 --> 00:00:06,000", "",
       {forty_one + "\n00:00:05,000 " + arrow_srt + " 00:00:06,000"}, {forty_one + "\n00:00:05,000 --> 00:00:06,000"}},
      {"a bare arrow", "-->", "", {arrow_srt}, {"-->"}},
      {"markup characters", "a < b & c", "", {"a < b & c"}, {"a < b & c"}},
      {"control characters", "тык\x01тык\x7f \x1b[1mжирный\xc2\x9b\x0c конец\x02", "",
       {"тыктык [1mжирный конец"}, {"тыктык [1mжирный конец"}},
      {"carriage returns", "один\r\n\r\nдва\rтри", "", {"один два три"}, {"один два три"}},
      {"a speaker's name with a blank line and a timing line", "текст",
       "Анна\n\n9\n00:00:09,000 --> 00:00:10,000\nЧужой",
       {"Анна 9 00:00:09,000 " + arrow_srt + " 00:00:10,000 Чужой: текст"},
       {"Анна 9 00:00:09,000 --> 00:00:10,000 Чужой: текст"}},
      {"a text of control characters only", "\x01\x02\x1b", "", {}, {}},
  };
  core::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The harmless neighbours make damage visible: a text that broke out of its cue would add a
    // cue or change one of theirs.
    std::vector<Segment> segs{Segment::make(0, 1, "перед"),
                              Segment::make(1, 3, c.text, c.name.empty() ? std::nullopt : std::optional<int>(0)),
                              Segment::make(3, 4, "после")};
    tr::SpeakerNames names;
    // Set to an empty name in rows without one, which does no harm, since the middle segment then
    // has no speaker either.
    names.by_index[0] = c.name;
    tr::RenderOptions o;
    o.names = &names;
    for (const std::string fmt : {"srt", "vtt"}) {
      const std::string body = tr::render(segs, fmt, o);
      // Tabs are refused in both subtitle formats but allowed in plain text further down.
      EXPECT_FALSE(has_forbidden_control(body, false)) << fmt << ": " << body;
      const auto file = dir.write("case." + fmt, body);
      std::vector<std::string> want{"перед"};
      for (const auto& t : fmt == "srt" ? c.srt : c.vtt) want.push_back(t);
      want.push_back("после");
      EXPECT_EQ(ffmpeg_cues(file), want) << fmt << ":\n" << body;
    }
    const std::string txt = tr::render(segs, "txt", o);
    EXPECT_FALSE(has_forbidden_control(txt, true)) << txt;
  }
  // Plain text keeps the text's own line breaks, as LF, and its tabs.
  EXPECT_EQ(tr::to_txt({Segment::make(0, 1, "a\x01\tb\r\nc\rd")}), "a\tb\nc\nd\n");
}

TEST(Renderers, RenderToASinkWritesWhatRenderReturns) {
  // Collects the pieces and counts them, so the test can tell streaming from one large write.
  struct Pieces final : tr::TextSink {
    std::string text;
    int writes = 0;
    void write(std::string_view piece) override {
      text.append(piece);
      ++writes;
    }
  };
  std::vector<Segment> segs;
  // Enough segments that the output should not fit into a single write. The speakers cycle through
  // 0, 1 and 2, so in text output the heading changes at each one.
  for (int i = 0; i < 3000; ++i)
    segs.push_back(Segment::make(i, i + 0.9, "  сегмент номер " + std::to_string(i) + " с текстом подлиннее  ", i % 3));
  segs.push_back(Segment::make(3000, 3001, "x"));
  segs.back().text = "x \u00a0 ";  // an editor's text with white space at its end: finishing strips it
  const auto cues = tr::segments_to_cues(segs);
  for (const std::string fmt : {"srt", "vtt", "txt"}) {
    Pieces sink;
    tr::render_to(sink, segs, fmt);
    EXPECT_EQ(sink.text, fmt == "srt" ? tr::to_srt(cues) : fmt == "vtt" ? tr::to_vtt(cues) : tr::to_txt(segs)) << fmt;
    EXPECT_EQ(sink.text, tr::render(segs, fmt)) << fmt;
    // The final cue has no speaker and its trailing spaces are gone, which leaves exactly one
    // newline at the end.
    EXPECT_EQ(sink.text.substr(sink.text.size() - 3), "\nx\n") << fmt;
    EXPECT_GT(sink.writes, 1) << fmt;  // streamed, not handed over whole
  }
  Pieces none;
  EXPECT_THROW(tr::render_to(none, segs, "pdf"), std::invalid_argument);
  // The format is checked before anything is written, so a bad name leaves the sink untouched.
  EXPECT_TRUE(none.text.empty());
}

TEST(SubtitleCues, RoundingAgreesWithPrintingThreeDecimals) {
  // round3 rounds without printing; what it gives must be what reading back "%.3f" gives,
  // exact binary halves and values just beside them included.
  std::vector<double> values = {0.0, -0.0, 0.0005, 0.0015, 0.0025, 1.0625, 2.3125, 2.3135, 1e-9, -1.0625,
                                3599.9995, 12.3456, 1e12 + 0.0625, 4398046511103.9995, 59.9996};
  for (int k = 0; k < 20000; ++k) {
    const double half = (k + 0.5) / 1000.0;
    // For each step the decimal half, the nearest doubles below and above it, and an unrelated
    // value. For k = 0 the half is 0.0005, where one bit decides between 0 and 0.001.
    values.insert(values.end(), {half, std::nextafter(half, 0.0), std::nextafter(half, 1e9), k * 0.37 / 7.0});
  }
  for (const double x : values) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.3f", x);
    const double printed = std::strtod(buf, nullptr);
    ASSERT_EQ(tr::round3(x), printed) << std::hexfloat << x;
    // Needed besides the comparison above because -0.0 equals 0.0; "%.3f" prints a minus for it,
    // and round3 has to keep that sign.
    ASSERT_EQ(std::signbit(tr::round3(x)), std::signbit(printed)) << x;
  }
}
