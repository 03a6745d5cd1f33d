// The legacy windows on GTK 3 under Xvfb (each test in a process of its own, on its own
// virtual display; one without any display): the overlay's dot and label where its corner puts them while another
// window keeps the focus, the error shown for its 1600 ms, stop within about a tick; the
// --settings window with its two tabs, a save into the data folder and the autostart note.
// Screenshots go to QUILLORY_SHOTS_DIR (default: legacy-gtk-shots/ in the working folder).
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "main/oneshot.hpp"
#include "ui/overlay.hpp"

// Last: X11's macros (None, Bool) would clash with the headers above.
#include <gdk/gdkx.h>

namespace fs = std::filesystem;

namespace {

// Returns what the command prints to stdout. The exit status is dropped, and a pipe that can't be
// opened gives the same empty string as a command that prints nothing, so callers judge by the
// text alone.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

fs::path shots() {
  const char* dir = std::getenv("QUILLORY_SHOTS_DIR");
  fs::path p = dir ? dir : "legacy-gtk-shots";
  fs::create_directories(p);
  return p;
}

// Captures the root window, so pixel positions in the picture are screen coordinates.
fs::path shot(const std::string& name) {
  const fs::path file = shots() / (name + ".png");
  run("import -window root '" + file.string() + "' 2>/dev/null");
  return file;
}

// The colours present in a rectangle of a screenshot ("#E8503A" …).
std::string colours(const fs::path& png, int x, int y, int w, int h) {
  // The geometry is WxH+X+Y: the overlay's corner in the tests below becomes 276x76+1620+940. The
  // histogram text names each colour in hex, which callers search for as a substring.
  return run("convert '" + png.string() + "' -crop " + std::to_string(w) + "x" + std::to_string(h) + "+" +
             std::to_string(x) + "+" + std::to_string(y) + " +repage -format %c histogram:info:- 2>/dev/null");
}

long long focused_window() {
  const std::string out = run("xdotool getwindowfocus 2>/dev/null");
  // -1 means no answer; it equals no real window id, so a caller waiting for one goes on waiting.
  return out.empty() ? -1 : std::atoll(out.c_str());
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Another program's window that holds the focus: this test program again, in its own process.
struct FocusWindow {
  FILE* child = nullptr;
  long long xid = -1;
  FocusWindow() {
    // The link is resolved here because inside the shell command /proc/self would be another
    // process.
    child = ::popen(("'" + fs::read_symlink("/proc/self/exe").string() + "' --focus-window").c_str(), "r");
    char line[64] = {};
    // fgets blocks until the child prints its window id or exits; in the second case xid stays -1.
    if (child && std::fgets(line, sizeof line, child)) xid = std::atoll(line);
  }
  ~FocusWindow() {
    // The window is closed first, since pclose waits for the child to exit and would otherwise
    // wait for the child's own 60-second timer.
    run("xdotool windowclose " + std::to_string(xid) + " 2>/dev/null");
    if (child) ::pclose(child);
  }
};

int focus_window_main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "Окно с фокусом");
  gtk_window_set_default_size(GTK_WINDOW(w), 600, 400);
  gtk_window_move(GTK_WINDOW(w), 200, 200);
  gtk_container_add(GTK_CONTAINER(w), gtk_entry_new());
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_window_present(GTK_WINDOW(w));
  while (gtk_events_pending()) gtk_main_iteration();
  // X gives the focus only to a viewable window, so the events of showing it are handled before
  // this call.
  gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
  std::printf("%lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(w))));
  // stdout is a pipe here and so fully buffered: without the flush the id would stay in the buffer
  // during gtk_main and the parent would hang in its fgets.
  std::fflush(stdout);
  // Bounds the child's life in case nobody closes its window.
  g_timeout_add_seconds(60, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}

TEST(LegacyOverlayGtk, RecordingShowsTheRedDotBottomRightAndTheFocusStays) {
  FocusWindow focus;
  ASSERT_GT(focus.xid, 0);
  // The focus arrives asynchronously: up to 100 polls of 50 ms, about 5 s, before the assertion
  // decides.
  for (int i = 0; i < 100 && focused_window() != focus.xid; ++i) sleep_ms(50);
  ASSERT_EQ(focused_window(), focus.xid);

  // Opened before the overlay exists, so warnings from its start count too in the check after
  // stop.
  core::log::ScopedCapture cap("orvel.overlay", core::log::WARNING);
  ui::Overlay overlay(true, "br");
  overlay.start();
  ASSERT_TRUE(overlay.enabled());
  overlay.recording();
  sleep_ms(400);
  const fs::path recording = shot("overlay-recording");
  // Bottom right: 24 px from the right edge, 64 from the bottom, on a 1920 × 1080 screen.
  EXPECT_NE(colours(recording, 1920 - 300, 1080 - 140, 300 - 24, 140 - 64).find("#E8503A"), std::string::npos);
  // This area ends at x 1600, y 900, short of the corner examined above: the dot must not appear
  // there as well.
  EXPECT_EQ(colours(recording, 0, 0, 1600, 900).find("#E8503A"), std::string::npos);
  EXPECT_EQ(colours(recording, 1920 - 24, 0, 24, 1080).find("#1E1E1E"), std::string::npos);  // the margin
  EXPECT_EQ(focused_window(), focus.xid);

  overlay.error("Микрофон недоступен");
  sleep_ms(300);
  const fs::path error = shot("overlay-error");
  EXPECT_NE(colours(error, 1920 - 300, 1080 - 140, 300 - 24, 140 - 64).find("#C0392B"), std::string::npos);
  EXPECT_EQ(focused_window(), focus.xid);
  // With the 300 ms above, at least 1900 ms have passed since error(), more than its 1600 ms on
  // screen.
  sleep_ms(1600);
  const fs::path hidden = shot("overlay-error-hidden");
  // Unlike the crops above, this one reaches the screen edges, so a remnant in the margins would
  // be found too.
  EXPECT_EQ(colours(hidden, 1920 - 300, 1080 - 140, 300, 140).find("#C0392B"), std::string::npos);

  overlay.done();
  sleep_ms(200);
  // The GTK loop ended at the stop request: no warning that the thread had to be given up.
  overlay.stop();
  // The streamed part is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(cap->messages().empty()) << cap->messages().front();
  EXPECT_EQ(colours(shot("overlay-stopped"), 1920 - 300, 1080 - 140, 300, 140).find("#3BA55D"), std::string::npos);
}

// Run without a display (ctest starts it so): the one warning, and an overlay that does nothing.
TEST(LegacyOverlayGtkNoDisplay, OneWarningThenEveryCallDoesNothing) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // DEBUG rather than WARNING, so the count below also includes lesser messages.
  core::log::ScopedCapture cap("orvel.overlay", core::log::DEBUG);
  ui::Overlay overlay(true, "br");
  overlay.start();
  EXPECT_FALSE(overlay.enabled());
  ASSERT_EQ(cap->messages().size(), 1u);
  const std::string warning = cap->messages()[0];
  // Only the start and the tail are compared; the reason between the brackets is left open.
  EXPECT_EQ(warning.rfind("overlay: GTK недоступен (", 0), 0u) << warning;
  const std::string tail = ") — оверлей отключён";
  EXPECT_EQ(warning.substr(warning.size() - tail.size()), tail) << warning;
  overlay.recording();
  overlay.error("Микрофон недоступен");
  // No thread to wait for: nothing but the one warning.
  overlay.stop();
  EXPECT_EQ(cap->messages().size(), 1u);
}

// Depth-first search that tests the root before its children and returns the first match, or null.
// The widget still belongs to its tree; the caller must not free it.
GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_widget(GTK_WIDGET(c->data), match);
  // Only the list is ours to free, not the widgets in it.
  g_list_free(children);
  return found;
}

