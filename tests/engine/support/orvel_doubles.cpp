#include "support/orvel_doubles.hpp"

#include <algorithm>

#include "core/history/stats.hpp"
#include "core/history/tally.hpp"

namespace testsupport {

void Journal::add(std::string event) {
  std::lock_guard g(mu_);
  events_.push_back(std::move(event));
}

std::vector<std::string> Journal::events() const {
  std::lock_guard g(mu_);
  return events_;
}

// rfind with position 0 tests only the start of the event, so "rec:" finds "rec:start" but not an
// event with "rec:" further in. Matches keep their order, and an empty prefix returns every event.
std::vector<std::string> Journal::with_prefix(const std::string& prefix) const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

void Journal::clear() {
  std::lock_guard g(mu_);
  events_.clear();
}

// Forgets an earlier arrival as well; otherwise wait_arrival() would return at once on the
// strength of the previous round. Arm the gate before starting the work it should hold.
void Gate::arm() {
  std::lock_guard g(mu_);
  armed_ = true;
  arrived_ = false;
}

// An unarmed gate lets the caller through and notes no arrival. An armed one reports the arrival
// and then blocks until open().
void Gate::pass() {
  std::unique_lock lk(mu_);
  if (!armed_) return;
  arrived_ = true;
  // Both kinds of waiter share one condition variable, so notify_all is needed: notify_one could
  // wake only another thread held in pass().
  cv_.notify_all();
  cv_.wait(lk, [this] { return !armed_; });
}

// Has no time limit: it returns only after a thread has reached the armed gate. The arrival stays
// noted after open(), until the next arm().
void Gate::wait_arrival() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return arrived_; });
}

// Disarming is what releases the held threads, and later callers pass freely until the gate is
// armed again.
void Gate::open() {
  std::lock_guard g(mu_);
  armed_ = false;
  cv_.notify_all();
}

// Runs queued functions one at a time on a single named thread, in the order they were queued, as
// a keyboard hook would deliver its events.
HookThread::HookThread()
    : thread_([this] {
        core::set_thread_name("test-hook");
        for (;;) {
          std::function<void()> fn;
          {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            // Reached with an empty queue only when stopping, so work queued before the stop is
            // still run.
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
          }
          // Called with the queue unlocked, so other threads can queue work meanwhile. An
          // exception leaving `fn` would end the program, as it would escape the thread's
          // function.
          fn();
        }
      }) {}

