// The bridge's request table through a real page, and the requests of components this
// build does not carry (transform presets, the studio, the macOS permissions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/bridge/detail/studio.hpp"
#include "core/cleanup/fillers.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/llm/transforms.hpp"
#include "core/glossary/glossary.hpp"
#include "core/system/permissions.hpp"
#include "core/foundation/paths.hpp"
#include "support/bridge_fixture.hpp"
#include "support/ws_client.hpp"

using core::Json;
using testsupport::Bridge;

namespace {

// Every key of the request table, in registration order.
const std::vector<std::string> kKeys = {
    "get:overview", "get:settings", "get:llm_models", "get:theme", "cmd:set_theme", "get:hardware",
    "get:diagnostics", "get:audio_devices", "cmd:save_diagnostics", "cmd:set_audio_device", "cmd:mic_monitor",
    "cmd:onboarding_done", "get:permissions", "cmd:open_settings_pane", "cmd:request_permission",
    "cmd:set_cleaning_mode", "cmd:set_strict_local", "cmd:set_paused", "cmd:set_config", "cmd:set_autostart",
    "cmd:clear_history", "get:history", "cmd:delete_history_entry", "cmd:report_history_entry",
    "cmd:retry_cleanup", "cmd:retry_transcript", "cmd:download_history_audio", "cmd:eval_correct",
    "cmd:send_feedback", "get:glossary", "get:glossary_export", "cmd:glossary_add", "cmd:glossary_remove",
    "cmd:glossary_update", "cmd:glossary_add_set", "cmd:glossary_import", "cmd:glossary_learn",
    "cmd:glossary_suggest", "cmd:glossary_approve", "cmd:glossary_dismiss", "cmd:glossary_clear_user",
    "get:contribution_preview", "get:contribution_journal", "cmd:contribute_flush", "cmd:wipe_data",
    "cmd:fillers_add", "cmd:fillers_remove", "get:transforms", "get:last_transform", "cmd:transform_add",
    "cmd:transform_update", "cmd:transform_remove", "get:snippets", "cmd:snippet_add", "cmd:snippet_remove",
    "get:update_status", "get:runtime_status", "cmd:retry_runtime", "cmd:retry_asr", "cmd:open_url",
    "cmd:studio_transcribe", "cmd:studio_transcribe_batch", "get:studio_queue", "cmd:studio_select",
    "get:studio_status", "cmd:studio_cancel", "cmd:studio_export", "get:studio_result", "cmd:studio_edit",
    "cmd:studio_summarize", "get:studio_summary", "cmd:studio_export_summary",
};

TEST(AppBridgeTable, EveryKeyAnswersARequestWithoutFields) {
  // Changing the request table means changing the list and both counts. The set check catches a
  // key entered twice, which could otherwise hide a missing one behind the right total.
  ASSERT_EQ(kKeys.size(), 72u);
  ASSERT_EQ(std::set<std::string>(kKeys.begin(), kKeys.end()).size(), 72u);
  Bridge b;
  b.opt.shared.diagnostics_report = [] { return std::string("отчёт"); };
  b.build();
  ASSERT_TRUE(b.server.start());
  {
    testsupport::WsClient page(b.server.bound_port(), "/main?token=t");
    // The server greets a page with this frame. It has to be read first, or every reply below
    // would be taken for the one after it.
    ASSERT_EQ(page.read(), R"({"type": "ready"})");
    int id = 0;
    for (const std::string& key : kKeys) {
      const auto colon = key.find(':');
      // "get:overview" becomes type "get" and name "overview", with a new id each time and no
      // other field.
      Json req = {{"type", key.substr(0, colon)}, {"name", key.substr(colon + 1)}, {"id", ++id}};
      page.send_text(req.dump());
      auto reply = page.read();
      ASSERT_TRUE(reply) << key;
      Json r = core::loads(*reply);
      // The next frame must carry this request's id, so each key has to answer exactly once and
      // without a push ahead of its reply.
      EXPECT_EQ(r["id"], id) << key;
      // Other errors are allowed, since many commands cannot work without their fields. What fails
      // the test is the answer given for a key missing from the table.
      EXPECT_NE(r.value("error", ""), "неизвестный запрос: " + key);
    }
  }
  b.server.stop();
}

// The recorded conversation of a page with two bridges, one built bare and one with every
// part injected: each step's frames (its reply and the pushes it caused) byte for byte.
// With QUILLORY_RECORD_REPLIES=1 the test writes what it sees back into the file instead.
constexpr const char* kTranscript = QUILLORY_TEST_DATA "/ipc_app/replies.txt";

// The first character of `line` decides how the step runs: '>' is sent through the socket, '@' is
// called on the bridge. The frames are stored without their "< " mark.
struct Step {
  std::string line;                 // "> request" or "@ call record"
  std::vector<std::string> frames;  // as recorded
};

// The name also picks the setup: equip() adds the optional parts only for "equipped".
struct Section {
  std::string name;
  std::vector<Step> steps;
};

// Lines ahead of the first "## " go to `header` so that a recording can write them back; unmarked
// lines after it are dropped. Steps need a section before them, and frames need a step. A file
// that cannot be opened gives no sections, which the caller's count check reports.
std::vector<Section> read_transcript(std::vector<std::string>& header) {
  std::ifstream in(kTranscript);
  std::vector<Section> sections;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) {
      sections.push_back({line.substr(3), {}});
    } else if (line.rfind("> ", 0) == 0 || line.rfind("@ ", 0) == 0) {
      sections.back().steps.push_back({line, {}});
    } else if (line.rfind("< ", 0) == 0) {
      // "< {...}" loses its two-character mark here and gets it back when the file is written.
      sections.back().steps.back().frames.push_back(line.substr(2));
    } else if (sections.empty()) {
      header.push_back(line);
    }
  }
  return sections;
}

