// The legacy windows on GTK 3, built as a module of their own (libquillory_gtk.so) that the
// engine loads when it first shows a window: linked into the engine, GTK would load some
// fifty libraries into every run. Everything runs on the thread that loaded the toolkit: GTK is
// initialised there and its main loop runs there, so no GTK object crosses threads.
// The overlay is a keep-above toplevel without decorations that accepts no focus and is not
// focused when mapped: insertion goes to the focused window, so a status must never take it.
#include "ui/toolkit.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <map>
#include <memory>

namespace ui {

namespace {

// A CSS font-family list, tried from left to right; the popup's label and the history text share
// it.
constexpr const char* kFonts = "\"Segoe UI\", \"DejaVu Sans\", sans-serif";

// The provider is added to this widget's own style context, so the rules do not reach its
// children; each styled widget needs its own call. Application priority puts them above the theme.
// The context keeps a reference of its own, so dropping ours leaves the style in place.
void add_css(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

bool parse_colour(std::string_view hex, GdkRGBA& out) {
  // gdk_rgba_parse needs a terminated string, which a string_view does not promise.
  const std::string text(hex);
  return gdk_rgba_parse(&out, text.c_str()) != FALSE;
}

// The window owns the box, dot and label, so the other widget pointers are borrowed and end with
// it. The dot's draw signal carries `this`, so the object must stay at one address while the
// window lives.
class GtkPopup : public Popup {
 public:
  explicit GtkPopup(const PopupLook& look) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, "Quillory overlay");  // never shown; names the window for tools
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    // A window that cannot be resized follows its content's size, which set_text() and size()
    // build on.
    gtk_window_set_resizable(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    add_css(window_, "window { background-color: " + look.background + "; }");

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_margin_start(box, look.pad_x);
    gtk_widget_set_margin_end(box, look.pad_x);
    gtk_widget_set_margin_top(box, look.pad_y);
    gtk_widget_set_margin_bottom(box, look.pad_y);
    gtk_container_add(GTK_CONTAINER(window_), box);

    dot_ = gtk_drawing_area_new();
    gtk_widget_set_size_request(dot_, look.dot_px, look.dot_px);
    gtk_widget_set_valign(dot_, GTK_ALIGN_CENTER);
    g_signal_connect(dot_, "draw", G_CALLBACK(&GtkPopup::draw), this);
    gtk_box_pack_start(GTK_BOX(box), dot_, FALSE, FALSE, 0);
    // The dot's area is painted by draw(), not by CSS, so it needs the background as a colour of
    // its own.
    parse_colour(look.background, background_);
    parse_colour(look.first_dot, dot_colour_);

    label_ = gtk_label_new("");
    gtk_widget_set_margin_start(label_, look.label_gap_px);
    add_css(label_, "label { color: " + look.text_colour + "; font-family: " + kFonts + "; font-size: " +
                        std::to_string(look.font_size_pt) + "pt; }");
    gtk_box_pack_start(GTK_BOX(box), label_, FALSE, FALSE, 0);
    // Shows the box and its children but not the window, which stays hidden until show().
    gtk_widget_show_all(box);
  }
  ~GtkPopup() override { gtk_widget_destroy(window_); }

  bool set_opacity(double opacity) override {
    gtk_widget_set_opacity(window_, opacity);
    // GTK reports no result for this call, so there is no refusal to pass on.
    return true;
  }
  void set_dot(std::string_view colour) override {
    // Thrown before a redraw is asked for. On success the dot changes on screen only when the main
    // loop next draws it.
    if (!parse_colour(colour, dot_colour_)) throw ToolkitError("цвет не разобран: " + std::string(colour));
    gtk_widget_queue_draw(dot_);
  }
  void set_text(std::string_view text) override {
    gtk_label_set_text(GTK_LABEL(label_), std::string(text).c_str());
    // GTK raises 1 × 1 to the smallest size the content allows, so after a long text the window
    // shrinks again for a short one.
    gtk_window_resize(GTK_WINDOW(window_), 1, 1);  // back to the content's size
  }
  Size size() override {
    GtkRequisition natural{};
    // Asks the content for its natural size instead of reading the window's last allocation, so a
    // text set just before is already counted.
    gtk_widget_get_preferred_size(window_, nullptr, &natural);
    return {natural.width, natural.height};
  }
  void move(int x, int y) override { gtk_window_move(GTK_WINDOW(window_), x, y); }
  void show() override { gtk_widget_show(window_); }
  void hide() override { gtk_widget_hide(window_); }

 private:
  // Static because GTK calls it as a plain C function; `self` is the pointer given when the signal
  // was connected.
  static gboolean draw(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* p = static_cast<GtkPopup*>(self);
    // The whole area is filled first, so nothing of the previous dot remains around the new one.
    gdk_cairo_set_source_rgba(cr, &p->background_);
    cairo_paint(cr);
    // The circle of the box (2, 2)-(11, 11): centre 6.5, radius 4.5.
    gdk_cairo_set_source_rgba(cr, &p->dot_colour_);
    // Coordinates are pixels from the area's own corner and do not follow look.dot_px.
    cairo_arc(cr, 6.5, 6.5, 4.5, 0, 2 * G_PI);
    cairo_fill(cr);
    // TRUE tells GTK that the drawing is done and stops further handlers.
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  GtkWidget* dot_ = nullptr;
  GtkWidget* label_ = nullptr;
  GdkRGBA background_{};
  GdkRGBA dot_colour_{};
};

// A window with two tabs: the form, built row by row from the layout, and the history with its
// search bar. Signals carry `this` and look up handlers_ when they fire, so set_handlers() may
// come after the window is built and shown.
class GtkSettings : public SettingsView {
 public:
  explicit GtkSettings(const SettingsLayout& layout) : kinds_() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), layout.title.c_str());
    // On a toplevel the size request acts as the smallest size the user can shrink it to.
    gtk_widget_set_size_request(window_, layout.min_size.width, layout.min_size.height);

