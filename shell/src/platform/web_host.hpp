// web_host.hpp: the windowing and web-view services the shell needs: page windows by label,
// the close-request veto, application-wide events, the tray, single instance, page serving
// from memory and the page bridge. Implementations: gtk/ (GTK 3 + WebKitGTK) and, in tests, a
// fake that records every call. The Windows web view is not built here.
//
// Threading: `run` owns the calling thread as the event loop; every callback and every other
// method runs on that thread, except `post`, which any thread may call.
// Failure: window operations return false when they could not be done and never throw; the
// shell ignores those failures.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace shell {

using Json = nlohmann::ordered_json;

/// One page window, created at start (the window table).
struct WindowSpec {
  std::string label;
  std::string page;  // asset path, such as "main.html"
  std::string title;
  int width = 800;   // logical pixels
  int height = 600;
  std::optional<std::pair<int, int>> min_size;
  bool visible = false;
  bool decorations = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // takes the focus when created
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool center = true;
  bool shadow = true;
};

struct Monitor {
  std::int32_t x = 0, y = 0;           // physical pixels
  std::int32_t width = 0, height = 0;  // physical pixels
  double scale = 1.0;                  // DPI / 96
};

struct PhysicalSize {
  std::int32_t width = 0, height = 0;
};

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };

/// A pointer event on the tray icon.
struct TrayEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayItem> items;
  bool menu_on_left_click = false;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

/// A page asset as served: the body, its type and the response headers.
struct ServedAsset {
  std::string body;
  std::string mime;
  std::map<std::string, std::string> headers;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots; "*" for every file
};

struct DialogOptions {
  bool save = false;
  bool multiple = false;
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

/// How a page's bridge call is answered: `{"ok":true,"data":...}` or `{"ok":false,"error":...}`.
using BridgeReply = std::function<void(const Json& reply)>;

class WebHost {
 public:
  struct Callbacks {
    /// Runs once the windows exist; an error text stops the program.
    std::function<std::optional<std::string>()> setup;
    /// The exit event, the last event of the application.
    std::function<void()> on_exit;
    /// A close request for a window; true prevents the close.
    std::function<bool(const std::string& label)> close_requested;
    /// A second start of the program handed its arguments and working folder to this one.
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
    /// The asset at a path ("/main.html"), or none (answered 404).
    std::function<std::optional<ServedAsset>(const std::string& path)> serve;
    /// A bridge call from the page in window `label`.
    std::function<void(const std::string& label, const Json& request, BridgeReply reply)> bridge;
  };

  virtual ~WebHost() = default;

  /// The scheme and host of the pages' origin, such as "quillory://app".
  virtual std::string origin() const = 0;

  /// Single instance, then the windows, `setup`, and the event loop until `exit`. A second
  /// instance hands `args` and its working folder to the running one and returns 0 at once,
  /// before any window or `setup`. Returns the exit code.
  virtual int run(const std::string& app_id, const std::vector<std::string>& args,
                  const std::vector<WindowSpec>& windows, Callbacks callbacks) = 0;
  /// Ends the event loop with `code`; `on_exit` follows.
  virtual void exit(int code) = 0;
  /// Runs `task` on the event-loop thread. Callable from any thread.
  virtual void post(std::function<void()> task) = 0;

  virtual bool exists(const std::string& label) = 0;
  virtual bool show(const std::string& label) = 0;
  virtual bool hide(const std::string& label) = 0;
  virtual bool minimize(const std::string& label) = 0;
  virtual bool unminimize(const std::string& label) = 0;
  virtual bool focus(const std::string& label) = 0;
  virtual bool close(const std::string& label) = 0;  // a close request, as the title bar's
  virtual bool start_dragging(const std::string& label) = 0;
  virtual bool navigate(const std::string& label, const std::string& url) = 0;
  virtual std::optional<std::string> url(const std::string& label) = 0;
  virtual bool set_ignore_pointer(const std::string& label, bool ignore) = 0;
  virtual bool set_position(const std::string& label, std::int32_t x, std::int32_t y) = 0;  // physical
  virtual std::optional<Monitor> current_monitor(const std::string& label) = 0;
  virtual std::optional<PhysicalSize> outer_size(const std::string& label) = 0;

  /// Sends an application event with a JSON payload to every window.
  virtual bool emit(const std::string& event, const Json& payload) = 0;
  /// Sends a message to one window's page bridge (progress of a long call).
  virtual bool send_to_page(const std::string& label, const Json& message) = 0;

  /// Builds the tray icon with its menu; the error text on failure.
  virtual std::optional<std::string> build_tray(const TraySpec& tray) = 0;
  /// True while the tray icon is on screen: a desktop without a tray (GNOME without its
  /// extension) accepts the icon and never shows it.
  virtual bool tray_shown() = 0;

  /// A native open or save dialog over window `label`; the chosen paths, empty when cancelled,
  /// none when the dialog failed.
  virtual std::optional<std::vector<std::string>> file_dialog(const std::string& label, const DialogOptions& options) = 0;

  /// Restarts the program: a new instance with the same arguments once this one has ended.
  virtual void restart() = 0;
};

}  // namespace shell