HookThread::~HookThread() {
  {
    // The flag changes under the mutex so that the worker cannot miss it between testing its
    // condition and going to sleep.
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

// Queues the function and blocks until it has finished. Calling this from the hook thread itself
// would deadlock, since that thread would wait for work only it can run.
void HookThread::run(const std::function<void()>& fn) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard g(mu_);
    // Capturing locals by reference is sound because run() does not return before the worker has
    // set `done`.
    queue_.emplace_back([&] {
      fn();
      // Held through the notification: if it were released earlier, run() could see `done`, return
      // and destroy `done_cv` while the worker was still about to notify it.
      std::lock_guard d(done_mu);
      done = true;
      done_cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock lk(done_mu);
  done_cv.wait(lk, [&] { return done; });
}

// ---- recorder ----
void FakeRecorder::start() {
  std::lock_guard g(mu);
  // Failed attempts count too, but the throw below comes before the journal entry, so "rec:start"
  // marks successful starts only.
  ++starts;
  if (fail_start) throw core::RecorderError(*fail_start);
  journal_.add("rec:start");
}

std::optional<core::Audio> FakeRecorder::stop() {
  // Passed before `mu` is taken, so a test can hold a stop halfway and still call the other
  // methods.
  stop_gate.pass();
  std::lock_guard g(mu);
  ++stops;
  journal_.add("rec:stop");
  // Returns a copy, so later stops give the same audio until the test changes it.
  return audio;
}

std::optional<std::string> FakeRecorder::lost_microphone() const {
  std::lock_guard g(mu);
  return lost;
}

void FakeRecorder::cancel() {
  std::lock_guard g(mu);
  ++cancels;
  journal_.add("rec:cancel");
}

void FakeRecorder::set_device(core::DeviceValue d) {
  std::lock_guard g(mu);
  // Kept as text so that tests can compare it simply; device() turns empty text back into a
  // default DeviceValue.
  chosen_device = core::device_text(d);
}

core::DeviceValue FakeRecorder::device() const {
  std::lock_guard g(mu);
  return chosen_device.empty() ? core::DeviceValue{} : core::DeviceValue(chosen_device);
}

// ---- recogniser ----
core::TranscribeResult FakeAsr::transcribe(core::AudioView audio, std::optional<std::string> initial_prompt) {
  // Waits outside the lock, so the fields stay accessible while a transcription is held.
  gate.pass();
  std::lock_guard g(mu);
  // The inputs are recorded before the failure check, so calls that throw are visible as well.
  prompts.push_back(initial_prompt);
  sample_counts.push_back(audio.size());
  heard.push_back(std::vector<float>(audio.begin(), audio.end()));
  if (fail) throw core::ASRError(*fail);
  // Scripted results are used up first, in order; after that each call answers with the fixed
  // `text`. A failing call does not consume one.
  if (!results.empty()) {
    core::TranscribeResult r = results.front();
    results.pop_front();
    return r;
  }
  core::TranscribeResult r;
  r.text = text;
  r.latency_ms = latency_ms;
  return r;
}

// ---- inserter ----
core::TargetWindow FakeInserter::capture_target() {
  std::lock_guard g(mu);
  return target;
}

// Counts the operations inside the clipboard section. Going from one user to two adds an overlap,
// so a test can check that the application never lets two operations use the clipboard at once.
void FakeInserter::enter_clipboard() {
  std::lock_guard g(mu);
  if (++clipboard_users > 1) ++clipboard_overlaps;
}

void FakeInserter::leave_clipboard() {
  std::lock_guard g(mu);
  --clipboard_users;
}

// Enters and leaves the same clipboard section as insert(), so a capture during a held insertion
// is counted as an overlap.
std::string FakeInserter::capture_selection() {
  enter_clipboard();
  std::string s;
  {
    std::lock_guard g(mu);
    s = selection;
  }
  leave_clipboard();
  return s;
}

core::InsertResult FakeInserter::insert(std::string_view text, const std::optional<core::TargetWindow>& tgt,
                                       core::AfterInsert after) {
  const bool send_enter = after == core::AfterInsert::PressEnter;
  enter_clipboard();
  // The gate stands inside the clipboard section, so an insertion held here still counts as using
  // the clipboard.
  insert_gate.pass();
  core::InsertResult r;
  {
    std::lock_guard g(mu);
    // Recorded whether or not the insertion then fails; a missing target is kept as no title,
    // unlike an empty one.
    insertions.push_back({std::string(text), tgt ? std::optional<std::string>(tgt->title) : std::nullopt, send_enter});
    r.window_title = tgt ? tgt->title : std::string();
    if (fail_reason) {
      r.ok = false;
      r.reason = *fail_reason;
    } else {
      r.ok = true;
      r.latency_ms = 3.0;
    }
  }
  // Written after `mu` is released and before the clipboard is left.
  journal_.add(r.ok ? "insert:ok" : "insert:failed");
  leave_clipboard();
  return r;
}

// ---- overlay ----
void FakeOverlay::on_state(core::State, core::State n, const core::JobPtr&) {
  // Only the new state is journalled; the old state and the job are ignored.
  journal_.add("state:" + std::string(core::to_string(n)));
}

// ---- history ----
// The base store is given a file that is never written: every operation of the
// application is served from memory.
MemoryHistory::MemoryHistory() : core::History(std::filesystem::temp_directory_path() / "quillory-memory-history.jsonl") {}

// Gives the entry the JSON form that the readers below work on. Missing cleaned text becomes null,
// and an empty time gets a fixed one, so results don't depend on the clock.
Json MemoryHistory::to_json(const core::HistoryEntry& e) {
  Json j;
  j["raw_text"] = e.raw_text;
  j["cleaned_text"] = e.cleaned_text ? Json(*e.cleaned_text) : Json(nullptr);
  j["mode"] = e.mode;
  j["target_window_title"] = e.target_window_title;
  j["status"] = e.status;
  j["latency_ms"] = Json{{"asr", e.latency_ms.asr}, {"clean", e.latency_ms.clean}, {"insert", e.latency_ms.insert},
                         {"total", e.latency_ms.total}};
  j["speech_ms"] = e.speech_ms;
  j["ts"] = e.ts.empty() ? std::string("2026-12-21T10:00:00+00:00") : e.ts;
  j["id"] = e.id;
  j["audio_file"] = e.audio_file;
  return j;
}

void MemoryHistory::append(core::HistoryEntry& entry) {
  std::lock_guard g(mu_);
  lines_.push_back(to_json(entry));
  // Wakes wait_count(), which waits for entries written by background tasks.
  cv_.notify_all();
}

std::optional<Json> MemoryHistory::get(std::string_view entry_id) const {
  std::lock_guard g(mu_);
  for (const auto& l : lines_)
    if (l["id"] == entry_id) return l;
  return std::nullopt;
}

// Overwrites or adds only the given keys in the first entry with this id and leaves its other keys
// alone. An unknown id changes nothing and returns false.
bool MemoryHistory::update(std::string_view entry_id, const Json& fields) {
  std::lock_guard g(mu_);
  for (auto& l : lines_) {
    if (l["id"] != entry_id) continue;
    for (auto it = fields.begin(); it != fields.end(); ++it) l[it.key()] = it.value();
    return true;
  }
  return false;
}

// Searches from the newest entry back, taking the cleaned text, or the raw text when the cleaned
// one is null or empty. An entry whose chosen text is only blanks is skipped whole: cleaned " "
// with raw "a" moves on to the older entry.
std::optional<std::string> MemoryHistory::last_text() const {
  std::lock_guard g(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    const Json& c = (*it)["cleaned_text"];
    std::string t = c.is_string() && !c.get<std::string>().empty() ? c.get<std::string>()
                                                                   : (*it)["raw_text"].get<std::string>();
    if (t.find_first_not_of(" \t\n") != std::string::npos) return t;
  }
  return std::nullopt;
}

// Looks at raw text alone, with the same search order and the same skipping of blank entries.
std::optional<std::string> MemoryHistory::last_raw() const {
  std::lock_guard g(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    std::string t = (*it)["raw_text"].get<std::string>();
    if (t.find_first_not_of(" \t\n") != std::string::npos) return t;
  }
  return std::nullopt;
}

std::vector<Json> MemoryHistory::lines() const {
  std::lock_guard g(mu_);
  return lines_;
}

std::vector<Json> MemoryHistory::tail(long long n) const {
  std::vector<Json> all = lines();
  // As a Python slice all[-n:]; n <= 0 counts from the start.
  const std::size_t size = all.size();
  // With five entries, n = 2 skips 3 and keeps the last two, n = 9 skips none, n = 0 skips none,
  // and n = -2 skips the first two. Both branches keep the skip within the size, so the erase
  // stays in range.
  const std::size_t skip = n > 0 ? (static_cast<std::size_t>(n) < size ? size - static_cast<std::size_t>(n) : 0)
                                 : std::min(size, static_cast<std::size_t>(-n));
  all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
  return all;
}

void MemoryHistory::with_tally(const std::function<void(const core::stats::Tally&)>& use) const {
  core::stats::Tally tally;
  // lines() returns a copy, so `use` runs without the history locked and may call back into it.
  // The tally is rebuilt on each call and so reflects earlier updates.
  for (const Json& e : lines()) tally.add(core::stats::facts_of(e));
  use(tally);
}

// Blocks without a time limit until at least n entries exist, so n has to be a count the test will
// reach.
void MemoryHistory::wait_count(std::size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return lines_.size() >= n; });
}

// ---- cleanup ----
core::CleanupResult FakeCleanup::process(std::string_view raw_text, std::optional<core::CleanupMode>) {
  gate.pass();
  const std::string raw(raw_text);
  std::lock_guard g(mu);
  calls.push_back(raw);
  // A scripted answer replaces the whole default result. It runs with `mu` held, after the call
  // has been recorded.
  if (answer) return answer(raw);
  core::CleanupResult r;
  // The default cleanup adds a full stop, "раз два" becoming "раз два.", so tests can tell cleaned
  // text from raw.
  r.text = raw + ".";
  r.raw = raw;
  r.cleaned = raw + ".";
  r.mode = mode();
  r.reason = std::string(core::to_string(mode()));
  r.latency_ms = 1.0;
  return r;
}

std::optional<std::string> FakeSnippets::match(std::string_view spoken, int) const {
  // Matches the whole phrase exactly; the number passed by the caller plays no part.
  auto it = table.find(std::string(spoken));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::string FakeGlossary::asr_hint(std::size_t) const {
  if (throw_hint) throw std::runtime_error("glossary broken");
  return hint;
}

std::vector<core::GlossaryCandidate> FakeGlossary::capture(std::string_view before, std::string_view after) {
  // Throws before recording, so a failed capture leaves no trace in `captured`.
  if (throw_capture) throw std::runtime_error("capture broken");
  captured.emplace_back(before, after);
  return {core::GlossaryCandidate{std::string(before), std::string(after)}};
}

// Tries the scripted backends in order, announcing each one before its answer, and stops at the
// first that has an answer.
core::CommandResult FakeCommands::run(std::optional<std::string_view> instruction, std::string_view selection,
                                      const core::OnBackend& on_backend) {
  calls.emplace_back(std::string(instruction.value_or("")), std::string(selection));
  core::CommandResult r;
  bool had_cloud = false;
  for (const auto& [name, cloud, answer] : backends) {
    had_cloud = had_cloud || cloud;
    if (on_backend) on_backend(name, cloud);
    // Comes after the announcement, so a test can hold the command while the application already
    // knows which backend is working.
    gate.pass();
    r.latency_ms = 50.0;
    if (answer) {
      r.ok = true;
      r.text = *answer;
      r.backend = name;
      r.used_cloud = cloud;
      // True only when a local backend answers after a cloud one was tried: cloud without an
      // answer, then local with one, gives true; a local backend first in the list gives false.
      r.fell_back = !cloud && had_cloud;
      return r;
    }
  }
  // Tells an empty list from a list in which no backend answered.
  r.reason = backends.empty() ? "no_backends" : "error";
  return r;
}

std::optional<core::Transform> FakeTransforms::get(const std::string& tid) {
  for (const auto& p : presets)
    if (p.id == tid) return p;
  return std::nullopt;
}

// Presets without a hotkey are left out, so each returned pair has a combination to bind.
std::vector<std::pair<std::string, std::string>> FakeTransforms::hotkey_bindings() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : presets)
    if (!p.hotkey.empty()) out.emplace_back(p.id, p.hotkey);
  return out;
}

