// Start-up provisioning over a loopback mirror: the GPU runtime pack, the CPU fallback before
// loading, the windows' runtime retry, the speech model before recognition loads and the
// in-process language model's GGUF file. The pages see each step as runtime records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "downloads/zip_maker.hpp"
#include "main/provisioning.hpp"
#include "support/http_server.hpp"
#include "support/orvel_doubles.hpp"

namespace {

namespace fs = std::filesystem;
using orvel::Json;
using testsupport::Rig;

constexpr const char* kRuntimeError = "манифест рантайма недоступен или пуст";
constexpr const char* kFallbackText =
    "GPU-движок не догрузился — работаю на CPU (медленнее). Нажмите «Повторить загрузку», когда интернет стабильнее.";
// The first entry has two more uses: ProvisionRig looks for it as the sign that the runtime is
// installed, and the test pack makes it the 3 MiB member.
const std::vector<std::string> kDlls = {"cublas/bin/cublas64_12.dll", "cudnn/bin/cudnn64_9.dll",
                                        "cuda_nvrtc/bin/nvrtc64_120_0.dll"};

/// Bytes that do not compress, so a pack spans several 1 MiB blocks.
std::string noise(std::size_t n, unsigned seed) {
  // The fixed seed gives the same bytes on each run, so a pack's size and digest do not change
  // between runs.
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A file server whose inherited map goes from request path to body. A path that was not added
// answers 404, which is how the tests below get a failing mirror: they simply skip the call that
// fills it.
struct Mirror : testsupport::FileMirror {
  /// runtime.json and a pack of the three runtime libraries (one of them 3 MiB).
  void serve_runtime() {
    // The large first member makes the download long enough for several progress records; the
    // other two need just a few bytes.
    const std::string zip = testsupport::make_zip(
        {{kDlls[0], noise(3 << 20, 1)}, {kDlls[1], "cudnn"}, {kDlls[2], "nvrtc"}});
    files["/runtime/cuda-cu12-4.8.0.zip"] = zip;
    // Digest and size are computed from the very string served above, so the manifest stays in
    // step with the pack when its contents change.
    files["/runtime.json"] = Json{{"cuda_cu12",
                                   {{"version", "4.8.0"},
                                    {"url", url("/runtime/cuda-cu12-4.8.0.zip")},
                                    {"sha256", core::runtime_fetch::sha256_of_bytes(zip)},
                                    {"size", zip.size()},
                                    {"dlls", kDlls}}}}
                                 .dump();
  }
};

/// The records the pages got, without the push's type.
std::vector<Json> records(const Rig& rig, std::size_t from = 0) {
  // The from index lets a caller skip what was pushed before the action under test, such as the
  // records of an earlier recognition start-up.
  std::vector<Json> out;
  const auto messages = rig.bridge->messages();
  for (std::size_t i = from; i < messages.size(); ++i) {
    Json r = messages[i];
    // With the type gone, a record can be compared for equality with a literal that holds just the
    // step's own fields.
    r.erase("type");
    out.push_back(r);
  }
  return out;
}

/// One word per record, a run of "downloading" records as one: "checking downloading done".
std::string outline(const std::vector<Json>& recs) {
  std::string out;
  for (const Json& r : recs) {
    // A record without a state shows up as "?", so it breaks the comparison instead of vanishing
    // from the outline.
    std::string word = r.value("state", "?");
    // The suffixes are appended in a fixed order, so a record with several of these keys has one
    // spelling. They test that the key is there, not its value.
    if (r.contains("fallback")) word += "+cpu";
    if (r.contains("needs_restart")) word += "+restart";
    if (r.contains("asr_ready")) word += "+ready";
    // 11 is the length of "downloading". With "checking downloading" collected so far, another
    // plain "downloading" is skipped; after "done" the same word would be added again. A suffixed
    // word such as "downloading+cpu" would not be merged.
    if (word == "downloading" && out.size() >= 11 && out.compare(out.size() - 11, 11, "downloading") == 0) continue;
    out += (out.empty() ? "" : " ") + word;
  }
  return out;
}

/// "downloading" records: at least `min` of them, each at least 2 points above the last but
/// the final one, which reports the whole size.
void expect_steps(const std::vector<Json>& recs, std::size_t min, const std::string& label = "") {
  // Other states are filtered out first, so neighbours in this list are successive progress
  // records even if something else was pushed between them.
  std::vector<Json> steps;
  for (const Json& r : recs)
    if (r["state"] == "downloading") steps.push_back(r);
  // A failure returns from this helper alone and the calling test goes on. With min of 1 or more
  // it also guarantees that back() below has an element.
  ASSERT_GE(steps.size(), min);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Checks both directions: a label has to be present when one is expected and absent when none
    // is.
    EXPECT_EQ(steps[i].contains("label"), !label.empty());
    if (!label.empty()) {
      EXPECT_EQ(steps[i]["label"], label);
    }
    // The first record has no predecessor and the last is exempt, since the whole size is
    // published however close it is to the one before. Steps of 97.0, 99.0 and 100.0 pass,
    // although the final gap is 1.0.
    if (i > 0 && i + 1 < steps.size()) {
      EXPECT_GE(steps[i]["pct"].get<double>() - steps[i - 1]["pct"].get<double>(), 2.0);
    }
  }
  EXPECT_EQ(steps.back()["received"], steps.back()["total"]);
  EXPECT_EQ(steps.back()["pct"], 100.0);
}

// Sets the GPU name and leaves the other fields at their defaults. A default HardwareInfo stands
// for the machine without an NVIDIA GPU.
core::HardwareInfo nvidia() {
  core::HardwareInfo hw;
  hw.gpu_name = "NVIDIA GeForce RTX 4070";
  return hw;
}

/// A rig whose data folder is `data`, whose GPU runtime counts as present when `present` says
/// so or when its marker library lies in the runtime folder, and whose backend moves to the
/// CPU's "sherpa" when asked.
struct ProvisionRig {
  // Declared before rig, so it is destroyed after it: the folder still exists while the
  // application shuts down.
  core::TempDir data;
  // Read by the closures at call time, so a test can change it after construction to make the
  // libraries appear or disappear.
  bool present = false;
  std::string backend = "faster_whisper";
  std::function<void()> load;  // what each load does (default: nothing)
  // Declared before rig because the constructor's setup callback copies it into the components.
  std::function<bool(const std::string&)> llm_seam;
  std::unique_ptr<Rig> rig;

