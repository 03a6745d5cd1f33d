// gtk/gtk_web_host.cpp: the shell's windows on GTK 3 with one WebKitWebView each.
// Each window has its own user-content manager, so a bridge message tells which window sent
// it; the bridge answers only pages of the shell's own origin, and a page cannot navigate away
// from it. Positions and sizes are physical pixels: GDK's logical ones times its scale.
// The views are related views of one context, so WebKit runs all five pages in one web
// process (a process per page cost 50–100 MiB each); when that process ends, every window is
// told and gets a new view of its page, all of them again in one new process.
#include "platform/gtk/gtk_web_host.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>
#include <map>
#include <string_view>
#include <vector>

#include "platform/gtk/single_instance.hpp"
#include "webhost/bridge_script.hpp"

namespace shell {

namespace {

constexpr const char* kHandlerName = "quillory";
constexpr const char* kShapeHandlerName = "quilloryShape";

/// Without a compositor a transparent window is drawn opaque: the overlay reports the box of
/// its first visible element under #overlay-root (the pill, in CSS pixels, and its corner
/// radius) whenever the page changes it, so that the window can be shaped to it.
constexpr const char* kShapeScript = R"js((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quilloryShape;
  if (!handler) return;
  let last = '';
  const send = () => {
    const el = document.querySelector('#overlay-root > *');
    const r = el ? el.getBoundingClientRect() : null;
    const box = r && r.width > 0 && r.height > 0
      ? [r.left, r.top, r.width, r.height, parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0].map(Math.round)
      : [];
    const text = JSON.stringify(box);
    if (text === last) return;
    last = text;
    handler.postMessage(text).catch(() => {});
  };
  const watch = () => {
    const root = document.getElementById('overlay-root');
    if (!root) return;
    new MutationObserver(send).observe(root, { childList: true, subtree: true, attributes: true });
    new ResizeObserver(send).observe(root);
    root.addEventListener('animationend', send, true);
    send();
  };
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch);
  else watch();
})();)js";

/// A rounded rectangle as a region: full rows in the middle, each corner row inset by the
/// circle's width at that row. An empty box gives an empty region.
cairo_region_t* rounded_region(int x, int y, int width, int height, int radius) {
  cairo_region_t* region = cairo_region_create();
  if (width <= 0 || height <= 0) return region;
  radius = std::clamp(radius, 0, std::min(width, height) / 2);
  for (int row = 0; row < height; ++row) {
    int inset = 0;
    const int from_edge = std::min(row, height - 1 - row);
    if (from_edge < radius) {
      const double dy = radius - from_edge - 0.5;
      inset = static_cast<int>(std::lround(radius - std::sqrt(std::max(0.0, double(radius) * radius - dy * dy))));
    }
    const cairo_rectangle_int_t line{x + inset, y + row, width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &line);
  }
  return region;
}

/// The 16 × 16 RGBA window and tray icon, drawn in code: a rounded mint square with a white
/// quill stroke.
GdkPixbuf* make_icon() {
  constexpr int kSize = 16;
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = px + y * stride + x * 4;
      const bool corner = (x == 0 || x == kSize - 1) && (y == 0 || y == kSize - 1);
      const bool stroke = (x + y == 15 || x + y == 16) && x >= 4 && x <= 12;
      p[0] = stroke ? 255 : 38;
      p[1] = stroke ? 255 : 166;
      p[2] = stroke ? 255 : 134;
      p[3] = corner ? 0 : 255;
    }
  }
  return pix;
}

void disable_feature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (std::string(webkit_feature_get_identifier(f)) == identifier) webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