core::TransformResult FakeTransformEngine::run(const std::string&, const std::string& text,
                                               core::TransformOnBackend on_backend) {
  core::TransformResult r;
  r.before = text;
  // The backend is announced even when no answer is set, so a failing run also shows which one was
  // tried.
  if (on_backend) on_backend(cloud ? "neuraldeep" : "ollama", cloud);
  if (answer) {
    r.ok = true;
    r.after = *answer;
    r.backend = cloud ? "neuraldeep" : "ollama";
    r.used_cloud = cloud;
    r.latency_ms = 20.0;
  } else {
    r.reason = "error";
  }
  return r;
}

std::optional<std::string> FakeAudioStore::save_wav(const std::filesystem::path&, const std::string& entry_id,
                                                    const core::Audio& audio, int samplerate) {
  std::lock_guard g(mu);
  // Files are keyed by entry id, and a second save under the same id replaces the first. The
  // folder is ignored and nothing reaches the disk; load_wav() needs the id, not the returned name
  // with ".wav".
  files[entry_id] = {audio, samplerate};
  return entry_id + ".wav";
}

std::optional<std::pair<core::Audio, int>> FakeAudioStore::load_wav(const std::filesystem::path&, const std::string& entry_id) {
  std::lock_guard g(mu);
  auto it = files.find(entry_id);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

void FakeBridge::set_last_transform(const std::string& name, const std::string& before, const std::string& after) {
  std::lock_guard g(mu_);
  // Keeps every transform, not just the last one, and does not wake wait_count(), which counts
  // broadcast messages only.
  transforms_.push_back(Json{{"name", name}, {"before", before}, {"after", after}});
}

void FakeBridge::broadcast(const Json& message) {
  std::lock_guard g(mu_);
  messages_.push_back(message);
  cv_.notify_all();
}

std::vector<Json> FakeBridge::messages() const {
  std::lock_guard g(mu_);
  return messages_;
}

std::vector<Json> FakeBridge::transforms() const {
  std::lock_guard g(mu_);
  return transforms_;
}

void FakeBridge::wait_count(std::size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return messages_.size() >= n; });
}