    GtkWidget* notebook = gtk_notebook_new();
    gtk_container_set_border_width(GTK_CONTAINER(notebook), 8);
    gtk_container_add(GTK_CONTAINER(window_), notebook);

    GtkWidget* grid = gtk_grid_new();
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), grid, gtk_label_new(layout.form_tab.c_str()));
    int row = 0;
    // One grid row for each field: label in column 0, control in column 1.
    for (const FormField& f : layout.fields) {
      attach_label(grid, f.label, row);
      GtkWidget* control = nullptr;
      switch (f.kind) {
        case FieldKind::check:
          control = gtk_check_button_new();
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(control), f.checked);
          gtk_widget_set_halign(control, GTK_ALIGN_START);
          break;
        case FieldKind::combo: {
          control = gtk_combo_box_text_new_with_entry();
          for (const std::string& c : f.choices) gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(control), c.c_str());
          // The entry is the combo's child. The value is set and later read there, not through the
          // selected item, so a text that is not among the choices is kept too.
          GtkWidget* entry = gtk_bin_get_child(GTK_BIN(control));
          gtk_entry_set_text(GTK_ENTRY(entry), f.text.c_str());
          gtk_entry_set_width_chars(GTK_ENTRY(entry), 38);
          gtk_widget_set_hexpand(control, TRUE);
          break;
        }
        // An integer field is a plain entry: nothing here checks for digits, and fields() hands
        // back the text as typed.
        case FieldKind::entry:
        case FieldKind::integer:
          control = gtk_entry_new();
          gtk_entry_set_text(GTK_ENTRY(control), f.text.c_str());
          gtk_entry_set_width_chars(GTK_ENTRY(control), 40);
          gtk_widget_set_hexpand(control, TRUE);
          break;
      }
      gtk_widget_set_margin_start(control, 8);
      gtk_widget_set_margin_end(control, 8);
      gtk_grid_attach(GTK_GRID(grid), control, 1, row, 1, 1);
      // controls_ and kinds_ must grow together, since fields() uses one index for both to know
      // how to read a control.
      controls_.push_back(control);
      kinds_.push_back(f.kind);
      ++row;
    }
    // Kept out of controls_, so it does not show up in fields(); autostart() reads it.
    attach_label(grid, layout.autostart_label, row);
    autostart_ = gtk_check_button_new();
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autostart_), layout.autostart);
    gtk_widget_set_halign(autostart_, GTK_ALIGN_START);
    gtk_widget_set_margin_start(autostart_, 8);
    gtk_grid_attach(GTK_GRID(grid), autostart_, 1, row++, 1, 1);

    // Report and save share a row, so only the save button's line advances it. With 10 fields in
    // rows 0 to 9, autostart takes row 10, the buttons row 11 and the status row 12.
    GtkWidget* report = button(layout.report_button, GTK_ALIGN_START, &GtkSettings::on_report);
    gtk_grid_attach(GTK_GRID(grid), report, 0, row, 1, 1);
    GtkWidget* save = button(layout.save_button, GTK_ALIGN_END, &GtkSettings::on_save);
    gtk_grid_attach(GTK_GRID(grid), save, 1, row++, 1, 1);

    status_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_widget_set_halign(status_, GTK_ALIGN_START);
    // Goes through GTK's four margin setters, which have the same signature, to give each side 8
    // pixels.
    for (auto margin : {gtk_widget_set_margin_start, gtk_widget_set_margin_end, gtk_widget_set_margin_top,
                        gtk_widget_set_margin_bottom}) {
      margin(status_, 8);
    }
    add_css(status_, "label { color: " + layout.status_colour + "; }");
    // Spans both columns so that a long status wraps at the form's width instead of widening the
    // label column.
    gtk_grid_attach(GTK_GRID(grid), status_, 0, row, 2, 1);

    GtkWidget* history = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), history, gtk_label_new(layout.history_tab.c_str()));
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_set_border_width(GTK_CONTAINER(bar), 8);
    gtk_box_pack_start(GTK_BOX(history), bar, FALSE, FALSE, 0);
    search_ = gtk_entry_new();
    // Enter in the search field runs the same handler as the search button. The plus sign turns
    // the lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect(search_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer self) {
                       static_cast<GtkSettings*>(self)->call(static_cast<GtkSettings*>(self)->handlers_.search);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(bar), search_, TRUE, TRUE, 0);
    GtkWidget* find = gtk_button_new_with_label(layout.search_button.c_str());
    g_signal_connect(find, "clicked", G_CALLBACK(&GtkSettings::on_search), this);
    gtk_widget_set_margin_start(find, 8);
    gtk_box_pack_start(GTK_BOX(bar), find, FALSE, FALSE, 0);

    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_widget_set_margin_start(scroll, 8);
    gtk_widget_set_margin_end(scroll, 8);
    gtk_widget_set_margin_bottom(scroll, 8);
    // Expand and fill give the history text the height left over by the search bar, which is
    // packed without them.
    gtk_box_pack_start(GTK_BOX(history), scroll, TRUE, TRUE, 0);
    text_ = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(text_), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text_), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text_), GTK_WRAP_WORD);
    add_css(text_, std::string("textview { font-family: ") + kFonts + "; font-size: " +
                       std::to_string(layout.font_size_pt) + "pt; }");
    gtk_container_add(GTK_CONTAINER(scroll), text_);

    // Closing the window ends the loop.
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       // The widget is going away, so the pointer is cleared to keep the
                       // destructor from destroying it a second time.
                       static_cast<GtkSettings*>(self)->window_ = nullptr;
                       // The destructor can also bring us here with no loop running, and
                       // gtk_main_quit() is only valid inside one.
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    gtk_widget_show_all(window_);
  }
  ~GtkSettings() override {
    // Skipped when the user has already closed the window. Otherwise it emits "destroy", so the
    // handler above runs and also ends a loop that is still running.
    if (window_) gtk_widget_destroy(window_);
  }

  // Returns one state for each layout field, in layout order. A check box fills only `checked`,
  // with an empty text; the other kinds fill only `text`, with `checked` false.
  std::vector<FieldState> fields() override {
    std::vector<FieldState> out;
    for (std::size_t i = 0; i < controls_.size(); ++i) {
      GtkWidget* c = controls_[i];
      switch (kinds_[i]) {
        case FieldKind::check:
          out.push_back({"", gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c)) != FALSE});
          break;
        case FieldKind::combo:
          out.push_back({gtk_entry_get_text(GTK_ENTRY(gtk_bin_get_child(GTK_BIN(c)))), false});
          break;
        case FieldKind::entry:
        case FieldKind::integer:
          out.push_back({gtk_entry_get_text(GTK_ENTRY(c)), false});
          break;
      }
    }
    return out;
  }
  bool autostart() override { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(autostart_)) != FALSE; }
  std::string search_text() override { return gtk_entry_get_text(GTK_ENTRY(search_)); }
  void set_status(std::string_view text) override { gtk_label_set_text(GTK_LABEL(status_), std::string(text).c_str()); }
  void set_history(std::string_view text) override {
    // The length is passed along, so the text needs no terminator; GTK expects it to be UTF-8.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text_)), text.data(), static_cast<gint>(text.size()));
  }
  // Replaces the whole set; a member left empty makes its button do nothing.
  void set_handlers(SettingsHandlers handlers) override { handlers_ = std::move(handlers); }

 private:
  static void attach_label(GtkWidget* grid, const std::string& text, int row) {
    GtkWidget* label = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_set_margin_start(label, 8);
    gtk_widget_set_margin_end(label, 8);
    gtk_widget_set_margin_top(label, 4);
    gtk_widget_set_margin_bottom(label, 4);
    gtk_grid_attach(GTK_GRID(grid), label, 0, row, 1, 1);
  }
  // `clicked` is a static member function that gets `this` back as its second argument. The caller
  // places the returned button in the grid, which then owns it.
  GtkWidget* button(const std::string& text, GtkAlign align, void (*clicked)(GtkButton*, gpointer)) {
    GtkWidget* b = gtk_button_new_with_label(text.c_str());
    gtk_widget_set_halign(b, align);
    gtk_widget_set_margin_start(b, 8);
    gtk_widget_set_margin_end(b, 8);
    gtk_widget_set_margin_top(b, 12);
    gtk_widget_set_margin_bottom(b, 12);
    g_signal_connect(b, "clicked", G_CALLBACK(clicked), this);
    return b;
  }
  // A C callback must not let an exception through GTK's frames.
  void call(const std::function<void()>& handler) {
    // An empty handler is skipped, and whatever a handler throws is dropped here, so a handler has
    // to report its own failures, for example through set_status().
    try {
      if (handler) handler();
    } catch (...) {
    }
  }
  static void on_save(GtkButton*, gpointer self) { static_cast<GtkSettings*>(self)->call(static_cast<GtkSettings*>(self)->handlers_.save); }
  static void on_report(GtkButton*, gpointer self) {
    static_cast<GtkSettings*>(self)->call(static_cast<GtkSettings*>(self)->handlers_.report);
  }
  static void on_search(GtkButton*, gpointer self) {
    static_cast<GtkSettings*>(self)->call(static_cast<GtkSettings*>(self)->handlers_.search);
  }

  GtkWidget* window_ = nullptr;
  std::vector<GtkWidget*> controls_;
  std::vector<FieldKind> kinds_;
  GtkWidget* autostart_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* search_ = nullptr;
  GtkWidget* text_ = nullptr;
  SettingsHandlers handlers_;
};

