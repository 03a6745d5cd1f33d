// fake_web_host.hpp: a WebHost that records every call as a line ("show main",
// "navigate main quillory://app/main.html?ws=...") and whose windows, monitor and failures a
// test sets up. `run` creates the windows, calls setup, then the test's `loop`, then exit.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/web_host.hpp"

namespace shell::testing {

class FakeWebHost : public WebHost {
 public:
  struct Window {
    std::string url;
    bool visible = false;
    bool minimized = false;
  };

  std::vector<std::string> calls;
  std::map<std::string, Window> windows;
  std::set<std::string> failing;  // "show main", "navigate settings", "url studio" ...
  std::optional<Monitor> monitor;
  std::optional<PhysicalSize> size;
  std::optional<std::string> tray_error;
  std::optional<TraySpec> tray;
  bool tray_embedded = true;  // false: a desktop without a tray
  bool another_instance = false;
  std::function<void(FakeWebHost&)> loop;
  std::vector<std::vector<std::string>> dialog_answers;  // next answers of file_dialog
  Callbacks callbacks;
  int exit_code = -1;

  std::string origin() const override { return "quillory://app"; }
  int run(const std::string& app_id, const std::vector<std::string>& args, const std::vector<WindowSpec>& specs,
          Callbacks cb) override;
  void exit(int code) override;
  void post(std::function<void()> task) override { task(); }

  bool exists(const std::string& label) override { return windows.count(label) > 0; }
  bool show(const std::string& label) override;
  bool hide(const std::string& label) override;
  bool minimize(const std::string& label) override;
  bool unminimize(const std::string& label) override;
  bool focus(const std::string& label) override { return op("focus", label); }
  bool close(const std::string& label) override;
  bool start_dragging(const std::string& label) override { return op("start_dragging", label); }
  bool navigate(const std::string& label, const std::string& url) override;
  std::optional<std::string> url(const std::string& label) override;
  bool set_ignore_pointer(const std::string& label, bool ignore) override;
  bool set_position(const std::string& label, std::int32_t x, std::int32_t y) override;
  std::optional<Monitor> current_monitor(const std::string& label) override;
  std::optional<PhysicalSize> outer_size(const std::string& label) override;
  bool emit(const std::string& event, const Json& payload) override;
  bool send_to_page(const std::string& label, const Json& message) override;
  std::optional<std::string> build_tray(const TraySpec& spec) override;
  bool tray_shown() override { return tray.has_value() && tray_embedded; }
  std::optional<std::vector<std::string>> file_dialog(const std::string& label, const DialogOptions& options) override;
  void restart() override { calls.push_back("restart"); }

  /// Calls recorded since the last `take_calls`.
  std::vector<std::string> take_calls();

 private:
  bool op(const std::string& name, const std::string& label);
};

}  // namespace shell::testing