// Records the timer without starting any clock. The caller's handle and the pending list share one
// object, so a cancellation made through the handle is seen by fire_all().
std::shared_ptr<Timer> ManualTimers::start(double delay_s, const std::string& name, std::function<void()> body) {
  auto p = std::make_shared<Pending>();
  p->body = std::move(body);
  std::lock_guard g(mu_);
  last_delay_s = delay_s;
  last_name = name;
  pending_.push_back(p);
  return p;
}

int ManualTimers::fire_all() {
  std::vector<std::shared_ptr<Pending>> due;
  {
    std::lock_guard g(mu_);
    // Takes the whole list and releases the lock before running anything. A body may therefore
    // start a new timer, which waits for the next fire_all().
    due.swap(pending_);
  }
  int fired = 0;
  for (auto& p : due) {
    // Checked just before each body, so a timer can still be cancelled by one that fired earlier
    // in the same round. Cancelled timers don't count in the result.
    if (p->cancelled) continue;
    p->body();
    ++fired;
  }
  return fired;
}

// Cancelled timers stay in the list until the next fire_all(), so they are filtered out here.
std::size_t ManualTimers::pending() const {
  std::lock_guard g(mu_);
  return static_cast<std::size_t>(
      std::count_if(pending_.begin(), pending_.end(), [](const auto& p) { return !p->cancelled; }));
}

