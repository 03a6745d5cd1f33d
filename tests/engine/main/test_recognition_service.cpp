// Recognition start-up: a GPU failure with the automatic backend moves recognition to the
// CPU and tries once more; anything else is reported with the retry offer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "main/recognition_service.hpp"
#include "support/http_server.hpp"
#include "support/orvel_doubles.hpp"

namespace {

using orvel::Json;
using testsupport::Rig;

// One start-up scenario. backend and device go into the configuration, load_errors scripts the
// loader, and the last three fields are the expected outcome. loads counts attempts that threw as
// well as those that succeeded, so a GPU failure followed by a CPU attempt gives 2 whether or not
// the second one works.
struct Case {
  std::string name;
  std::string backend;
  std::string device;
  std::vector<std::string> load_errors;  // what each load throws in turn ("" succeeds)
  bool ready;
  int loads;
  bool moved_to_cpu;
};

TEST(OrvelAsrStart, OneCpuRetryOnAGpuFailure) {
  const std::vector<Case> cases = {
      {"old driver, automatic backend", "auto", "cuda", {"CUDA driver version is insufficient", ""}, true, 2, true},
      {"empty backend counts as automatic", "", "cuda", {"cuBLAS failed", ""}, true, 2, true},
      {"backend compared without case", "AUTO", "cuda", {"out of memory", ""}, true, 2, true},
      {"the CPU attempt fails too", "auto", "cuda", {"GPU not supported", "CUDA error again"}, false, 2, true},
      {"explicit backend is respected", "faster_whisper", "cuda", {"CUDA driver version is insufficient"}, false, 1,
       false},
      {"already on the CPU", "auto", "cpu", {"CUDA failed"}, false, 1, false},
      {"not a GPU failure", "auto", "cuda", {"Модель не найдена: model.bin"}, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg = core::Config::defaults();
    cfg.asr.backend = c.backend;
    cfg.asr.device = c.device;
    // These locals are captured by reference in the rig's callbacks, so they are declared before
    // the rig and outlive it.
    int loads = 0;
    std::vector<bool> resolved;
    // What the engine reports at the start, whatever c.backend says: the configured text decides
    // whether a move is allowed, while this name appears in the log lines.
    std::string backend = "faster_whisper";
    Rig rig(cfg, [&](Rig& r) {
      r.load_asr = [&] {
        // The index is the number of loads made before this one. With {"cuBLAS failed", ""} the
        // first call reads index 0 and throws, the second reads index 1 and succeeds. A call past
        // the end of the list succeeds too, so a surplus attempt shows up as a wrong count and not
        // as an out-of-range read.
        const std::string err = loads < static_cast<int>(c.load_errors.size()) ? c.load_errors[loads] : "";
        // Counted before the throw, otherwise a failed attempt would not be seen.
        ++loads;
        if (!err.empty()) throw core::ASRError(err);
      };
      r.asr_backend = [&] { return backend; };
      r.resolve_asr_backend = [&](bool cpu_only) {
        resolved.push_back(cpu_only);
        // The backend changes only on a CPU request, which is what produces "faster_whisper →
        // sherpa" in the warning checked below.
        if (cpu_only) backend = "sherpa";
        return backend;
      };
    });
    core::log::ScopedCapture cap("orvel");

    EXPECT_EQ(rig.app->recognition().init_asr(), c.ready);
    EXPECT_EQ(rig.app->recognition().asr_ready(), c.ready);
    EXPECT_EQ(loads, c.loads);
    // The move is kept even when the CPU attempt fails: in the fourth case the result is not
    // ready, yet the device reads "cpu".
    EXPECT_EQ(rig.app->recognition().asr_device(), c.moved_to_cpu ? "cpu" : c.device);
    // One request with cpu_only set when recognition moves, and no request at all when it stays
    // where it is.
    EXPECT_EQ(resolved, c.moved_to_cpu ? std::vector<bool>{true} : std::vector<bool>{});

    const auto warnings = cap->messages_at(core::log::WARNING);
    if (c.moved_to_cpu) {
      // A fatal check, because the next one indexes the list.
      ASSERT_EQ(warnings.size(), 1u);
      // The reason quoted is the first failure, the one that caused the move, even if the CPU
      // attempt then fails with another text.
      EXPECT_EQ(warnings[0],
                "asr: GPU не смог запустить распознавание (ASRError) — откат на CPU (faster_whisper → sherpa). "
                "Диктовка будет работать на процессоре (медленнее). Если хотите скорость GPU — обновите драйвер "
                "NVIDIA. Причина: " +
                    c.load_errors[0]);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // The windows hear one outcome: the ready record, or the failure with the retry offer.
    const auto messages = rig.bridge->messages();
    // One message even after two loads: the GPU failure that leads to the retry is not published
    // on its own.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["state"], c.ready ? "done" : "error");
    if (c.ready) {
      EXPECT_TRUE(cap->contains("asr: модель готова (sherpa)"));
    } else {
      // The error kept is that of the last attempt. With two loads the index is 1, so the fourth
      // case expects "CUDA error again" and not "GPU not supported".
      EXPECT_EQ(rig.app->recognition().asr_error(), c.load_errors[c.loads - 1]);
      // Two failed loads still give a single ERROR record, since the first is reported as the
      // warning.
      EXPECT_EQ(cap->messages_at(core::log::ERROR).size(), 1u);
    }
  }
}

// The loader fails on each call, so the count alone tells how many attempts were made: two during
// start-up, then one more for the retry.
TEST(OrvelAsrStart, RetryAfterTheCpuMoveDoesNotMoveAgain) {
  core::Config cfg = core::Config::defaults();
  cfg.asr.backend = "auto";
  cfg.asr.device = "cuda";
  int loads = 0;
  Rig rig(cfg, [&](Rig& r) {
    r.load_asr = [&] {
      ++loads;
      throw core::ASRError("CUDA error: no kernel image");
    };
    r.resolve_asr_backend = [](bool) { return std::string("sherpa"); };
  });
  EXPECT_FALSE(rig.app->recognition().init_asr());
  EXPECT_EQ(loads, 2);
  // The windows' retry later: the device is already the CPU, so one attempt only.
  EXPECT_EQ(rig.app->recognition().retry_asr()["started"], true);
  // The retry's outcome is read only after settle(). The counter is a plain int with no
  // synchronisation of its own.
  rig.settle();
  EXPECT_EQ(loads, 3);
  EXPECT_FALSE(rig.app->recognition().asr_ready());
}

// The banner says what the engine found, and a retry shows itself before its outcome: a
// "checking" record, then the failure again with its attempt's number.
TEST(OrvelAsrStart, FailureTextNamesWhatTheEngineFoundAndEachRetryShows) {
  // Expected both when the mirror fails and when faster_whisper cannot load; the load error itself
  // is not quoted in it.
  const std::string internet =
      "Модель распознавания не загрузилась — проверьте интернет и нажмите «Повторить». Остальное приложение работает.";
  core::TempDir tmp;
  // The file has to exist for its row to reach the text that quotes the load error. Its content
  // does not matter, because the loader double throws without reading it.
  const std::string file = tmp.write("ggml-small.bin", "not a model").string();
  testsupport::FileMirror mirror;  // answers 404 to everything
  struct Row {
    const char* name;
    std::string backend, model, mirror, load_error, text;
  } rows[] = {
      {"no mirror and a model name", "whisper_cpp", "large-v3-turbo", "", "Не удалось загрузить GGML-модель",
       "Модели распознавания нет: зеркало моделей не задано, а [asr] model не указывает на файл или папку модели. "
       "Укажите путь к ней в config.local.toml и нажмите «Повторить загрузку». Остальное приложение работает."},
      {"no mirror and no transducer folder", "sherpa", "large-v3-turbo", "", "sherpa: каталог модели не найден",
       "Модели распознавания нет: зеркало моделей не задано, а [asr] model не указывает на файл или папку модели. "
       "Укажите путь к ней в config.local.toml и нажмите «Повторить загрузку». Остальное приложение работает."},
      {"the mirror fails", "whisper_cpp", "large-v3-turbo", mirror.url("/models.json"), "Не удалось загрузить GGML-модель",
       internet},
      {"a model file that does not load", "whisper_cpp", file, "", "файл модели повреждён",
       "Модель распознавания не загрузилась: файл модели повреждён. Остальное приложение работает."},
      {"a backend that loads by name", "faster_whisper", "large-v3-turbo", "", "нет сети", internet},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    core::Config cfg = core::Config::defaults();
    cfg.asr.model = row.model;
    cfg.asr.model_mirror_url = row.mirror;
    // On the CPU there is no move to make, so each start or retry is a single load with a single
    // failure message.
    cfg.asr.device = "cpu";
    Rig rig(cfg, [&](Rig& r) {
      r.data_dir = tmp.path();
      r.load_asr = [&] { throw core::ASRError(row.load_error); };
      r.asr_backend = [&] { return row.backend; };
    });
    core::log::ScopedCapture cap("orvel");
    EXPECT_FALSE(rig.app->recognition().init_asr());
    const Json failed = {{"state", "error"}, {"label", "модель распознавания"}, {"asr_failed", true},
                         {"error", row.text}, {"attempt", 1}};
    auto messages = rig.bridge->messages();
    ASSERT_EQ(messages.size(), 1u);
    // The type field is left out of the comparison; the remaining fields must match exactly, so an
    // extra one fails the test.
    messages[0].erase("type");
    EXPECT_EQ(messages[0], failed);

    EXPECT_EQ(rig.app->recognition().retry_asr()["started"], true);
    rig.settle();
    messages = rig.bridge->messages();
    // The list is cumulative: the first failure stays at index 0, followed by the retry's two
    // records.
    ASSERT_EQ(messages.size(), 3u);
    for (Json& m : messages) m.erase("type");
    EXPECT_EQ(messages[1], (Json{{"state", "checking"}, {"label", "модель распознавания"}, {"pct", 0}}));
    // Apart from the attempt number the second failure must equal the first, so the cause is found
    // again on a retry.
    Json again = failed;
    again["attempt"] = 2;
    EXPECT_EQ(messages[2], again);
  }
}

TEST(AsrFailedText, EachCauseItsOwnText) {
  using Kind = orvel::ModelProblem::Kind;
  const std::string internet =
      "Модель распознавания не загрузилась — проверьте интернет и нажмите «Повторить». Остальное приложение работает.";
  struct Row {
    orvel::ModelProblem problem;
    std::string load_error, text;
  } rows[] = {
      {{Kind::HostNotFound, "mirror.example"}, "x",
       "Модель распознавания не загрузилась: сервер зеркала моделей 'mirror.example' не находится. Проверьте адрес "
       "[asr] model_mirror_url и сеть, затем нажмите «Повторить загрузку». Остальное приложение работает."},
      {{Kind::DownloadFailed, "манифест модели недоступен или пуст"}, "x", internet},
      {{Kind::Unknown, ""}, "x", internet},
      {{Kind::OnDisk, ""}, "битый файл.", "Модель распознавания не загрузилась: битый файл. Остальное приложение работает."},
      {{Kind::OnDisk, ""}, "", internet},
  };
  // The OnDisk rows show how the load error is used: "битый файл." loses its own full stop before
  // the sentence adds one, and an empty error falls back to the internet text. The other kinds
  // ignore the "x" passed to them.
  for (const Row& row : rows) EXPECT_EQ(orvel::asr_failed_text(row.problem, row.load_error), row.text) << row.text;
}

}  // namespace