// Has to run before build(), as it fills the config and options the bridge is built from. The
// hooks keep a reference to `applied`, so that vector must live as long as they can be called.
void equip(Bridge& b, const std::string& section, std::vector<std::string>& applied) {
  // Names an environment variable that is not expected to exist, so the recorded replies do not
  // depend on a key set on the machine running the test.
  b.cfg.cloud.api_key_env = "QUILLORY_TEST_NO_SUCH_KEY";
  b.cfg.feedback.report_url = "https://maker.test/feedback";
  b.opt.shared.diagnostics_report = [] { return std::string("отчёт"); };
  b.opt.dashboard.milestones_path = b.data() / "milestones.json";
  b.manifest = R"({"models": {"small": {"label": "Малая", "filename": "s.gguf", "size": 4}}})";
  b.hardware.cpu_model = "Ryzen";
  // The three lines differ in what they lack. The first is complete and has an audio file, written
  // below under the same name; the second failed and has no cleaned text; the third was cancelled
  // and its time has neither seconds nor a zone.
  b.add_line(Json{{"id", "aaaaaaaaaaaa"}, {"ts", "2025-12-17T09:05:30+03:00"}, {"raw_text", "раз два"},
                  {"cleaned_text", "Раз, два."}, {"status", "inserted"}, {"mode", "baseline"},
                  {"target_window_title", "Блокнот"}, {"latency_ms", {{"total", 1234}}}, {"audio_file", "aaaaaaaaaaaa.wav"}});
  b.add_line(Json{{"id", "bbbbbbbbbbbb"}, {"ts", "2025-12-16T23:59:00+03:00"}, {"raw_text", "три"},
                  {"status", "failed"}});
  b.add_line(Json{{"id", "cccccccccccc"}, {"ts", "2025-12-17T10:00"}, {"raw_text", "четыре пять"},
                  {"cleaned_text", "Четыре пять"}, {"status", "cancelled"}});
  b.dir.write("data/audio/aaaaaaaaaaaa.wav", "RIFF");
  // Both sections share the config, manifest and history above. What follows is for the equipped
  // bridge alone, so the bare one shows the replies given when these parts are absent.
  if (section != "equipped") return;
  b.opt.settings.fillers = std::make_shared<core::Fillers>(true, b.dir / "data" / "fillers.user.json");
  b.opt.transforms.snippets = std::make_shared<core::Snippets>(b.dir / "data" / "snippets.user.json");
  b.opt.transforms.transforms = std::make_shared<core::Transforms>(b.dir / "data" / "transforms.user.json");
  b.opt.shared.glossary = std::make_shared<core::Glossary>();
  b.opt.settings.autostart_status = [] { return true; };
  b.opt.dashboard.asr_ready = [] { return false; };
  b.opt.system.open_url = [](const std::string&) { return true; };
  b.opt.system.audio_devices = [] { return Json::array({Json{{"index", 3}, {"name", "USB"}, {"default", true}}}); };
  b.opt.system.retry_asr = [] { return Json{{"ok", true}, {"started", true}}; };
  // Throws so that the recording also holds the reply to a failing callback; retry_transcript
  // below covers one that returns null.
  b.opt.system.retry_runtime = []() -> Json { throw std::runtime_error("сеть недоступна"); };
  b.opt.history.retry_cleanup = [](const std::string& id) {
    return Json{{"ok", true}, {"started", true}, {"entry", id}};
  };
  b.opt.history.retry_transcript = [](const std::string&) { return Json(); };
  b.opt.dashboard.eval_correct = [](const std::string& r) { return Json{{"ok", true}, {"reference", r}}; };
  // Makes a callback that notes the setting's name and value, then returns a fixed result. `name`
  // and `result` are captured by value because they are gone once the outer lambda returns.
  auto hook = [&applied](const std::string& name, std::optional<Json> result) {
    return [&applied, name, result](const Json& v) -> std::optional<Json> {
      applied.push_back(name + " " + v.dump());
      return result;
    };
  };
  // Covers the three ways a setting can end: no value returned, an explicit false, and an
  // exception for autostart.
  b.opt.settings.apply = {{"cleaning_mode", hook("cleaning_mode", std::nullopt)},
                 {"paused", hook("paused", std::nullopt)},
                 {"audio_device", hook("audio_device", Json(false))},
                 {"mic_monitor", hook("mic_monitor", Json(false))},
                 {"autostart", [](const Json&) -> std::optional<Json> { throw std::runtime_error("нет доступа"); }}};
}