void NamedRunner::spawn(const std::string& name, std::function<void()> body) {
  {
    // The name is stored before the task starts, so a running task is already listed; the lock is
    // dropped before the base class gets control.
    std::lock_guard g(mu_);
    names_.push_back(name);
  }
  ThreadRunner::spawn(name, std::move(body));
}

std::vector<std::string> NamedRunner::names() const {
  std::lock_guard g(mu_);
  return names_;
}

// ---- level monitor ----
bool FakeMicMonitor::start(std::optional<core::DeviceValue> dv) {
  std::lock_guard g(mu);
  const std::optional<std::string> d = dv ? std::optional<std::string>(core::device_text(*dv)) : std::nullopt;
  starts.push_back(d);
  // No value keeps the current choice, empty text resets it to none, and any other text replaces
  // it.
  if (d) chosen_device = d->empty() ? std::nullopt : d;
  // A monitor scripted not to open is still counted and journalled, but stays inactive and returns
  // false.
  active = opens;
  journal_.add("mic:start");
  return opens;
}

void FakeMicMonitor::stop() {
  std::lock_guard g(mu);
  ++stops;
  active = false;
  journal_.add("mic:stop");
}

bool FakeMicMonitor::is_active() const {
  std::lock_guard g(mu);
  return active;
}