GtkWidget* settings_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = all; w; w = w->next) {
    // A window without a title gives null here, which must not reach std::string.
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    if (title && std::string(title) == "Quillory — настройки") found = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return found;
}

// Runs the GTK loop by hand for at least 50 × 10 ms, so that changes made inside a callback are
// drawn before a screenshot.
void settle() {
  for (int i = 0; i < 50; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    sleep_ms(10);
  }
}

TEST(LegacySettingsGtk, OpensWithTwoTabsSavesIntoTheDataFolderAndNotesAutostart) {
  core::TempDir home;
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  fs::create_directories(home / "Orvel");
  // The language is set beforehand to show that a save keeps it.
  core::write_file(home / "Orvel" / "config.local.toml", "[studio]\nlanguage = \"en\"\n");
  auto cfg = core::Config::defaults();
  cfg.storage.history_path = (home / "history.jsonl").string();
  core::write_file(cfg.storage.history_path,
                   R"({"ts": "2026-12-26T10:00:00", "status": "inserted", "target_window_title": "Блокнот", "raw_text": "привет мир", "cleaned_text": "Привет, мир."})"
                   "\n");

  struct Seen {
    std::string status;
    bool found = false;
  } seen;
  // cmd_settings runs the window's loop itself, so the test acts from this timer, set before the
  // call. It repeats every 700 ms until the window exists. GLib doesn't re-enter a source being
  // dispatched, so the loops in settle() can't start the callback a second time.
  g_timeout_add(700, [](gpointer data) -> gboolean {
    auto* s = static_cast<Seen*>(data);
    GtkWidget* window = settings_window();
    if (!window) return G_SOURCE_CONTINUE;
    s->found = true;
    settle();
    shot("settings-form");
    GtkWidget* grid = find_widget(window, [](GtkWidget* w) { return GTK_IS_GRID(w); });
    // Column 1, row 15. This and the status label's row 17 are tied to the form's layout: a row
    // inserted above shifts both.
    GtkWidget* autostart = grid ? gtk_grid_get_child_at(GTK_GRID(grid), 1, 15) : nullptr;
    if (autostart) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autostart), TRUE);
    GtkWidget* save = find_widget(window, [](GtkWidget* w) {
      // A button without a text label returns null, hence the check before the comparison.
      return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) && std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Сохранить";
    });
    // The click handlers run before this call returns, so the status can be read straight away.
    if (save) gtk_button_clicked(GTK_BUTTON(save));
    GtkWidget* status = grid ? gtk_grid_get_child_at(GTK_GRID(grid), 0, 17) : nullptr;
    if (status && GTK_IS_LABEL(status)) s->status = gtk_label_get_text(GTK_LABEL(status));
    settle();
    shot("settings-saved");
    GtkWidget* notebook = find_widget(window, [](GtkWidget* w) { return GTK_IS_NOTEBOOK(w); });
    if (notebook) gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 1);
    settle();
    shot("settings-history");
    // Closing the window lets cmd_settings return.
    gtk_widget_destroy(window);
    return G_SOURCE_REMOVE;
  }, &seen);
  std::ostringstream out;
  orvel::cmd_settings(out, cfg);
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.status, "Сохранено: config.local.toml. Перезапустите Quillory. Автозапуск: Автозапуск доступен только на Windows");
  const std::string written = core::read_file(home / "Orvel" / "config.local.toml");
  EXPECT_NE(written.find("language = \"en\""), std::string::npos) << written;
  int keys = 0;
  for (const char* key : {"device = ", "model = ", "enabled = ", "mode = ", "method = ", "push_to_talk = ", "handsfree = ",
                          "paste_last = ", "fuzzy_threshold = ", "strict_local = "}) {
    // Continues past each hit, because one key name may stand in several sections: ten names, 15
    // lines.
    for (std::size_t at = written.find(key); at != std::string::npos; at = written.find(key, at + 1)) {
      // Only a key at the start of a line counts; "mode = " inside a longer name such as "x_mode =
      // " has no newline before it.
      if (at == 0 || written[at - 1] == '\n') ++keys;
    }
  }
  EXPECT_EQ(keys, 15) << written;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before GoogleTest starts, so the child process shows its window and runs no tests.
  if (argc > 1 && std::string(argv[1]) == "--focus-window") return focus_window_main();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