// The search goes on after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

TEST(AppBridgeTable, RepliesAsRecorded) {
  // Only the variable's presence counts, so even an empty value or "0" turns recording on.
  const bool record = std::getenv("QUILLORY_RECORD_REPLIES") != nullptr;
  std::vector<std::string> header;
  std::vector<Section> sections = read_transcript(header);
  // Recording needs this check as well. It refreshes the frames of steps already in the file, so a
  // missing or damaged file stops the test here and is not replaced by an empty one.
  ASSERT_EQ(sections.size(), 2u) << kTranscript;
  for (Section& section : sections) {
    SCOPED_TRACE(section.name);
    // A new bridge for each section, so nothing changed in the first one shows up in the second.
    Bridge b;
    std::vector<std::string> applied;
    equip(b, section.name, applied);
    auto& bridge = b.build();
    ASSERT_TRUE(b.server.start());
    {
      testsupport::WsClient page(b.server.bound_port(), "/main?token=t");
      ASSERT_EQ(page.read(), R"({"type": "ready"})");
      // Steps of a section share one bridge and see what earlier steps changed. Moving or adding a
      // step can therefore change the frames of those after it.
      for (Step& step : section.steps) {
        const std::string body = step.line.substr(2);
        if (step.line[0] == '>') {
          page.send_text(body);
        } else {
          // "@ runtime_status {...}" is split at the first blank after the mark: the call's name,
          // then its JSON argument, which may contain blanks itself.
          const auto blank = body.find(' ');
          const std::string call = body.substr(0, blank);
          const Json record_arg = core::loads(body.substr(blank + 1));
          if (call == "runtime_status") bridge.set_runtime_status(record_arg);
          else if (call == "update_status") bridge.set_update_status(record_arg);
          else if (call == "last_transform") bridge.set_last_transform(record_arg);
          else FAIL() << "unknown call " << call;
        }
        // An unknown key answers last, after every push the step caused.
        page.send_text(R"({"type":"get","name":"sync","id":"sync"})");
        // The number of pushes a step causes is not known beforehand, so frames are collected
        // until the marker's reply arrives. That reply is not stored.
        std::vector<std::string> frames;
        for (;;) {
          auto frame = page.read();
          ASSERT_TRUE(frame) << step.line;
          // Matches the server's own spacing, with a blank after the colon, though the request was
          // sent without one. No recorded step may use the id "sync", or collecting would end too
          // early.
          if (frame->find(R"("id": "sync")") != std::string::npos) break;
          replace_all(*frame, b.dir.path().string(), "<tmp>");
          frames.push_back(*frame);
        }
        if (record) step.frames = frames;
        else EXPECT_EQ(frames, step.frames) << step.line;
      }
    }
    b.server.stop();
  }
  if (!record) return;
  // Writes the same marks that read_transcript reads, so the result can serve as the next run's
  // input. A fatal failure in either section returns before this point and leaves the old file as
  // it was.
  std::ostringstream out;
  for (const auto& line : header) out << line << "\n";
  for (const Section& section : sections) {
    out << "## " << section.name << "\n";
    for (const Step& step : section.steps) {
      out << step.line << "\n";
      for (const auto& f : step.frames) out << "< " << f << "\n";
    }
  }
  core::write_file(kTranscript, out.str());
}