  /// `seam`: how the in-process language model takes its GGUF file (empty: no such backend).
  explicit ProvisionRig(core::Config cfg, std::function<bool(const std::string&)> seam = {})
      : llm_seam(std::move(seam)) {
    // The closures keep this pointer, so a ProvisionRig has to stay at the address where it was
    // constructed.
    rig = std::make_unique<Rig>(cfg, [this](Rig& r) {
      r.data_dir = data.path();
      r.load_asr = [this] {
        // Checked when a load happens and not when the rig is built, so tests may assign load
        // after construction.
        if (load) load();
      };
      r.asr_backend = [this] { return backend; };
      r.resolve_asr_backend = [this](bool cpu_only) {
        // The move sticks: after one request with cpu_only set, asr_backend above also reports
        // "sherpa". A request without it returns the current backend unchanged.
        if (cpu_only) backend = "sherpa";
        return backend;
      };
      r.extend = [this](orvel::Components& p) {
        p.cuda_runtime_available = [this] {
          // The file check lets a successful download count without the test touching present:
          // once the pack is unpacked, the same question is answered with yes.
          return present || fs::is_regular_file(data / "runtime" / "nvidia" / kDlls[0]);
        };
        // An empty function is passed on as it is, which gives the application no backend to hand
        // the GGUF file to.
        p.set_llm_model_path = llm_seam;
      };
    });
  }
  orvel::Orvel& app() { return *rig->app; }
};

// Gives each test its own empty HF_HOME and puts the old value back afterwards. The variable
// belongs to the whole process, so without the second half later tests would see a folder that is
// already deleted.
class Provisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model hub's cache of this machine stays out of the tests.
    const char* old = std::getenv("HF_HOME");
    // The value is copied because a later setenv may invalidate the pointer from getenv. The
    // optional keeps an unset variable apart from one set to an empty string.
    saved_hf_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("HF_HOME", hf_.path().c_str(), 1);
  }
  void TearDown() override {
    // A variable that was not set before is removed, not left behind as an empty string.
    if (saved_hf_) setenv("HF_HOME", saved_hf_->c_str(), 1);
    else unsetenv("HF_HOME");
  }
  core::TempDir hf_;
  std::optional<std::string> saved_hf_;
};

// ---------------------------------------------------------------------------------------
// The percent-step rule