// Windows, timers and the loop all use GLib's default main context, so one gtk_main() serves them
// all. The toolkit owns its pending timers; the views belong to whoever asked for them.
class GtkToolkit : public Toolkit {
 public:
  GtkToolkit() = default;
  ~GtkToolkit() override {
    // GLib holds a raw pointer to each Timer, so the sources must be removed before the map frees
    // them.
    for (const auto& [id, timer] : timers_) g_source_remove(timer->source);
    timers_.clear();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);  // the last releases, here
  }

  std::unique_ptr<Popup> create_popup(const PopupLook& look) override { return std::make_unique<GtkPopup>(look); }
  std::unique_ptr<SettingsView> create_settings(const SettingsLayout& layout) override {
    return std::make_unique<GtkSettings>(layout);
  }
  Size screen_size() override {
    GdkDisplay* display = gdk_display_get_default();
    // A display may name no primary monitor; then the first one stands in. Without a display or
    // any monitor the call throws.
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) throw ToolkitError("нет монитора");
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    // Only the size is returned; the monitor's position within a larger desktop is dropped.
    return {r.width, r.height};
  }
  TimerId after(int delay_ms, std::function<void()> fn) override {
    const TimerId id = next_id_++;
    // The Timer is allocated on its own so that the address given to GLib stays valid when the map
    // changes. `source` starts at 0 because its id is known only after g_timeout_add; the timer
    // cannot fire in between, since it fires from this thread's main loop.
    auto timer = std::make_unique<Timer>(Timer{this, id, std::move(fn), 0});
    timer->source = g_timeout_add(static_cast<guint>(delay_ms), &GtkToolkit::fire, timer.get());
    timers_.emplace(id, std::move(timer));
    return id;
  }
  bool cancel(TimerId id) override {
    const auto it = timers_.find(id);
    // False for an id that was never given out, was cancelled before, or whose callback has
    // started.
    if (it == timers_.end()) return false;
    g_source_remove(it->second->source);
    timers_.erase(it);
    return true;
  }
  // Handles up to 200 pending events without blocking. Timers and button handlers can run inside
  // this call, so the caller's state may have changed when it returns.
  void update_idletasks() override {
    // Bounded: a busy display must not hold a tick.
    for (int i = 0; i < 200 && gtk_events_pending(); ++i) gtk_main_iteration_do(FALSE);
  }
  // Blocks until quit() or the closing of the settings window ends the loop.
  void run() override { gtk_main(); }
  void quit() override { gtk_main_quit(); }

 private:
  // What fire() needs, since GLib passes a single pointer. `id` is the number callers know,
  // `source` is GLib's own; the two are unrelated.
  struct Timer {
    GtkToolkit* tk;
    TimerId id;
    std::function<void()> fn;
    guint source;
  };
  static gboolean fire(gpointer data) {
    auto* t = static_cast<Timer*>(data);
    GtkToolkit* tk = t->tk;
    // The entry is there: cancel() and the destructor remove the source together with it, so a
    // timer that fires is still in the map.
    const auto it = tk->timers_.find(t->id);
    std::unique_ptr<Timer> own = std::move(it->second);  // spent: cancel() now says so
    // Erased before the callback, which may call after() or cancel() and change the map; `own`
    // keeps the function alive until it returns.
    tk->timers_.erase(it);
    try {
      own->fn();
    } catch (...) {
      // a timer's failure stays inside it
    }
    // Makes the timer fire once: GLib removes the source itself, so g_source_remove must not be
    // called for it.
    return G_SOURCE_REMOVE;
  }

  TimerId next_id_ = 1;
  std::map<TimerId, std::unique_ptr<Timer>> timers_;
};

}  // namespace

// The module's one entry point, called by ui/gtk/module_loader.cpp: the toolkit, or null with
// the reason in `error` (no exception crosses the module's edge).
extern "C" __attribute__((visibility("default"))) Toolkit* quillory_gtk_toolkit(std::string* error) {
  // gtk_init would end the process when no display opens; the _check form returns false, so the
  // engine can report it.
  if (!gtk_init_check(nullptr, nullptr)) {
    // Read only for the message: an unset or empty variable is reported as not set.
    const char* display = std::getenv("DISPLAY");
    *error = std::string("не удалось открыть дисплей ") + (display && *display ? display : "(DISPLAY не задан)");
    return nullptr;
  }
  // Ownership goes to the caller, which puts the pointer in a unique_ptr.
  return new GtkToolkit();
}

}  // namespace ui