TEST(AppBridgeTable, TransformPresetsAreNotCarried) {
  Bridge b;
  // Enabling transforms in the config does not make them available. The view still answers, with
  // an empty list, while each of the three changing calls throws the same message.
  b.cfg.transforms.enabled = true;
  auto& bridge = b.build().transforms();
  EXPECT_EQ(bridge.transforms_view(), (Json{{"available", false}, {"enabled", true}, {"items", Json::array()}}));
  for (auto& fn : std::vector<std::function<void()>>{[&] { bridge.transform_add("Короче", "Сократи", ""); },
                                                      [&] { bridge.transform_update("t", "a", "b", ""); },
                                                      [&] { bridge.transform_remove("t"); }}) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "трансформы недоступны (ядро без IPC-оверлея)");
    }
  }
}

TEST(AppBridgeTable, StudioAnswersWithoutItsQueue) {
  Bridge b;
  auto& s = b.build().studio();
  // Two texts for the same lack: the calls that start a transcription give the longer one, and the
  // other commands the shorter one.
  const Json no = {{"ok", false}, {"error", "студия недоступна"}};
  const Json no_start = {{"ok", false}, {"error", "студия недоступна (ядро без IPC)"}};
  EXPECT_EQ(s.studio_transcribe("a.mp3", "", nullptr, nullptr, nullptr), no_start);
  EXPECT_EQ(s.studio_transcribe_batch(Json::array({"a.mp3"}), "", nullptr, nullptr, nullptr), no_start);
  // The views report available=false and carry no "ok" or error. Here -1 means that no item is
  // active.
  EXPECT_EQ(s.studio_queue(), (Json{{"available", false}, {"items", Json::array()}, {"active", -1}}));
  EXPECT_EQ(s.studio_status(), (Json{{"available", false}, {"state", "idle"}, {"pct", 0}}));
  EXPECT_EQ(s.studio_result(), (Json{{"available", false}}));
  EXPECT_EQ(s.studio_summary(), (Json{{"available", false}}));
  for (const Json& r : {s.studio_select(0), s.studio_cancel(), s.studio_export("srt", ""), s.studio_edit(Json::object()),
                        s.studio_summarize(), s.studio_export_summary("md", "")})
    EXPECT_EQ(r, no);
}

// No value stands for "no count given": zero, negatives, empty or unreadable text and arrays all
// end there. Text must be a whole number, with blanks around it allowed, so "2.5" is refused,
// while the number 3.7 is cut to 3 and true counts as 1.
TEST(AppBridgeTable, SpeakerCounts) {
  struct Case {
    Json in;
    std::optional<long long> out;
  } cases[] = {{0, std::nullopt},   {"0", std::nullopt},   {"", std::nullopt},  {nullptr, std::nullopt},
               {-2, std::nullopt},  {"abc", std::nullopt}, {"2.5", std::nullopt}, {Json::array({3}), std::nullopt},
               {3, 3},              {"3", 3},              {" 3 ", 3},          {3.7, 3},
               {true, 1}};
  for (const auto& c : cases) EXPECT_EQ(core::ipc_app_detail::num_speakers(c.in), c.out) << c.in.dump();
}

// Outside macOS there is nothing to grant, so every permission is "n/a" and all_granted is true.
// Asking for a known permission succeeds, an unknown name such as "camera" fails, and no settings
// pane can be opened.
TEST(AppBridgeTable, PermissionsOutsideMacos) {
  for (core::Os os : {core::Os::Windows, core::Os::Linux}) {
    core::ScopedOs scoped(os);
    EXPECT_EQ(core::permissions::all_status(),
              (Json{{"platform", os == core::Os::Windows ? "windows" : "other"}, {"needed", false},
                    {"microphone", "n/a"}, {"accessibility", "n/a"}, {"input_monitoring", "n/a"},
                    {"all_granted", true}}));
    EXPECT_FALSE(core::permissions::open_settings_pane("microphone"));
    EXPECT_TRUE(core::permissions::request_permission("microphone"));
    EXPECT_FALSE(core::permissions::request_permission("camera"));
  }
  core::ScopedOs mac(core::Os::MacOS);
  Json status = core::permissions::all_status();
  EXPECT_EQ(status["needed"], true);
  EXPECT_EQ(status["all_granted"], false);  // statuses that cannot be read are not granted
}

}  // namespace