/// The shell's own web context, made once per process: the pages are a handful of small
/// documents of one origin that load the same style sheets, scripts and fonts, so WebKit's
/// memory cache holds one copy of each for all of them; its web process gives back what it
/// can as its memory grows, and it is never swapped for another on a navigation (the pages
/// only ever go to their own origin).
WebKitWebContext* shared_context() {
  static WebKitWebContext* context = [] {
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    // Five pages at rest take 100–130 MB in one process: above a third of 150 MB WebKit
    // drops caches it can rebuild, above half of it what it must rebuild. It never kills.
    webkit_memory_pressure_settings_set_memory_limit(memory, 150);
    webkit_memory_pressure_settings_set_kill_threshold(memory, 0);
    auto* c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory,
                                              "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
    webkit_memory_pressure_settings_free(memory);
    // Not the document viewer's model: it turns the memory cache off, and each of the five
    // pages then parsed and decoded its own copy of the shared resources (4 MiB more at rest).
    webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    return c;
  }();
  return context;
}

/// Why a web process ended, for the log line.
const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "сбой";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "превышен предел памяти";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      break;
  }
  return "завершён";
}

/// A page whose process ends this many times within a minute is not reloaded again: a page
/// that brings its process down at every load would otherwise restart it for ever.
constexpr std::size_t kReloadsPerMinute = 3;

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool drop_pending = false;
  bool drag_inside = false;
  std::vector<gint64> process_ends;  // monotonic µs of the recent ends of its web process
  bool view_lost = false;            // its web process ended; a new view is to be made
  std::string address;               // the page's last own address (a dead view reports none)
  WindowSpec spec;
  bool shaped = false;  // transparent without a compositor: cut to the page's pill
};

class GtkWebHost final : public WebHost {
 public:
  GtkWebHost(int argc, char** argv, GtkHostOptions options) : argc_(argc), argv_(argv), options_(options) {}
  ~GtkWebHost() override {
    if (scheme_host_ == this) scheme_host_ = nullptr;
  }

  std::string origin() const override { return kGtkOrigin; }

