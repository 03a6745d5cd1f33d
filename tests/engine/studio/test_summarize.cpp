// Meeting protocols: the tolerant reader, the writer and the map-reduce summarizer.
#include "core/studio/summarize.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log.hpp"
#include "core/glossary/glossary.hpp"
#include "core/studio/detail/summarize_detail.hpp"
#include "support/fake_llm_backend.hpp"

namespace {

using core::summarize::MeetingProtocol;
using core::summarize::parse_protocol;
using core::summarize::render_protocol;
using core::summarize::Summarizer;
using Steps = core::summarize::SummarizerSteps;
using core::transcript::Segment;
using V = std::vector<std::string>;

// Without a known heading the complete answer becomes the summary, its lines joined by spaces, and
// two bullets are also taken as points. In a list, placeholders such as "нет" or a dash are
// dropped, but a lone "нет" with no heading stays as the summary. A section that comes twice is
// added to, so "a" and "b" both survive.
TEST(ParseProtocol, Cases) {
  struct Case {
    const char* name;
    std::string answer;
    std::string summary;
    V points, actions;
    bool ok;
    std::string error;
  } cases[] = {
      {"empty", "", "", {}, {}, false, "пустой ответ модели"},
      {"blank", " \n\t ", "", {}, {}, false, "пустой ответ модели"},
      {"prompted format", "## Кратко\nО встрече.\n\n## Тезисы\n- первое\n- второе\n\n## Задачи\n—",
       "О встрече.", {"первое", "второе"}, {}, true, ""},
      {"placeholders only", "## Кратко\n—\n## Тезисы\n- нет\n## Задачи\n- Не указано.", "", {}, {}, false,
       "не удалось извлечь содержание"},
      {"plain sentences", "Первое. \nВторое.", "Первое. Второе.", {}, {}, true, ""},
      {"two bullets no headings", "- раз\n* два", "- раз * два", {"раз", "два"}, {}, true, ""},
      {"single нет", "нет", "нет", {}, {}, true, ""},
      {"heading forms", "### Key Points:\n- a\n## Задачи ##\n- b\n##Итоги\nc", "c", {"a"}, {"b"}, true, ""},
      {"итоги then tasks", "## Итоги и задачи\nтекст", "текст", {}, {}, true, ""},
      {"е spelling and bold", "## Договоренности\n**Задачи**\n- x", "## Договоренности **Задачи** x", {}, {}, true,
       ""},
      {"indented heading", "вступление\n    ## Тезисы\n- y", "вступление ## Тезисы", {"y"}, {}, true, ""},
      {"numbered actions", "## Задачи\n1. сделать\n2) проверить", "", {}, {"сделать", "проверить"}, true, ""},
      {"glued hyphen", "## Тезисы\n-слитно", "", {"-слитно"}, {}, true, ""},
      {"spaces and bold", "## Тезисы\n- a\tb\u00a0c\n- **жирно**\n- **Имя** говорит", "",
       {"a b c", "жирно", "Имя** говорит"}, {}, true, ""},
      {"dropped placeholders", "## Задачи\n- Нет.\n- N/A\n- —.\n- ...\n- дело", "", {}, {"дело"}, true, ""},
      {"dash in summary", "## Кратко\n- —", "—", {}, {}, true, ""},
      {"repeated section", "## Тезисы\n- a\n## Кратко\ns\n## Тезисы\n- b", "s", {"a", "b"}, {}, true, ""},
      {"crlf", "## Кратко\r\nтекст\r\n## Тезисы\r\n- p", "текст", {"p"}, {}, true, ""},
  };
  for (const Case& c : cases) {
    const MeetingProtocol p = parse_protocol(c.answer);
    EXPECT_EQ(p.summary, c.summary) << c.name;
    EXPECT_EQ(p.key_points, c.points) << c.name;
    EXPECT_EQ(p.action_items, c.actions) << c.name;
    EXPECT_EQ(p.ok, c.ok) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
    // chunks is 1 even for a failed parse, since the reader sees one answer and knows nothing of
    // how a transcript was split.
    EXPECT_EQ(p.chunks, 1) << c.name;
  }
}

// An empty section is written as a dash, which the reader drops again, so an empty list survives
// the round trip.
TEST(RenderProtocol, EmptyTitledAndRoundTrip) {
  EXPECT_EQ(render_protocol(MeetingProtocol{}), "## Кратко\n—\n\n## Тезисы\n—\n\n## Задачи\n—\n");
  MeetingProtocol p;
  p.summary = "S";
  p.key_points = {"P1", "P2"};
  const std::string text = render_protocol(p, "T");
  EXPECT_EQ(text, "# Протокол — T\n\n## Кратко\nS\n\n## Тезисы\n- P1\n- P2\n\n## Задачи\n—\n");
  const MeetingProtocol back = parse_protocol(text);
  // The title does not survive as such: its line is no known section heading, so the reader puts
  // it in front of the summary text.
  EXPECT_EQ(back.summary, "# Протокол — T S");
  EXPECT_EQ(back.key_points, p.key_points);
  EXPECT_TRUE(back.action_items.empty());
  core::Json d = p.to_dict();
  d["key_points"].push_back("x");
  EXPECT_EQ(p.key_points.size(), 2u);
  // Sorted keys would put key_points before summary, so this holds just while the dictionary keeps
  // the order of insertion.
  EXPECT_EQ(p.to_dict().begin().key(), "summary");
}

// Builds one-second segments of the given lengths, one after another. The letter takes two bytes
// in UTF-8, so a budget counted in bytes would fail the limits tested with it.
std::vector<Segment> segments_of(std::initializer_list<std::size_t> lengths) {
  std::vector<Segment> out;
  double t = 0;
  for (std::size_t n : lengths) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "ж";
    out.push_back(Segment::make(t, t + 1, text));
    t += 1;
  }
  return out;
}