TEST(PercentSteps, PublishesEveryTwoPointsAndTheLastBlock) {
  struct Case {
    const char* name;
    std::string label;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;  // (received, total)
    std::vector<Json> published;
  };
  // Builds an expected record key by key, in the order state, label, pct, received, total. Without
  // a label the key is left out altogether.
  auto dl = [](double pct, std::int64_t received, std::int64_t total, const char* label = nullptr) {
    Json r = {{"state", "downloading"}};
    if (label) r["label"] = label;
    r["pct"] = pct;
    r["received"] = received;
    r["total"] = total;
    return r;
  };
  // In the first row 15200000 of 800000000 is 1.9 % and is held back, 16000000 is 2.0 % and goes
  // out, and 31000000 is 3.875 %, less than 2 points above the last record. With a total of 0
  // there is no share to compute, so the first call gives 0.0 and the later ones stay silent.
  // 1234567 of 3000000 is 41.15 %, written as 41.2.
  const std::vector<Case> cases = {
      {"the first call always, then 2.0 points or more",
       "",
       {{0, 800000000}, {15200000, 800000000}, {16000000, 800000000}, {31000000, 800000000}},
       {dl(0.0, 0, 800000000), dl(2.0, 16000000, 800000000)}},
      {"the whole size publishes even close to the last record",
       "",
       {{990, 1000}, {1000, 1000}, {1000, 1000}},
       {dl(99.0, 990, 1000), dl(100.0, 1000, 1000), dl(100.0, 1000, 1000)}},
      {"unknown size: the first call only", "", {{5, 0}, {5000, 0}, {900000, 0}}, {dl(0.0, 5, 0)}},
      {"one decimal place, the label after the state",
       "модель распознавания",
       {{1234567, 3000000}},
       {dl(41.2, 1234567, 3000000, "модель распознавания")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> got;
    orvel::PercentSteps steps([&](const Json& r) { got.push_back(r); }, c.label);
    // One object takes all calls of a row, because it has to remember the last published share to
    // measure the next step.
    for (auto [received, total] : c.calls) steps(received, total);
    // Stops before the loop below could index past the end of the shorter list.
    ASSERT_EQ(got.size(), c.published.size());
    // Compares serialised text and not values: the numbers 100.0 and 100 are equal as JSON values
    // but are written differently.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].dump(), c.published[i].dump());
  }
}

// The share is rounded to one decimal as round(x, 1) does: the exact binary value, and an
// exact half to the even digit (6.25 → 6.2, not 6.3).
TEST(PercentSteps, ExactHalvesRoundToEven) {
  // The exact halves go both ways: 1/16 is 6.25 % and becomes 6.2, while 3/16 is 18.75 % and
  // becomes 18.8. The rows 7/200 (3.5) and 1/3 (33.3) are no halves and check ordinary rounding.
  struct Case {
    std::int64_t received, total;
    double pct;  // round(received / total * 100, 1) in CPython
  } cases[] = {
      {1, 16, 6.2},  {3, 16, 18.8}, {5, 16, 31.2}, {7, 16, 43.8}, {1, 80, 1.2},
      {3, 80, 3.8},  {1, 400, 0.2}, {3, 400, 0.8}, {7, 200, 3.5}, {1, 3, 33.3},
  };
  for (const auto& c : cases) {
    Json got;
    // A new object for each row: the first call publishes whatever the share is, so even 0.2 %
    // produces a record to look at.
    orvel::PercentSteps steps([&](const Json& r) { got = r; });
    steps(c.received, c.total);
    EXPECT_EQ(got["pct"].dump(), Json(c.pct).dump()) << c.received << "/" << c.total;
  }
}

// ---------------------------------------------------------------------------------------
// The GPU runtime at start-up and the CPU fallback before loading

TEST_F(Provisioning, RuntimeStepAndCpuFallbackByMachine) {
  // The defaults describe an NVIDIA machine set to "cuda", with no runtime yet and a working
  // mirror, so a row names just what differs. Designated initialisers have to follow the
  // declaration order of these fields.
  struct Case {
    const char* name;
    bool has_hw = true;
    bool gpu = true;
    bool present = false;
    std::string device = "cuda";
    std::string backend = "auto";
    bool enabled = true;
    bool serve = true;  // false: the manifest answers 404
    std::string outline;
    std::string device_after = "cuda";
  };
  // With a 404 the download step leaves "checking error"; the fallback step then adds "error+cpu"
  // if the backend is "auto", but leaves an explicitly chosen backend on "cuda". With downloads
  // switched off the first step is silent, so the fallback's record stands alone.
  const std::vector<Case> cases = {
      {.name = "no NVIDIA GPU", .gpu = false, .outline = ""},
      {.name = "no hardware record", .has_hw = false, .outline = ""},
      {.name = "device forced to the CPU", .device = "cpu", .outline = "", .device_after = "cpu"},
      {.name = "runtime present", .present = true, .outline = ""},
      {.name = "download succeeds", .outline = "checking downloading done"},
      {.name = "manifest 404, automatic backend",
       .serve = false,
       .outline = "checking error error+cpu",
       .device_after = "cpu"},
      {.name = "manifest 404, explicit backend", .backend = "faster_whisper", .serve = false, .outline = "checking error"},
      {.name = "download switched off", .enabled = false, .outline = "error+cpu", .device_after = "cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    if (c.serve) mirror.serve_runtime();
    core::Config cfg = core::Config::defaults();
    cfg.runtime.enabled = c.enabled;
    cfg.runtime.manifest_url = mirror.url("/runtime.json");
    cfg.asr.device = c.device;
    cfg.asr.backend = c.backend;
    ProvisionRig p(cfg);
    p.present = c.present;
    // Without a record the hardware stays unknown, a case kept apart from a known machine without
    // a GPU.
    if (c.has_hw) {
      core::HardwareInfo hw = c.gpu ? nvidia() : core::HardwareInfo{};
      p.app().services().set_hw(hw);
    }
    core::log::ScopedCapture cap("orvel");

    // The download has to come first: the fallback looks at whether the runtime is there now. In
    // the opposite order the "download succeeds" row would move to the CPU before its libraries
    // had arrived.
    p.app().provisioning().ensure_cuda_runtime();
    p.app().provisioning().fallback_to_cpu_if_no_cuda();

    const std::vector<Json> recs = records(*p.rig);
    EXPECT_EQ(outline(recs), c.outline);
    // Shows the fallback's effect on recognition itself, beside the record sent to the pages.
    EXPECT_EQ(p.app().recognition().asr_device(), c.device_after);
    if (c.outline == "checking downloading done") {
      EXPECT_EQ(recs.front(), (Json{{"state", "checking"}, {"pct", 0}}));
      EXPECT_EQ(recs.back(), (Json{{"state", "done"}, {"pct", 100}}));
      expect_steps(recs, 2);
      // The file count comes from the three libraries and the version from the manifest's "4.8.0".
      EXPECT_TRUE(cap->contains("runtime: GPU-движок готов (3 файла, v4.8.0)"));
      for (const std::string& dll : kDlls) EXPECT_TRUE(fs::is_regular_file(p.data / "runtime" / "nvidia" / dll)) << dll;
    }
    // Both 404 rows begin with "checking", so the manifest error is the second record whether or
    // not a fallback follows it.
    if (!c.serve) {
      EXPECT_EQ(recs[1], (Json{{"state", "error"}, {"pct", 0}, {"error", kRuntimeError}}));
      EXPECT_TRUE(cap->contains(std::string("runtime: догрузка не удалась: ") + kRuntimeError));
    }
    // The row forced to the CPU also ends on "cpu", but nothing moved there, so it is left out: no
    // fallback record or log line belongs to it.
    if (c.device_after == "cpu" && c.device != "cpu") {
      EXPECT_EQ(recs.back(), (Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", kFallbackText}}));
      EXPECT_TRUE(cap->contains(
          "asr: GPU-движок не догрузился — откат на CPU (faster_whisper → sherpa). Диктовка останется рабочей, но "
          "медленнее; «Повторить загрузку» в окне ядра."));
    }
    // The mirror could serve the runtime in these rows, so an unneeded attempt would show up as a
    // request.
    if (c.outline.empty()) {
      EXPECT_TRUE(mirror.targets().empty());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The windows' runtime retry

TEST_F(Provisioning, RuntimeRetryOutcomes) {
  // Presence is given for two moments, recognition start-up and the retry, because the need for a
  // restart depends on the difference between them.
  struct Case {
    const char* name;
    bool serve;
    bool present_before;       // at recognition start-up (none when it did not run)
    bool loaded;               // recognition start-up ran before the retry
    bool present_at_retry;
    std::string outline;
  };
  // A runtime already on disk gives a bare "done" without a request for the manifest. "+restart"
  // appears where recognition had loaded without the libraries, whether they turned up by
  // themselves or through this download.
  const std::vector<Case> cases = {
      {"present now, recognition not loaded yet", true, false, false, true, "done"},
      {"present now and when recognition loaded", true, true, true, true, "done"},
      // Recognition loaded without the libraries: only a restart puts them to use.
      {"present now, loaded without it", true, false, true, true, "done+restart"},
      {"download succeeds", true, false, true, false, "checking downloading done+restart"},
      {"manifest 404", false, false, true, false, "checking error+cpu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    if (c.serve) mirror.serve_runtime();
    core::Config cfg = core::Config::defaults();
    cfg.runtime.manifest_url = mirror.url("/runtime.json");
    ProvisionRig p(cfg);
    // The order matters: presence at start-up, then the load, then presence at the retry.
    // Recognition sees the first value and the retry sees the second.
    p.present = c.present_before;
    if (c.loaded) {
      ASSERT_TRUE(p.app().recognition().init_asr());
    }
    // Counted after the load, so the record from init_asr stays out of the outline.
    const std::size_t before = p.rig->bridge->messages().size();
    p.present = c.present_at_retry;
    core::log::ScopedCapture cap("orvel");

    // The answer says that the work was started, not how it ended; even the 404 row gets ok and
    // started. The outcome comes through the records, which is why settle() follows before they
    // are read.
    EXPECT_EQ(p.app().provisioning().retry_cuda_runtime(), (Json{{"ok", true}, {"started", true}}));
    p.rig->settle();

    const std::vector<Json> recs = records(*p.rig, before);
    EXPECT_EQ(outline(recs), c.outline);
    EXPECT_EQ(p.app().recognition().asr_device(), "cuda");  // a retry never moves recognition
    if (c.outline == "done") {
      EXPECT_EQ(recs.back(), (Json{{"state", "done"}, {"pct", 100}}));
    }
    if (c.outline == "checking downloading done+restart") {
      expect_steps(recs, 2);
      EXPECT_EQ(recs.back(), (Json{{"state", "done"}, {"pct", 100}, {"needs_restart", true}}));
      EXPECT_TRUE(cap->contains("runtime: повтор удался (3 файла) — GPU включится после перезапуска"));
    }
    if (!c.serve) {
      // The retry folds the failure and the fallback hint into one record carrying the manifest
      // error, whereas start-up sends an error record and then a separate fallback record with a
      // longer text.
      EXPECT_EQ(recs.back(), (Json{{"state", "error"}, {"pct", 0}, {"fallback", "cpu"}, {"error", kRuntimeError}}));
      EXPECT_TRUE(cap->contains(std::string("runtime: повтор не удался: ") + kRuntimeError));
    }
    // Free again once the worker ended.
    EXPECT_EQ(p.app().provisioning().retry_cuda_runtime()["started"], true);
    // Lets the second worker finish before the rig and the mirror it uses leave scope at the end
    // of the iteration.
    p.rig->settle();
  }
}

// ---------------------------------------------------------------------------------------
// The speech model before recognition loads

TEST_F(Provisioning, SpeechModelBeforeLoading) {
  // A row gives what lies on disk and what the mirror offers, then the path that recognition
  // should load from, the log line and the records.
  struct Case {
    const char* name;
    std::string backend;
    bool mirror = true;
    std::string placed = {};       // a file already in the models folder
    std::string served_name = {};  // the manifest's entry ("" : the manifest answers 404)
    std::string model_path = {};   // relative to the models folder; "" : left empty
    std::string line = {};         // the "model: ..." line
    std::string outline = {};
    bool recorded = false;         // the placed model's folder carries its completion record
  };
  // The backend decides both the folder name and the marker file: "large-v3-turbo" with model.bin,
  // "large-v3-turbo.ggml" with its ggml file, "parakeet-tdt-0.6b-v3.sherpa" with tokens.txt. An
  // empty model_path in a row means that the load goes by name.
  const std::vector<Case> cases = {
      {.name = "mirror switched off", .backend = "faster_whisper", .mirror = false, .outline = "done+ready"},
      {.name = "fresh download",
       .backend = "faster_whisper",
       .served_name = "large-v3-turbo",
       .model_path = "large-v3-turbo",
       .line = "model: модель из зеркала → ",
       .outline = "downloading done done+ready"},
      {.name = "already installed: no download record",
       .backend = "faster_whisper",
       .placed = "large-v3-turbo/model.bin",
       .model_path = "large-v3-turbo",
       .line = "model: модель из зеркала → ",
       .outline = "done+ready"},
      {.name = "already installed and recorded",
       .backend = "faster_whisper",
       .placed = "large-v3-turbo/model.bin",
       .model_path = "large-v3-turbo",
       .line = "model: модель из зеркала → ",
       .outline = "done+ready",
       .recorded = true},
      {.name = "whisper.cpp: its own name and marker",
       .backend = "whisper_cpp",
       .placed = "large-v3-turbo.ggml/ggml-large-v3-turbo.bin",
       .model_path = "large-v3-turbo.ggml",
       .line = "model: модель из зеркала → ",
       .outline = "done+ready"},
      {.name = "transducer: its own name and marker",
       .backend = "sherpa",
       .served_name = "parakeet-tdt-0.6b-v3.sherpa",
       .model_path = "parakeet-tdt-0.6b-v3.sherpa",
       .line = "model: модель из зеркала → ",
       .outline = "downloading done done+ready"},
      {.name = "mirror fails: load by name",
       .backend = "faster_whisper",
       .line = "model: зеркало недоступно (манифест модели недоступен или пуст) — откат на HuggingFace по имени "
               "large-v3-turbo",
       .outline = "done+ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    // Rows with a placed model serve nothing, so they also show that an installed model is used
    // although the manifest answers 404.
    if (!c.served_name.empty()) {
      const std::string marker = c.backend == "sherpa" ? "tokens.txt" : "model.bin";
      // 3 MiB of incompressible data gives the two or more progress records that expect_steps asks
      // for.
      const std::string zip = testsupport::make_zip({{marker, noise(3 << 20, 2)}, {"config.json", "{}"}});
      mirror.files["/pack.zip"] = zip;
      mirror.files["/models.json"] = Json{{c.served_name,
                                           {{"version", "7"},
                                            {"url", mirror.url("/pack.zip")},
                                            {"sha256", core::runtime_fetch::sha256_of_bytes(zip)},
                                            {"marker", marker}}}}
                                         .dump();
    }
    core::Config cfg = core::Config::defaults();
    // An empty URL is what switches the mirror off.
    cfg.asr.model_mirror_url = c.mirror ? mirror.url("/models.json") : "";
    ProvisionRig p(cfg);
    p.backend = c.backend;
    // Written before init_asr, which looks for the model in the rig's models folder.
    if (!c.placed.empty()) p.data.write(fs::path("models") / c.placed, "model");
    if (c.recorded)
      p.data.write(fs::path("models") / fs::path(c.placed).parent_path() / core::runtime_fetch::kCompletionRecord, "{}");
    // The dash cannot be mistaken for a real result: if load never runs it stays, whereas a load
    // by name records an empty path.
    std::string path_at_load = "-";
    // Captures the path at the moment of loading, which proves that provisioning set it beforehand
    // and not afterwards.
    p.load = [&] { path_at_load = p.rig->asr->model_path; };
    core::log::ScopedCapture cap("orvel");

    EXPECT_TRUE(p.app().recognition().init_asr());

    const std::string want = c.model_path.empty() ? "" : (p.data / "models" / c.model_path).string();
    EXPECT_EQ(path_at_load, want);
    const std::vector<Json> recs = records(*p.rig);
    EXPECT_EQ(outline(recs), c.outline);
    if (c.outline == "downloading done done+ready") {
      expect_steps(recs, 2, "модель распознавания");
      // The last record is the "done+ready" of recognition, so the model's own labelled "done" is
      // the one before it.
      EXPECT_EQ(recs[recs.size() - 2], (Json{{"state", "done"}, {"label", "модель распознавания"}, {"pct", 100}}));
    }
    // With the completion record in place even the manifest is not requested.
    if (c.recorded) {
      EXPECT_TRUE(mirror.targets().empty());
    }
    // A folder without its completion record (an earlier build's) is checked against the
    // manifest once; the model itself is never fetched again.
    if (!c.placed.empty()) {
      for (const std::string& t : mirror.targets()) EXPECT_EQ(t, "/models.json");
    }
    std::vector<std::string> model_lines;
    // rfind with position 0 tests for a prefix. The "model: модель уже" form is collected too,
    // although no row expects it, so that such a line breaks the count or the comparison below.
    for (const std::string& m : cap->messages())
      if (m.rfind("model: модель из", 0) == 0 || m.rfind("model: модель уже", 0) == 0 || m.rfind("model: зеркало", 0) == 0)
        model_lines.push_back(m);
    if (c.line.empty()) {
      EXPECT_TRUE(model_lines.empty());
    } else {
      ASSERT_EQ(model_lines.size(), 1u);
      // Compared as a prefix, because a successful line goes on with the path inside the temporary
      // folder.
      EXPECT_EQ(model_lines[0].rfind(c.line, 0), 0u) << model_lines[0];
    }
  }
}

TEST_F(Provisioning, CpuMoveForgetsTheGpuModelFolder) {
  // The GPU backend's model is in place, the GPU fails at load: the CPU backend's model is
  // provisioned from an empty path, and the mirror's failure names the CPU backend's model.
  Mirror mirror;
  core::Config cfg = core::Config::defaults();
  // The mirror holds no files, so this manifest address answers 404 and the CPU model cannot come
  // from there.
  cfg.asr.model_mirror_url = mirror.url("/models.json");
  ProvisionRig p(cfg);
  p.data.write("models/large-v3-turbo/model.bin", "model");
  std::vector<std::string> paths;
  // The first load throws the way a GPU failure would and the second returns normally, so paths
  // holds one entry for each attempt.
  p.load = [&] {
    paths.push_back(p.rig->asr->model_path);
    if (paths.size() == 1) throw core::ASRError("CUDA driver version is insufficient for CUDA runtime version");
  };
  core::log::ScopedCapture cap("orvel");

  EXPECT_TRUE(p.app().recognition().init_asr());

  // The empty second entry is the point of the test: a path left over from the first attempt would
  // make the CPU backend open the GPU backend's folder.
  EXPECT_EQ(paths, (std::vector<std::string>{(p.data / "models" / "large-v3-turbo").string(), ""}));
  EXPECT_EQ(p.app().recognition().asr_device(), "cpu");
  EXPECT_TRUE(cap->contains("model: зеркало недоступно (манифест модели недоступен или пуст) — откат на HuggingFace "
                            "по имени parakeet-tdt-0.6b-v3"));
  // The failed first attempt leaves no record of its own; the pages see one final "done+ready".
  EXPECT_EQ(outline(records(*p.rig)), "done+ready");
}

// ---------------------------------------------------------------------------------------
// The in-process language model's GGUF file

TEST_F(Provisioning, LanguageModelFile) {
  // The defaults describe a working "llama_cpp" setup with a mirror and a function to take the
  // file, and a row changes what it needs.
  struct Case {
    const char* name;
    std::string backend = "llama_cpp";
    std::string model_path = {};
    bool mirror = true;
    bool serve = true;
    bool seam = true;
    std::string line = {};  // "" : nothing logged, nothing asked
    std::string outline = {};
  };
  // The reason in brackets is the one part that differs between failures; the rest says that the
  // backend is unavailable and clean-up falls back to baseline.
  auto failure = [](const std::string& why) {
    return "llm_fetch: GGUF не догружен (" + why + ") — backend=llama_cpp недоступен, чистка → baseline";
  };
  // Without a function to take the path the file is still downloaded, but no "done" follows and
  // the line reports a failure. A missing manifest ends the step before the first progress record,
  // so its outline is empty.
  const std::vector<Case> cases = {
      {.name = "another backend", .backend = "ollama"},
      {.name = "names compared with their case", .backend = "LLAMA_CPP"},
      {.name = "the user's own file", .model_path = "/models/own.gguf"},
      {.name = "mirror switched off", .mirror = false},
      {.name = "downloaded and handed to the backend",
       .line = "llm_fetch: GGUF из зеркала (Крошка Q4) → ",
       .outline = "downloading done"},
      {.name = "downloaded, no backend to take it", .seam = false, .line = failure("нет пути"), .outline = "downloading"},
      {.name = "manifest 404", .serve = false, .line = failure("манифест LLM недоступен или пуст"), .outline = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mirror mirror;
    const std::string gguf = noise(3 << 20, 3);
    if (c.serve) {
      mirror.files["/llm/tiny.gguf"] = gguf;
      // The "default" key names the entry to fetch; its label is the one that appears in the log
      // line.
      mirror.files["/llm_models.json"] =
          Json{{"default", "tiny"},
               {"models",
                {{"tiny",
                  {{"label", "Крошка Q4"},
                   {"url", mirror.url("/llm/tiny.gguf")},
                   {"sha256", core::runtime_fetch::sha256_of_bytes(gguf)},
                   {"size", gguf.size()}}}}}}
              .dump();
    }
    core::Config cfg = core::Config::defaults();
    cfg.llm.backend = c.backend;
    cfg.llm.model_path = c.model_path;
    cfg.llm.llm_mirror_url = c.mirror ? mirror.url("/llm_models.json") : "";
    // Collects the paths handed over, so the test can tell one call from none or several.
    std::vector<std::string> given;
    std::function<bool(const std::string&)> seam;
    // Otherwise seam stays an empty function, the same as an application without an in-process
    // backend.
    if (c.seam) {
      seam = [&](const std::string& path) {
        given.push_back(path);
        return true;
      };
    }
    ProvisionRig p(cfg, seam);
    core::log::ScopedCapture cap("orvel");

    p.app().provisioning().ensure_llm_model();

    const std::vector<Json> recs = records(*p.rig);
    EXPECT_EQ(outline(recs), c.outline);
    std::vector<std::string> lines;
    for (const std::string& m : cap->messages())
      if (m.rfind("llm_fetch: GGUF", 0) == 0) lines.push_back(m);
    if (c.line.empty()) {
      // The streamed front() is evaluated just when the expectation fails, that is when there is a
      // message to show, so the empty list is not touched.
      EXPECT_TRUE(cap->messages().empty()) << cap->messages().front();
      EXPECT_TRUE(mirror.targets().empty());
      // The checks below expect exactly one log line, which these rows must not have.
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
    const std::string placed = (p.data / "models" / "llm" / "tiny.gguf").string();
    if (c.outline == "downloading done") {
      // One call with the final path under models/llm, so the backend receives the file once and
      // in its permanent place.
      EXPECT_EQ(given, (std::vector<std::string>{placed}));
      EXPECT_EQ(lines[0], "llm_fetch: GGUF из зеркала (Крошка Q4) → " + placed);
      expect_steps(recs, 2, "языковая модель");
      EXPECT_EQ(recs.back(), (Json{{"state", "done"}, {"label", "языковая модель"}, {"pct", 100}}));
    } else {
      // In the failing rows with a function present, it must not be called with a path to a file
      // that did not arrive.
      EXPECT_TRUE(given.empty());
    }
  }
}

// A fresh install without a model: one line names the cause and the settings to change, and
// only where the engine knows the cause (no mirror and no model on disk, or a mirror whose
// host name does not resolve).
TEST(MissingModelLine, CauseAndSettingWhereTheEngineKnowsThem) {
  // The temporary folder plays two parts: it holds a real model file and, by its own path, serves
  // as the model folder of another row.
  core::TempDir tmp;
  const fs::path file = tmp.write("ggml-small.bin", "x");
  const fs::path local = tmp.path() / "config.local.toml";
  // The shared end of both messages. It contains the path of the local settings file, so it has to
  // be built at run time.
  const std::string advice = "Скачайте GGML-модель Whisper (файл ggml-*.bin) и укажите путь к файлу или к его папке "
                             "в [asr] model файла " + local.string();
  // failed says that the mirror was tried without success, resolves is the answer the host lookup
  // will give, and asked is the host expected to be looked up, empty when there should be no
  // lookup.
  struct Case {
    const char* name;
    std::string backend, model, mirror;
    bool failed, resolves;
    std::string line;
    std::string asked;
  } cases[] = {
      {"no mirror, a model name", "whisper_cpp", "large-v3-turbo", "", false, true,
       "model: модели распознавания нет — зеркало моделей не задано ([asr] model_mirror_url), а [asr] model = "
       "'large-v3-turbo' не файл и не папка. " + advice, ""},
      {"no mirror, a model file", "whisper_cpp", file.string(), "", false, true, "", ""},
      {"no mirror, a model folder", "whisper_cpp", tmp.path().string(), "", false, true, "", ""},
      {"mirror host does not resolve", "whisper_cpp", "large-v3-turbo", "https://mirror.example:8443/models.json", true, false,
       "model: модели распознавания нет — имя хоста зеркала моделей 'mirror.example' не находится ([asr] "
       "model_mirror_url = 'https://mirror.example:8443/models.json'). " + advice, "mirror.example"},
      {"mirror host resolves: cause unknown", "whisper_cpp", "large-v3-turbo", "https://quillory.app/models.json", true, true, "",
       "quillory.app"},
      {"mirror gave the model", "whisper_cpp", "large-v3-turbo", "https://quillory.app/models.json", false, false, "", ""},
      {"a model file beside a dead mirror", "whisper_cpp", file.string(), "https://mirror.example/models.json", true, false, "", ""},
      {"a backend that loads by name", "faster_whisper", "large-v3-turbo", "https://mirror.example/models.json", true,
       false, "", ""},
      {"a backend that loads by name, no mirror", "faster_whisper", "large-v3-turbo", "", false, true, "", ""},
  };
  for (const auto& c : cases) {
    core::AsrCfg asr;
    asr.model = c.model;
    asr.model_mirror_url = c.mirror;
    // Fresh for each row and filled by the callback alone, so an empty value afterwards means that
    // no lookup took place.
    std::string asked;
    // The callback stands in for the real name lookup, which keeps the test off the network and
    // lets a row choose the answer.
    const std::string line = orvel::missing_model_line(asr, c.backend, local, c.failed, [&](const std::string& host) {
      asked = host;
      return c.resolves;
    });
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