core::DeviceValue FakeMicMonitor::device() const {
  std::lock_guard g(mu);
  return chosen_device ? core::DeviceValue(*chosen_device) : core::DeviceValue{};
}

void FakeMicMonitor::set_device(core::DeviceValue dv) {
  std::lock_guard g(mu);
  const std::string d = core::device_text(dv);
  chosen_device = d.empty() ? std::nullopt : std::optional<std::string>(d);
}

// ---- rig ----
Rig::Rig(core::Config c, std::function<void(Rig&)> tweak) : cfg(std::move(c)) {
  // The maker's server stays out of reach (model mirrors, the update check): a test that
  // wants one of them names its own.
  const core::Config defaults = core::Config::defaults();
  // Compares with the default, so an address the test chose itself is kept.
  if (cfg.asr.model_mirror_url == defaults.asr.model_mirror_url) cfg.asr.model_mirror_url.clear();
  if (cfg.llm.llm_mirror_url == defaults.llm.llm_mirror_url) cfg.llm.llm_mirror_url.clear();
  if (cfg.update.manifest_url == defaults.update.manifest_url) cfg.update.manifest_url.clear();
  // Runs before the doubles are copied into `parts`, so it can still replace them or change `cfg`.
  // Addresses it sets are not cleared.
  if (tweak) tweak(*this);
  Components parts;
  parts.recorder = recorder;
  parts.asr = asr;
  parts.inserter = inserter;
  parts.feedback = feedback;
  parts.history = history_override ? history_override : std::shared_ptr<core::History>(history);
  parts.glossary = glossary;
  parts.cleanup = cleanup;
  parts.snippets = snippets;
  parts.transforms = transforms;
  parts.commands = commands;
  parts.transform_engine = transform_engine;
  parts.overlay = overlay;
  parts.audio_store = audio_store;
  parts.app_bridge = bridge;
  parts.mic_monitor = mic_monitor;
  parts.tasks = tasks;
  parts.timers = timers;
  parts.clock = clock;
  // Holds its own share of the clock, so both time sources always agree and the callback does not
  // depend on the rig.
  parts.carry_time = [clk = clock] { return clk->monotonic(); };
  // Looks up `load_asr` at the time of the call, so a test may set or change it after the rig is
  // built.
  parts.load_asr = [this] {
    if (load_asr) load_asr();
  };
  parts.asr_backend = asr_backend;
  parts.resolve_asr_backend = resolve_asr_backend;
  parts.make_hotkeys = [this](HotkeyCallbacks cb, const std::string& modifier,
                              const std::vector<std::pair<std::string, std::string>>&) {
    callbacks = std::move(cb);
    modifier_given = modifier;
    auto hk = std::make_unique<FakeHotkeys>();
    // A plain pointer for the test to look through; ownership goes to the caller with the return,
    // so it is valid only while the application keeps that object.
    hotkeys = hk.get();
    return hk;
  };
  // The last chance to change the parts before they are moved into the application; it overrides
  // everything set above.
  if (extend) extend(parts);
  app = std::make_unique<Orvel>(cfg, "/opt/quillory", data_dir, std::move(parts));
}

Rig::~Rig() {
  // Background tasks may still use the application, so they are joined before it is destroyed.
  settle();
  app.reset();
}

void Rig::down(double t) {
  // The time is set first so that the handler reads `t` as the moment of the press. The call
  // returns once the handler has finished on the hook thread; tasks it started may still be
  // running until settle().
  clock->set_monotonic(t);
  hook.run([this] { callbacks.on_ptt_down(); });
}

void Rig::up(double t) {
  clock->set_monotonic(t);
  hook.run([this] { callbacks.on_ptt_up(); });
}

void Rig::esc() {
  // Leaves the clock alone, so a cancel happens at the time last set.
  hook.run([this] { callbacks.on_cancel(); });
}

void Rig::settle() { tasks->join_all(); }

}  // namespace testsupport