TEST(Summarizer, ChunkBudget) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  const Summarizer s(llm);
  // 5968 characters in two segments still share a chunk and 5970 do not, although _group_by_budget
  // below joins 5996; chunking therefore counts something on top of the text.
  EXPECT_EQ(Steps::_chunk(s, segments_of({2984, 2984}), nullptr).size(), 1u);
  EXPECT_EQ(Steps::_chunk(s, segments_of({2985, 2985}), nullptr).size(), 2u);
  // A single segment over the budget is kept whole: 7000 characters make one chunk.
  EXPECT_EQ(Steps::_chunk(s, segments_of({7000}), nullptr).size(), 1u);
  EXPECT_EQ(Steps::_chunk(s, {}, nullptr), V{""});
  core::summarize::SummarizerOptions o;
  o.max_chunk_chars = 500;
  EXPECT_EQ(Summarizer(llm, o).max_chunk_chars(), 1000);
  // Groups: 2998 + 2998 share one, 3000 + 3000 do not.
  EXPECT_EQ(Steps::_group_by_budget(s, {std::string(2998, 'a'), std::string(2998, 'b')}).size(), 1u);
  EXPECT_EQ(Steps::_group_by_budget(s, {std::string(3000, 'a'), std::string(3000, 'b')}).size(), 2u);
}

TEST(Summarizer, OneChunkOneCall) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  llm->answer("## Кратко\nитог");
  core::summarize::SummarizerOptions o;
  o.num_predict = 4096;
  const Summarizer s(llm, o);
  std::vector<double> progress;
  // One chunk skips the notes stage: the transcript goes straight into the protocol prompt, under
  // the speaker's name, and the model is called once.
  const MeetingProtocol p = s.summarize({Segment::make(0, 1, "текст", 0)}, {{0, "Анна"}},
                                        [&](double f) { progress.push_back(f); });
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.chunks, 1);
  EXPECT_EQ(progress, (std::vector<double>{0.2, 1.0}));
  ASSERT_EQ(llm->calls.size(), 1u);
  const auto& c = llm->calls[0];
  EXPECT_EQ(c.system, core::summarize::kSystem);
  EXPECT_EQ(c.user, std::string(core::summarize::kProtocolInstructions) +
                        "\n\n=== РАСШИФРОВКА ===\nАнна:\nтекст\n=== КОНЕЦ ===");
  EXPECT_EQ(c.timeout_s, 60.0);
  EXPECT_EQ(c.options.temperature(), 0.3);
  EXPECT_EQ(c.options.num_predict(), 4096);
}

