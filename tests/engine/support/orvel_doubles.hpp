// orvel_doubles.hpp: test doubles for every component the application object drives (each
// derives from the core class it stands in for and speaks its records), a journal that
// records cues, pill calls and state changes in order, a keyboard-hook thread that runs key
// handlers one after another, and gates that hold a worker at a chosen step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.hpp"
#include "core/foundation/config.hpp"
#include "main/orvel.hpp"
#include "main/threads.hpp"

namespace testsupport {

// The doubles stand in for the application's own seams and records.
using namespace orvel;

/// Ordered, thread-safe record of what the doubles saw ("cue:done", "pill:error:…", "state:done").
class Journal {
 public:
  void add(std::string event);
  std::vector<std::string> events() const;
  /// Events that start with `prefix`, in order.
  std::vector<std::string> with_prefix(const std::string& prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

/// Holds a thread at a point until the test opens it; tells the test when it got there.
class Gate {
 public:
  void arm();
  /// Called by the double: signals arrival and waits while armed.
  void pass();
  /// Waits until a thread has arrived at the armed gate.
  void wait_arrival();
  void open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool arrived_ = false;
};

/// A thread standing in for the keyboard hook: runs posted handlers in order.
class HookThread {
 public:
  HookThread();
  ~HookThread();
  /// Runs `fn` on the hook thread and waits for it to return.
  void run(const std::function<void()>& fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

class FakeRecorder : public core::Recorder {
 public:
  explicit FakeRecorder(Journal& j) : journal_(j) {}
  void warm() noexcept override { ++warms; }
  void start() override;
  std::optional<core::Audio> stop() override;
  void cancel() override;
  std::optional<std::string> lost_microphone() const override;
  core::DeviceValue device() const override;
  void set_device(core::DeviceValue device) override;

  mutable std::mutex mu;
  std::optional<std::string> fail_start;  // RecorderError text
  std::optional<std::string> lost;        // the microphone went away before the stop
  std::optional<core::Audio> audio = core::Audio(16000, 0.1f);
  std::string chosen_device;  // as configuration text ("" = the system default)
  int starts = 0, stops = 0, cancels = 0;
  std::atomic<int> warms{0};
  Gate stop_gate;

 private:
  Journal& journal_;
};

class FakeAsr : public core::ASR {
 public:
  // A host with no library list: the base resolves its backend without a stand-in line.
  FakeAsr() : core::ASR(core::AsrCfg{}, core::make_default_backend, core::AsrHost{}) {}
  core::TranscribeResult transcribe(core::AudioView audio, std::optional<std::string> initial_prompt) override;

  std::mutex mu;
  std::deque<core::TranscribeResult> results;  // popped per call; empty: `text`
  std::string text = "привет мир";
  double latency_ms = 12.0;
  std::optional<std::string> fail;        // ASRError text
  std::vector<std::optional<std::string>> prompts;
  std::vector<std::size_t> sample_counts;
  std::vector<core::Audio> heard;  // the audio of each call
  Gate gate;
};

class FakeInserter : public core::Inserter {
 public:
  explicit FakeInserter(Journal& j) : core::Inserter(core::InsertCfg{}, platform::Services{}), journal_(j) {}
  core::TargetWindow capture_target() override;
  std::string capture_selection() override;
  core::InsertResult insert(std::string_view text, const std::optional<core::TargetWindow>& target,
                            core::AfterInsert after) override;

  struct Insertion {
    std::string text;
    std::optional<std::string> target_title;
    bool send_enter;
  };
  std::mutex mu;
  core::TargetWindow target{42, "Отчёт — Word", 7};
  std::string selection;
  std::optional<std::string> fail_reason;  // insert answers ok false with this reason
  std::vector<Insertion> insertions;
  Gate insert_gate;
  int clipboard_users = 0, clipboard_overlaps = 0;

 private:
  void enter_clipboard();
  void leave_clipboard();
  Journal& journal_;
};

class FakeFeedback : public core::Cues {
 public:
  explicit FakeFeedback(Journal& j) : core::Cues(false), journal_(j) {}
  void start() override { journal_.add("cue:start"); }
  void stop() override { journal_.add("cue:stop"); }
  void done() override { journal_.add("cue:done"); }
  void error() override { journal_.add("cue:error"); }

 private:
  Journal& journal_;
};

/// Records the overlay operations; `on_state` goes in as "state:<new>".
class FakeOverlay : public core::StatusOverlay {
 public:
  explicit FakeOverlay(Journal& j) : journal_(j) {}
  void on_state(core::State, core::State n, const core::JobPtr&) override;
  void recording() override { journal_.add("pill:recording"); }
  void command_recording() override { journal_.add("pill:command_recording"); }
  void command_backend(bool is_cloud) override { journal_.add(is_cloud ? "pill:cmdCloud" : "pill:cmdLocal"); }
  void processing() override { journal_.add("pill:processing"); }
  void done() override { journal_.add("pill:done"); }
  void error(const std::string& reason) override { journal_.add("pill:error:" + reason); }
  void hide() override { journal_.add("pill:hide"); }

 private:
  Journal& journal_;
};

/// Keeps entries as the history store writes them (one JSON object per line), in memory.
class MemoryHistory : public core::History {
 public:
  MemoryHistory();
  void append(core::HistoryEntry& entry) override;
  std::optional<Json> get(std::string_view entry_id) const override;
  bool update(std::string_view entry_id, const Json& fields) override;
  std::optional<std::string> last_text() const override;
  std::optional<std::string> last_raw() const override;
  const std::filesystem::path& path() const override { return path_; }
  std::vector<Json> all_entries() const override { return lines(); }
  std::vector<Json> tail(long long n = 10) const override;
  void with_tally(const std::function<void(const core::stats::Tally&)>& use) const override;

  std::vector<Json> lines() const;
  /// Blocks until `n` entries exist (the worker appends before its final state change).
  void wait_count(std::size_t n);

  static Json to_json(const core::HistoryEntry& e);

 protected:
  std::filesystem::path path_ = "memory";

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
};

class FakeCleanup : public core::Cleanup {
 public:
  FakeCleanup() : core::Cleanup(nullptr) {}
  bool is_active(std::optional<core::CleanupMode> = std::nullopt) const override { return llm; }
  core::CleanupResult process(std::string_view raw, std::optional<core::CleanupMode> = std::nullopt) override;

  std::mutex mu;
  bool llm = false;
  std::function<core::CleanupResult(const std::string&)> answer;  // empty: the current mode's plain result
  std::vector<std::string> calls;
  Gate gate;
};

class FakeSnippets : public core::Snippets {
 public:
  std::optional<std::string> match(std::string_view spoken, int fuzzy_threshold) const override;
  std::map<std::string, std::string> table;
};

class FakeGlossary : public core::Glossary {
 public:
  std::string asr_hint(std::size_t) const override;
  std::vector<core::GlossaryCandidate> capture(std::string_view before, std::string_view after) override;
  std::string hint;
  bool throw_hint = false;
  bool throw_capture = false;
  std::vector<std::pair<std::string, std::string>> captured;
};

class FakeCommands : public core::CommandEngine {
 public:
  FakeCommands() : core::CommandEngine(nullptr, nullptr) {}
  bool is_active() const override { return active; }
  core::CommandResult run(std::optional<std::string_view> instruction, std::string_view selection,
                          const core::OnBackend& on_backend) override;

  bool active = true;
  // The backends tried in order: (name, is_cloud, answer or none for a failure).
  std::vector<std::tuple<std::string, bool, std::optional<std::string>>> backends = {
      {"neuraldeep", true, "ответ облака"}};
  std::vector<std::pair<std::string, std::string>> calls;
  Gate gate;
};

class FakeTransforms : public core::Transforms {
 public:
  FakeTransforms() : core::Transforms("", true) {}
  std::optional<core::Transform> get(const std::string& tid) override;
  std::vector<std::pair<std::string, std::string>> hotkey_bindings() override;
  std::vector<core::Transform> presets = {{"fix", "Исправить", "Исправь ошибки", "ctrl+alt+f", true}};
};

class FakeTransformEngine : public core::TransformEngine {
 public:
  FakeTransformEngine() : core::TransformEngine(nullptr) {}
  bool is_active() override { return active; }
  core::TransformResult run(const std::string& prompt, const std::string& text, core::TransformOnBackend on_backend) override;
  bool active = true;
  std::optional<std::string> answer = "исправленный текст";
  bool cloud = false;
};

class FakeAudioStore : public AudioStore {
 public:
  std::optional<std::string> save_wav(const std::filesystem::path& audio_dir, const std::string& entry_id,
                                      const core::Audio& audio, int samplerate) override;
  std::optional<std::pair<core::Audio, int>> load_wav(const std::filesystem::path& audio_dir,
                                                      const std::string& entry_id) override;
  std::mutex mu;
  std::map<std::string, std::pair<core::Audio, int>> files;
};

class FakeBridge : public PageBridgePort {
 public:
  void set_last_transform(const std::string& name, const std::string& before, const std::string& after) override;
  void broadcast(const Json& message) override;
  Json contrib_pairs() override { return pairs; }
  std::vector<Json> messages() const;
  std::vector<Json> transforms() const;
  /// Blocks until `n` messages were broadcast.
  void wait_count(std::size_t n);
  Json pairs = Json::array();  // what contrib_pairs gives (set before the application runs)

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  std::vector<Json> transforms_;
};

class FakeMicMonitor : public core::MicMonitor {
 public:
  explicit FakeMicMonitor(Journal& j) : core::MicMonitor(nullptr), journal_(j) {}
  bool start(std::optional<core::DeviceValue> device) override;
  void stop() override;
  bool is_active() const override;
  core::DeviceValue device() const override;
  void set_device(core::DeviceValue device) override;

  mutable std::mutex mu;
  bool opens = true;  // what a start answers
  bool active = false;
  std::optional<std::string> chosen_device;  // none: the system default
  std::vector<std::optional<std::string>> starts;  // the device each start was given (as text)
  int stops = 0;

 private:
  Journal& journal_;
};

class FakeHotkeys : public core::Hotkeys {
 public:
  FakeHotkeys() : core::Hotkeys(core::HotkeysSetup{.services = platform::Services{}}) {}
  void start() override { started = true; }
  void stop() override { stopped = true; }
  void toggle_caps_passthrough() override { ++toggles; }
  bool running() const override { return started && !stopped; }
  std::atomic<int> toggles{0};
  bool started = false, stopped = false;
};

/// Timers that fire only when the test says so.
class ManualTimers : public TimerFactory {
 public:
  std::shared_ptr<Timer> start(double delay_s, const std::string& name, std::function<void()> body) override;
  /// Fires every pending, not cancelled timer on the calling thread; returns how many fired.
  int fire_all();
  std::size_t pending() const;
  double last_delay_s = 0.0;
  std::string last_name;

 private:
  struct Pending : Timer {
    void cancel() override { cancelled = true; }
    std::atomic<bool> cancelled{false};
    std::function<void()> body;
  };
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

/// Records the names of spawned tasks before running them on real threads.
class NamedRunner : public ThreadRunner {
 public:
  void spawn(const std::string& name, std::function<void()> body) override;
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

/// One application object over doubles, with a hook thread and a manual clock.
struct Rig {
  explicit Rig(core::Config cfg = core::Config::defaults(), std::function<void(Rig&)> tweak = nullptr);
  ~Rig();

  /// Key events at monotonic time `t` (seconds), run on the hook thread.
  void down(double t);
  void up(double t);
  void esc();
  /// Waits until every worker started so far has finished.
  void settle();
  /// Events of the journal (cues, pills, states).
  std::vector<std::string> events() const { return journal.events(); }

  Journal journal;
  core::Config cfg;
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>(journal);
  std::shared_ptr<FakeAsr> asr = std::make_shared<FakeAsr>();
  std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>(journal);
  std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>(journal);
  std::shared_ptr<MemoryHistory> history = std::make_shared<MemoryHistory>();
  std::shared_ptr<core::History> history_override;  // set by a tweak: used instead of `history`
  std::shared_ptr<FakeGlossary> glossary = std::make_shared<FakeGlossary>();
  std::shared_ptr<FakeCleanup> cleanup = std::make_shared<FakeCleanup>();
  std::shared_ptr<FakeSnippets> snippets = std::make_shared<FakeSnippets>();
  std::shared_ptr<FakeTransforms> transforms = std::make_shared<FakeTransforms>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  std::shared_ptr<FakeTransformEngine> transform_engine = std::make_shared<FakeTransformEngine>();
  std::shared_ptr<FakeOverlay> overlay = std::make_shared<FakeOverlay>(journal);
  std::shared_ptr<FakeAudioStore> audio_store = std::make_shared<FakeAudioStore>();
  std::shared_ptr<FakeBridge> bridge = std::make_shared<FakeBridge>();
  std::shared_ptr<FakeMicMonitor> mic_monitor;  // set by a tweak: the level monitor
  std::function<void(Components&)> extend;      // set by a tweak: last changes to the parts
  std::shared_ptr<NamedRunner> tasks = std::make_shared<NamedRunner>();
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>();
  FakeHotkeys* hotkeys = nullptr;
  HotkeyCallbacks callbacks;
  std::string modifier_given;
  std::function<void()> load_asr;
  std::function<std::string()> asr_backend;                // optional
  std::function<std::string(bool)> resolve_asr_backend;   // optional
  /// The application's data folder (set by a tweak for tests that write into it).
  std::filesystem::path data_dir = "/tmp/quillory-test-data";
  HookThread hook;
  std::unique_ptr<Orvel> app;
};

}  // namespace testsupport