  int run(const std::string& app_id, const std::vector<std::string>& args, const std::vector<WindowSpec>& specs,
          Callbacks callbacks) override {
    SingleInstance instance(app_id);
    if (!instance.primary()) {
      instance.forward(args);
      return 0;
    }
    cb_ = std::move(callbacks);
    if (options_.shared_web_process) share_process_environment();
    if (!gtk_init_check(&argc_, &argv_)) {
      std::cerr << "quillory: ошибка инициализации Quillory: нет дисплея (GTK не запустился)\n";
      return 1;
    }
    icon_ = make_icon();
    gtk_window_set_default_icon(icon_);
    context_ = options_.shared_web_process ? shared_context() : webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kGtkScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kGtkScheme);
    // A context lives for the process and keeps the first handler of a scheme, so the handler
    // asks for the host that runs now.
    scheme_host_ = this;
    if (!g_object_get_data(G_OBJECT(context_), "quillory-scheme")) {
      webkit_web_context_register_uri_scheme(context_, kGtkScheme, &GtkWebHost::on_scheme_request, nullptr, nullptr);
      g_object_set_data(G_OBJECT(context_), "quillory-scheme", GINT_TO_POINTER(1));
    }
    first_view_ = nullptr;
    // Transparent windows first: a shaped view that joined a web process already drawing
    // another page brought that process down (WebKitGTK 2.50 without a compositor), while
    // pages that join the overlay's process run well.
    for (const bool transparent : {true, false})
      for (const WindowSpec& spec : specs)
        if (spec.transparent == transparent) create_window(spec);
    first_view_ = nullptr;
    instance.listen([this](const std::vector<std::string>& a, const std::string& cwd) {
      if (cb_.second_instance) cb_.second_instance(a, cwd);
    });
    // A session's end or a Ctrl+C ends the program as the tray's "Выход" does.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(sig, [](gpointer self) -> gboolean {
        static_cast<GtkWebHost*>(self)->exit(0);
        return G_SOURCE_CONTINUE;
      }, this);
    if (cb_.setup) {
      if (auto error = cb_.setup()) {
        std::cerr << "quillory: ошибка инициализации Quillory: " << *error << "\n";
        return 1;
      }
    }
    if (!exit_requested_) gtk_main();
    exiting_ = true;  // the views' ends below are ours, not a crash
    if (cb_.on_exit) cb_.on_exit();
    for (auto& [label, w] : windows_) gtk_widget_destroy(w.window);
    windows_.clear();
    release_tray();
    g_clear_object(&icon_);
    if (restart_requested_) {
      ::execv("/proc/self/exe", argv_);
      std::cerr << "quillory: перезапуск не удался\n";
    }
    return exit_code_;
  }

  void exit(int code) override {
    exit_code_ = code;
    if (exit_requested_) return;
    exit_requested_ = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool exists(const std::string& label) override { return find(label) != nullptr; }

  bool show(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_show_all(w->window);
    return true;
  }
  bool hide(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_hide(w->window);
    return true;
  }
  bool minimize(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_iconify(GTK_WINDOW(w->window));
    return true;
  }
  bool unminimize(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return true;
  }
  bool focus(const std::string& label) override {
    Window* w = find(label);
    if (!w || !gtk_widget_get_visible(w->window)) return false;
    gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return true;
  }
  bool close(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_close(GTK_WINDOW(w->window));  // a close request, vetoed by the shell for pages
    return true;
  }
  bool start_dragging(const std::string& label) override {
    Window* w = find(label);
    if (!w) return false;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return false;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
    return true;
  }
  bool navigate(const std::string& label, const std::string& url) override {
    Window* w = find(label);
    if (!w) return false;
    webkit_web_view_load_uri(w->view, url.c_str());
    return true;
  }
  std::optional<std::string> url(const std::string& label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri) return std::nullopt;
    return std::string(uri);
  }
  bool set_ignore_pointer(const std::string& label, bool ignore) override {
    Window* w = find(label);
    if (!w) return false;
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(w->window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(w->window, nullptr);
    }
    return true;
  }
  bool set_position(const std::string& label, std::int32_t x, std::int32_t y) override {
    Window* w = find(label);
    if (!w) return false;
    const int scale = gtk_widget_get_scale_factor(w->window);
    gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
    return true;
  }
  std::optional<Monitor> current_monitor(const std::string& label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    gtk_widget_realize(w->window);
    GdkWindow* gw = gtk_widget_get_window(w->window);
    GdkMonitor* mon = gw ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gw) : nullptr;
    if (!mon) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(mon, &r);
    const int scale = gdk_monitor_get_scale_factor(mon);
    return Monitor{r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale)};
  }
  std::optional<PhysicalSize> outer_size(const std::string& label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    const int scale = gtk_widget_get_scale_factor(w->window);
    GdkWindow* gw = gtk_widget_get_window(w->window);
    if (gw && gtk_widget_get_visible(w->window)) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalSize{r.width * scale, r.height * scale};
    }
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    return PhysicalSize{width * scale, height * scale};
  }

  bool emit(const std::string& event, const Json& payload) override {
    const Json msg{{"type", "event"}, {"event", event}, {"payload", payload}};
    bool ok = true;
    for (auto& [label, w] : windows_) ok = send_to_page(label, msg) && ok;
    return ok;
  }

  bool send_to_page(const std::string& label, const Json& message) override {
    Window* w = find(label);
    if (!w) return false;
    const std::string js = "window.__quilloryReceive && window.__quilloryReceive(" +
                           message.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
    webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return true;
  }

  bool tray_shown() override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return status_icon_ && gtk_status_icon_is_embedded(status_icon_);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  std::optional<std::string> build_tray(const TraySpec& spec) override {
    release_tray();
    tray_ = spec;
    menu_ = gtk_menu_new();
    for (const TrayItem& item : tray_.items) {
      GtkWidget* mi = item.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(mi, item.enabled);
      if (!item.id.empty()) {
        g_object_set_data_full(G_OBJECT(mi), "quillory-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           auto* host = static_cast<GtkWebHost*>(self);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "quillory-id"));
                           if (host->tray_.on_menu && id) host->tray_.on_menu(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mi);
    }
    gtk_widget_show_all(menu_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    status_icon_ = gtk_status_icon_new_from_pixbuf(icon_);
    if (!status_icon_) return "не удалось создать значок в трее";
    gtk_status_icon_set_tooltip_text(status_icon_, tray_.tooltip.c_str());
    gtk_status_icon_set_title(status_icon_, tray_.tooltip.c_str());
    gtk_status_icon_set_visible(status_icon_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(status_icon_, "button-press-event", G_CALLBACK(&GtkWebHost::on_tray_button), this);
    g_signal_connect(status_icon_, "button-release-event", G_CALLBACK(&GtkWebHost::on_tray_button), this);
    g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                       auto* host = static_cast<GtkWebHost*>(self);
                       gtk_menu_popup_at_pointer(GTK_MENU(host->menu_), nullptr);
                     }),
                     this);
    return std::nullopt;
  }

  std::optional<std::vector<std::string>> file_dialog(const std::string& label, const DialogOptions& options) override {
    Window* w = find(label);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        options.title.c_str(), w ? GTK_WINDOW(w->window) : nullptr,
        options.save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    if (!dialog) return std::nullopt;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_path.empty()) gtk_file_chooser_set_current_name(chooser, options.default_path.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions)
        gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    std::vector<std::string> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f; f = f->next) {
        chosen.emplace_back(static_cast<char*>(f->data));
        g_free(f->data);
      }
      g_slist_free(files);
    }
    g_object_unref(dialog);
    return chosen;
  }

  void restart() override {
    restart_requested_ = true;
    exit(0);
  }

 private:
  void release_tray() {
    g_clear_object(&status_icon_);
    if (menu_) gtk_widget_destroy(menu_);
    menu_ = nullptr;
  }

  /// The drawing settings of the shared web process, set in the environment before GTK and
  /// WebKit start; a choice the user set there stays.
  static void share_process_environment() {
    // The pages are small and mostly still: painting them on the CPU costs little, while
    // Skia's GPU painting kept about 100 MiB of caches in the web process for the main
    // window alone.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // Nor do they need a GL compositor: its layers and buffers took about 50 MiB more of the
    // web process. Off for the whole process: a view told to draw without it while the process
    // could composite brought the shared process down once a second such view joined it.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    if (std::string_view(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "0") return;
    // Without the compositor nothing of the shell draws with GL or passes GPU buffers between
    // the processes: GDK's GL set-up and WebKit's buffer renderer only held memory of this
    // process (about 5 MiB under a software display).
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  }

  Window* find(const std::string& label) {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : &it->second;
  }

  /// The window's web view with its bridge, scripts and settings; a related view of
  /// `relative` (one web process) when there is one, else the first view of a process.
  void make_view(Window& w, WebKitWebView* relative) {
    const WindowSpec& spec = w.spec;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string label_js = "window.__quilloryLabel = " + Json(spec.label).dump() + ";";
    for (const std::string& source : {label_js, std::string(bridge_script())}) {
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    if (w.shaped) {
      WebKitUserScript* script = webkit_user_script_new(kShapeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kShapeHandlerName, nullptr);
      g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kShapeHandlerName).c_str(),
                       G_CALLBACK(&GtkWebHost::on_shape_message), this);
    }
    g_object_set_data_full(G_OBJECT(ucm), "quillory-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(&GtkWebHost::on_bridge_message), this);

    // A related view runs in its relative's web process; each keeps its own content manager
    // and settings.
    WebKitSettings* own = webkit_settings_new();
    w.view = WEBKIT_WEB_VIEW(relative ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relative, "user-content-manager",
                                                     ucm, "settings", own, nullptr)
                                      : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                                     ucm, "settings", own, nullptr));
    g_object_unref(own);
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(w.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // A page the shell sends to a new address (the engine's, after a restart) is unloaded
    // rather than kept suspended for a back button the windows do not have.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // Hidden windows keep their pages working (reconnecting to the engine, timers), as a
    // page window is hidden for most of its life.
    disable_feature(settings, "HiddenPageDOMTimerThrottling");
    // A shaped window shows the view's drawing only without accelerated compositing.
    if (w.shaped) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (spec.transparent && !w.shaped) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w.view, &clear);
    }
    g_object_set_data_full(G_OBJECT(w.view), "quillory-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&GtkWebHost::on_decide_policy), this);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(&GtkWebHost::on_process_terminated), this);
    g_signal_connect(w.view, "notify::uri", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                       Window* win = static_cast<GtkWebHost*>(self)->window_of(GTK_WIDGET(view));
                       const char* uri = webkit_web_view_get_uri(view);
                       if (win && own_page(uri)) win->address = uri;
                     }),
                     this);
    connect_drops(w);
  }

  void create_window(const WindowSpec& spec) {
    Window& w = windows_[spec.label];
    w.label = spec.label;
    w.spec = spec;
    w.shaped = spec.transparent && !gdk_screen_is_composited(gdk_screen_get_default());
    const bool shaped = w.shaped;
    make_view(w, options_.shared_web_process ? first_view_ : nullptr);
    if (!first_view_) first_view_ = w.view;

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w.window);
    gtk_window_set_title(win, spec.title.c_str());
    gtk_window_set_default_size(win, spec.width, spec.height);
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = spec.min_size->first;
      hints.min_height = spec.min_size->second;
      gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_resizable(win, spec.resizable);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_accept_focus(win, spec.focus || spec.label != "overlay");
    gtk_window_set_focus_on_map(win, spec.focus);
    if (spec.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    if (!spec.shadow || !spec.decorations) gtk_window_set_type_hint(win, spec.always_on_top ? GDK_WINDOW_TYPE_HINT_NOTIFICATION : GDK_WINDOW_TYPE_HINT_NORMAL);
    if (spec.transparent && !shaped) {
      GdkScreen* screen = gtk_widget_get_screen(w.window);
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w.window, rgba);
      gtk_widget_set_app_paintable(w.window, TRUE);
    }
    g_object_set_data_full(G_OBJECT(w.window), "quillory-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(w.window, "delete-event", G_CALLBACK(&GtkWebHost::on_delete), this);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    webkit_web_view_load_uri(w.view, (std::string(kGtkOrigin) + "/" + spec.page).c_str());
    if (shaped) {
      // Nothing of the window shows until the page reports its pill.
      gtk_widget_realize(w.window);
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_shape_combine_region(w.window, empty);
      cairo_region_destroy(empty);
    }
    if (spec.visible) gtk_widget_show(w.window);
  }

  static gboolean on_shape_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(ucm), "quillory-label"));
    Window* w = label ? host->find(label) : nullptr;
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    if (!w || !own_page(webkit_web_view_get_uri(w->view)) || !jsc_value_is_string(value)) return TRUE;
    gchar* text = jsc_value_to_string(value);
    const Json box = Json::parse(text, nullptr, false);
    g_free(text);
    std::vector<int> v;
    if (box.is_array())
      for (const Json& n : box)
        if (n.is_number()) v.push_back(static_cast<int>(std::clamp(n.get<double>(), -100000.0, 100000.0)));
    // A box the page cannot draw (or none) leaves nothing of the window on screen.
    cairo_region_t* region = v.size() == 5 ? rounded_region(v[0], v[1], v[2], v[3], v[4]) : cairo_region_create();
    gtk_widget_shape_combine_region(w->window, region);
    cairo_region_destroy(region);
    gtk_widget_queue_draw(w->window);
    return TRUE;
  }

  void connect_drops(Window& w) {
    g_signal_connect(w.view, "drag-motion", G_CALLBACK(+[](GtkWidget* view, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                       auto* host = static_cast<GtkWebHost*>(self);
                       if (Window* win = host->window_of(view)) {
                         host->send_drag(*win, win->drag_inside ? "over" : "enter", {});
                         win->drag_inside = true;
                       }
                       return FALSE;  // WebKit goes on with its own handling
                     }),
                     this);
    g_signal_connect(w.view, "drag-leave", G_CALLBACK(+[](GtkWidget* view, GdkDragContext*, guint, gpointer self) {
                       auto* host = static_cast<GtkWebHost*>(self);
                       if (Window* win = host->window_of(view); win && !win->drop_pending) {
                         win->drag_inside = false;
                         host->send_drag(*win, "leave", {});
                       }
                     }),
                     this);
    g_signal_connect(w.view, "drag-drop", G_CALLBACK(+[](GtkWidget* view, GdkDragContext*, gint, gint, guint, gpointer self) -> gboolean {
                       auto* host = static_cast<GtkWebHost*>(self);
                       if (Window* win = host->window_of(view)) win->drop_pending = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(w.view, "drag-data-received",
                     G_CALLBACK(+[](GtkWidget* view, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
                       auto* host = static_cast<GtkWebHost*>(self);
                       Window* win = host->window_of(view);
                       if (!win || !win->drop_pending) return;
                       win->drop_pending = false;
                       win->drag_inside = false;
                       std::vector<std::string> paths;
                       if (gchar** uris = gtk_selection_data_get_uris(data)) {
                         for (gchar** u = uris; *u; ++u)
                           if (gchar* p = g_filename_from_uri(*u, nullptr, nullptr)) {
                             paths.emplace_back(p);
                             g_free(p);
                           }
                         g_strfreev(uris);
                       }
                       host->send_drag(*win, "drop", paths);
                     }),
                     this);
  }

  Window* window_of(GtkWidget* view) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "quillory-label"));
    return label ? find(label) : nullptr;
  }

  void send_drag(Window& w, const char* kind, const std::vector<std::string>& paths) {
    (void)send_to_page(w.label, Json{{"type", "drag"}, {"kind", kind}, {"paths", paths}});
  }

  /// True when `uri` is a page of the shell's own origin.
  static bool own_page(const char* uri) {
    const std::string prefix = std::string(kGtkOrigin) + "/";
    return uri && std::string(uri).rfind(prefix, 0) == 0;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    GtkWebHost* host = scheme_host_;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ServedAsset> asset;
    if (own_page(uri) && host && host->cb_.serve) asset = host->cb_.serve(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "нет такой страницы");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_bridge_message(WebKitUserContentManager* ucm, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    const std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(ucm), "quillory-label"));
    Window* w = host->find(label);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    auto answer = [reply, js](const Json& r) {
      const std::string text = r.dump(-1, ' ', false, Json::error_handler_t::replace);
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    };
    if (!w || !own_page(webkit_web_view_get_uri(w->view))) {
      answer(Json{{"ok", false}, {"error", "мост доступен только страницам Quillory"}});
      return TRUE;
    }
    Json request;
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      request = Json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!request.is_object()) {
      answer(Json{{"ok", false}, {"error", "неверный вызов моста"}});
      return TRUE;
    }
    // The reply may come later (an updater check): one shared answer, used once.
    auto once = std::make_shared<std::function<void(const Json&)>>(answer);
    host->cb_.bridge(label, request, [once](const Json& r) {
      if (!*once) return;
      auto f = std::move(*once);
      *once = nullptr;
      f(r);
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The windows show the shell's own pages only.
    if (own_page(uri) || (uri && std::string(uri) == "about:blank")) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  /// The page's web process ended under it (with one process for all windows, every window
  /// gets this at once): the page is loaded again at its address, which carries the engine's
  /// address and token, so it reconnects as at start.
  static void on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    Window* w = host->window_of(GTK_WIDGET(view));
    if (!w || host->exiting_ || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    const gint64 now = g_get_monotonic_time();
    std::erase_if(w->process_ends, [now](gint64 t) { return now - t > G_USEC_PER_SEC * 60; });
    w->process_ends.push_back(now);
    if (w->process_ends.size() > kReloadsPerMinute) {
      std::cerr << "quillory: процесс страниц завершился (" << termination_text(reason) << "), окно " << w->label
                << " больше не перезагружается: " << w->process_ends.size() << "-й раз за минуту\n";
      return;
    }
    std::cerr << "quillory: процесс страниц завершился (" << termination_text(reason) << "), окно " << w->label
              << " загружается заново\n";
    if (!host->options_.shared_web_process) {
      webkit_web_view_reload(view);
      return;
    }
    // A reload would start a process for this page alone: the windows get new views, related
    // again, once every window has heard of the end.
    w->view_lost = true;
    if (!host->rebuild_pending_) {
      host->rebuild_pending_ = true;
      g_idle_add([](gpointer self) -> gboolean {
        static_cast<GtkWebHost*>(self)->rebuild_lost_views();
        return G_SOURCE_REMOVE;
      }, host);
    }
  }

  /// Replaces every view whose process ended by a new one at the page's last address (which
  /// carries the engine's address and token), all in one new web process.
  void rebuild_lost_views() {
    rebuild_pending_ = false;
    if (exiting_) return;
    WebKitWebView* relative = nullptr;
    for (const bool transparent : {true, false}) {
      for (auto& [label, w] : windows_) {
        if (!w.view_lost || w.spec.transparent != transparent) continue;
        w.view_lost = false;
        const std::string address = w.address.empty() ? std::string(kGtkOrigin) + "/" + w.spec.page : w.address;
        const bool focused = gtk_widget_has_focus(GTK_WIDGET(w.view));
        gtk_widget_destroy(GTK_WIDGET(w.view));
        make_view(w, relative);
        if (!relative) relative = w.view;
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        gtk_widget_show(GTK_WIDGET(w.view));
        if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
        webkit_web_view_load_uri(w.view, address.c_str());
      }
    }
  }

  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "quillory-label"));
    if (label && host->cb_.close_requested && host->cb_.close_requested(label)) return TRUE;
    if (label) {
      // Closed for good (the overlay): forget it; GTK destroys the widget.
      host->windows_.erase(label);
    }
    return FALSE;
  }

  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    auto* host = static_cast<GtkWebHost*>(self);
    if (!host->tray_.on_event) return FALSE;
    TrayEvent e;
    e.button = event->button == 1 ? MouseButton::left : event->button == 3 ? MouseButton::right : MouseButton::middle;
    e.state = event->type == GDK_BUTTON_RELEASE ? ButtonState::up : ButtonState::down;
    e.kind = event->type == GDK_2BUTTON_PRESS ? TrayEvent::Kind::double_click : TrayEvent::Kind::click;
    host->tray_.on_event(e);
    return FALSE;  // the right button still opens the menu
  }

  static inline GtkWebHost* scheme_host_ = nullptr;
  int argc_;
  char** argv_;
  GtkHostOptions options_;
  Callbacks cb_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* first_view_ = nullptr;  // the relative of every later view
  bool exiting_ = false;
  bool rebuild_pending_ = false;
  GdkPixbuf* icon_ = nullptr;
  std::map<std::string, Window> windows_;
  TraySpec tray_;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* status_icon_ = nullptr;
  bool exit_requested_ = false;
  bool restart_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace

std::unique_ptr<WebHost> make_gtk_web_host(int argc, char** argv, GtkHostOptions options) {
  return std::make_unique<GtkWebHost>(argc, argv, options);
}

}  // namespace shell
