/*
 * Plays the window host in memory, so tests read what happened from `calls` and `windows` instead
 * of a screen. Window operations that go through `op` are recorded first and then judged against
 * `windows` and `failing`, so refused attempts leave a line too. `run` keeps the callbacks before
 * anything else, and `close` consults them later. Nothing runs in the background: setup, the
 * test's loop and the exit callback follow one another inside `run`.
 */
#include "support/fake_web_host.hpp"

namespace shell::testing {

// The recorded line is also the key looked up in `failing`: "show" and "main" give "show main",
// and that entry makes the call return false.
bool FakeWebHost::op(const std::string& name, const std::string& label) {
  const std::string line = name + " " + label;
  calls.push_back(line);
  return exists(label) && failing.count(line) == 0;
}

int FakeWebHost::run(const std::string& app_id, const std::vector<std::string>&, const std::vector<WindowSpec>& specs,
                     Callbacks cb) {
  callbacks = std::move(cb);
  if (another_instance) {
    calls.push_back("handover " + app_id);
    return 0;
  }
  // Windows a test put in beforehand replace the specs altogether, which lets it start from
  // addresses the specs would never give.
  if (windows.empty())
    for (const WindowSpec& w : specs) windows[w.label] = Window{origin() + "/" + w.page, w.visible, false};
  // A failed setup ends with 1 and skips both the loop and `on_exit`.
  if (auto error = callbacks.setup()) {
    calls.push_back("setup failed: " + *error);
    return 1;
  }
  if (loop) loop(*this);
  // -1 means that nobody called `exit`; the loop merely returning counts as a normal end.
  if (exit_code < 0) exit_code = 0;
  callbacks.on_exit();
  return exit_code;
}

// Only notes the code: the loop runs on to its own end, and `run` then returns the last code
// noted.
void FakeWebHost::exit(int code) {
  calls.push_back("exit " + std::to_string(code));
  exit_code = code;
}

bool FakeWebHost::show(const std::string& label) {
  if (!op("show", label)) return false;
  windows[label].visible = true;
  return true;
}

bool FakeWebHost::hide(const std::string& label) {
  if (!op("hide", label)) return false;
  windows[label].visible = false;
  return true;
}

bool FakeWebHost::minimize(const std::string& label) {
  if (!op("minimize", label)) return false;
  windows[label].minimized = true;
  return true;
}

bool FakeWebHost::unminimize(const std::string& label) {
  if (!op("unminimize", label)) return false;
  windows[label].minimized = false;
  return true;
}

bool FakeWebHost::close(const std::string& label) {
  if (!op("close", label)) return false;
  // A handler that returns true has taken the close over, so the window stays and the call still
  // succeeds.
  if (callbacks.close_requested && callbacks.close_requested(label)) return true;
  windows.erase(label);
  return true;
}

// Does without `op` because the line holds the address while the failure key is just "navigate
// main".
bool FakeWebHost::navigate(const std::string& label, const std::string& url) {
  calls.push_back("navigate " + label + " " + url);
  if (!exists(label) || failing.count("navigate " + label)) return false;
  windows[label].url = url;
  return true;
}

std::optional<std::string> FakeWebHost::url(const std::string& label) {
  if (!exists(label) || failing.count("url " + label)) return std::nullopt;
  return windows[label].url;
}

bool FakeWebHost::set_ignore_pointer(const std::string& label, bool ignore) {
  return op(std::string("ignore_pointer ") + (ignore ? "on" : "off"), label);
}

bool FakeWebHost::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  return op("position " + std::to_string(x) + "," + std::to_string(y), label);
}

std::optional<Monitor> FakeWebHost::current_monitor(const std::string& label) {
  calls.push_back("monitor " + label);
  return monitor;
}

std::optional<PhysicalSize> FakeWebHost::outer_size(const std::string& label) {
  calls.push_back("outer_size " + label);
  return size;
}

bool FakeWebHost::emit(const std::string& event, const Json& payload) {
  calls.push_back("emit " + event + " " + payload.dump());
  return true;
}

bool FakeWebHost::send_to_page(const std::string& label, const Json& message) {
  calls.push_back("send " + label + " " + message.dump());
  return true;
}

std::optional<std::string> FakeWebHost::build_tray(const TraySpec& spec) {
  calls.push_back("build_tray");
  if (tray_error) return tray_error;
  tray = spec;
  return std::nullopt;
}

// Answers are used up in order; an empty answer is still an answer, while an empty queue gives
// nullopt.
std::optional<std::vector<std::string>> FakeWebHost::file_dialog(const std::string& label, const DialogOptions& options) {
  calls.push_back(std::string(options.save ? "save_dialog " : "open_dialog ") + label + " " + options.title);
  if (dialog_answers.empty()) return std::nullopt;
  auto answer = dialog_answers.front();
  dialog_answers.erase(dialog_answers.begin());
  return answer;
}

std::vector<std::string> FakeWebHost::take_calls() {
  std::vector<std::string> out;
  out.swap(calls);
  return out;
}

}  // namespace shell::testing