TEST(Summarizer, ThreeChunksMapThenReduce) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  for (int i = 0; i < 3; ++i) llm->answer("- заметка " + std::to_string(i));
  llm->answer("## Кратко\nвсё\n## Задачи\n- дело");
  const Summarizer s(llm);
  std::vector<double> progress;
  // Any two segments of 4000 exceed the budget, so there are three chunks, three note calls and a
  // fourth that turns the joined notes into the protocol.
  const MeetingProtocol p = s.summarize(segments_of({4000, 4000, 4000}), {}, [&](double f) { progress.push_back(f); });
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.chunks, 3);
  ASSERT_EQ(llm->calls.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(llm->calls[i].user.rfind(core::summarize::kMapInstructions, 0), 0u);
  EXPECT_NE(llm->calls[3].user.find("- заметка 0\n\n- заметка 1\n\n- заметка 2"), std::string::npos);
  // The note calls follow 0.1 + 0.7 * k / 3 for k from 1 to 3: 0.3333, 0.5667, 0.8. The final call
  // adds 0.9 and 1.0.
  const std::vector<double> want = {0.3333, 0.5667, 0.8, 0.9, 1.0};
  ASSERT_EQ(progress.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(progress[i], want[i], 0.00005) << i;
}

TEST(Summarizer, ModelErrorStopsAtOnce) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  llm->answer("- a");
  llm->fail(testsupport::FakeLlmBackend::Fail::unavailable);
  const Summarizer s(llm);
  std::vector<double> progress;
  const MeetingProtocol p = s.summarize(segments_of({4000, 4000, 4000}), {}, [&](double f) { progress.push_back(f); });
  // The first note succeeds and the second call fails, so the third chunk is not sent, the note
  // already made is not turned into a partial protocol, and progress stops after one report.
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "модель не ответила: connection refused");
  EXPECT_EQ(p.chunks, 1);
  EXPECT_EQ(llm->calls.size(), 2u);
  EXPECT_EQ(progress.size(), 1u);
}

TEST(Summarizer, ModelErrorLogsTheReplysLengthOnly) {
  core::log::ScopedCapture cap("orvel.summarize");
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  llm->fail_with_reply("Иван: ключ sk-12345");
  const MeetingProtocol p = Summarizer(llm).summarize({Segment::make(0, 1, "Иван: ключ sk-12345")}, {});
  EXPECT_EQ(p.error, "модель не ответила: bad reply: Иван: ключ sk-12345");  // shown to the user, not logged
  // The reply is 19 characters long but takes 27 bytes in UTF-8; the log gives the count in
  // characters.
  EXPECT_EQ(cap->messages_at(core::log::WARNING),
            std::vector<std::string>{"summarize: LLM недоступен/сбой: bad reply: <19 симв.>"});
  for (const std::string& line : cap->lines()) EXPECT_EQ(line.find("sk-12345"), std::string::npos) << line;
}

TEST(Summarizer, RegroupingIsBounded) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  const std::string big(3500, 'n');
  // Thirty answers are more than the 12 calls expected, so an extra pass would show in the count
  // below and not as a lack of answers.
  for (int i = 0; i < 30; ++i) llm->answer(big);  // every note stays over the budget
  const Summarizer s(llm);
  const std::string merged = Steps::_collapse(s, {big, big, big});
  // 3 notes, then each pass one call per group of one note: 3 calls per pass, 4 passes.
  EXPECT_EQ(llm->calls.size(), 12u);
  // Three notes of 3500 and two separators of 2 characters: the text is returned over the budget
  // once the passes run out.
  EXPECT_EQ(merged.size(), 3 * 3500u + 4);
  auto quiet = std::make_shared<testsupport::FakeLlmBackend>();
  // 2999 + 2 + 2999 is exactly 6000, which still fits, so the notes are joined without a model
  // call.
  EXPECT_EQ(Steps::_collapse(Summarizer(quiet), {std::string(2999, 'a'), std::string(2999, 'b')}).size(), 6000u);
  EXPECT_TRUE(quiet->calls.empty());
}

TEST(Summarizer, EmptyUnavailableAndGlossary) {
  auto llm = std::make_shared<testsupport::FakeLlmBackend>();
  EXPECT_EQ(Summarizer(llm).summarize({Segment::make(0, 1, "")}, {}).error, "пустой транскрипт");
  // A null backend is accepted by the constructor and comes out as an error in the protocol, not
  // as an exception.
  EXPECT_EQ(Summarizer(nullptr).summarize({Segment::make(0, 1, "a")}, {}).error,
            "локальная модель недоступна — включите чистку/LLM");
  EXPECT_TRUE(llm->calls.empty());

  struct Upper : core::Glossary {
    // Marks its input, so each corrected field shows a single "!"; none or two would mean a missed
    // or repeated correction.
    std::string correct(std::string_view t) override { return std::string(t) + "!"; }
  };
  core::summarize::SummarizerOptions o;
  o.glossary = std::make_shared<Upper>();
  llm->answer("## Кратко\ns\n## Тезисы\n- p\n## Задачи\n- a");
  const MeetingProtocol p = Summarizer(llm, o).summarize({Segment::make(0, 1, "a")}, {});
  EXPECT_EQ(p.summary, "s!");
  EXPECT_EQ(p.key_points, V{"p!"});
  EXPECT_EQ(p.action_items, V{"a!"});
}

}  // namespace
