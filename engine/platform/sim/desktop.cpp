// sim/desktop.cpp: the simulated desktop's "system" side.
#include "platform/sim/desktop.hpp"

#include "base/text.hpp"

namespace platform::sim {

// ---- facilities ---------------------------------------------------------------------------

SimKeyboard::SimKeyboard(Desktop& desk, bool threaded) : Keyboard(!threaded), desk_(desk) {}

// The result has the layout of Windows' GetKeyState: the high bit says the key is held, the low
// bit that its toggle is on. Only CapsLock has a toggle here, so CapsLock held down with its light
// on reads 0x8001, and released with the light on 0x0001. The held set is filled by `_system_key`,
// so a press that a hook swallowed reads as not held.
std::int16_t SimKeyboard::key_state(int code) {
  std::lock_guard lock(desk_.mu_);
  if (desk_.fail_key_state) throw std::runtime_error("GetKeyState: отказ (симуляция)");
  std::int16_t s = desk_.sys_held_.count(code) ? static_cast<std::int16_t>(0x8000) : 0;
  if (code == vk::kCapital && desk_.caps_) s = static_cast<std::int16_t>(s | 1);
  return s;
}

// User and injected events share this road: hooks first, then the system. A swallowed event stops
// before `_system_key`, so it changes no window, no held key and no CapsLock light, and is missing
// from the `injected_` log too.
void SimKeyboard::_deliver(int code, bool down, bool injected, char16_t unit) {
  if (injected) note_injected(1);
  if (process_key(code, down, injected)) return;  // swallowed by a hook
  desk_._system_key(code, down, injected, unit);
}

void SimKeyboard::keybd_event(int code, unsigned, unsigned flags) {
  {
    // The lock covers only the switch and is released before `_deliver`, because hook handlers
    // must run without it: one that waits for another thread using the desktop would otherwise
    // block.
    std::lock_guard lock(desk_.mu_);
    if (desk_.fail_keybd_event) throw std::runtime_error("keybd_event: отказ (симуляция)");
  }
  _deliver(code, (flags & kKeyEventKeyUp) == 0, true, 0);
}

void SimKeyboard::send_input(std::span<const KeyInput> events) {
  {
    // The switch is tested once for the batch, so a failure throws before any event has been
    // delivered.
    std::lock_guard lock(desk_.mu_);
    if (desk_.fail_keybd_event) throw std::runtime_error("SendInput: отказ (симуляция)");
  }
  for (const auto& e : events) {
    const bool down = (e.flags & kKeyEventKeyUp) == 0;
    // A Unicode event carries one UTF-16 unit in `scan`, and its `vk` is not read. A character
    // above U+FFFF therefore takes two events, which `_system_key` joins.
    if (e.flags & kKeyEventUnicode) _deliver(vk::kPacket, down, true, static_cast<char16_t>(e.scan));
    else _deliver(e.vk, down, true, 0);
  }
}

void SimKeyboard::user_key(int code, bool down) { _deliver(code, down, false, 0); }

class SimWindows final : public WindowFunctions {
 public:
  explicit SimWindows(Desktop& d) : d_(d) {}
  WindowHandle foreground_window() override {
    std::lock_guard lock(d_.mu_);
    if (d_.fail_foreground_query) throw WindowError("GetForegroundWindow: отказ (симуляция)");
    return d_.focus_;
  }
  std::string window_text(WindowHandle hwnd) override {
    std::lock_guard lock(d_.mu_);
    if (d_.fail_window_text) throw WindowError("GetWindowTextW: отказ (симуляция)");
    auto it = d_.windows_.find(hwnd);
    // Closed windows stay in the map with `alive` false, so both tests are needed. An unknown or
    // closed handle gives empty text, not an error.
    return it == d_.windows_.end() || !it->second.alive ? std::string() : it->second.title;
  }
  bool is_window(WindowHandle hwnd) override {
    std::lock_guard lock(d_.mu_);
    auto it = d_.windows_.find(hwnd);
    return it != d_.windows_.end() && it->second.alive;
  }
  void set_foreground_window(WindowHandle hwnd) override {
    std::lock_guard lock(d_.mu_);
    if (d_.refuse_foreground) throw WindowError("SetForegroundWindow: отказано (симуляция)");
    // Returns without an error and without moving the focus, so a caller can notice it only by
    // asking for the foreground window again.
    if (d_.ignore_foreground) return;
    auto it = d_.windows_.find(hwnd);
    if (it != d_.windows_.end() && it->second.alive) d_.focus_ = hwnd;
  }

 private:
  Desktop& d_;
};

// The image form's format number (CF_DIB) and stand-in bytes.
constexpr std::uint32_t kImageFormat = 8;
constexpr const char* kImageBytes = "BM image";

class SimClipboard final : public Clipboard {
 public:
  explicit SimClipboard(Desktop& d) : d_(d) {}
  std::string get_text() override {
    std::lock_guard lock(d_.mu_);
    _open();
    // An empty clipboard and one that holds only an image both read as an empty string.
    return d_.clip_text_.value_or("");
  }
  void set_text(std::string_view text, bool transient) override {
    std::lock_guard lock(d_.mu_);
    _open();
    // Emptying comes first, so setting an empty text clears the clipboard, an image included, and
    // leaves the transient mark off.
    _empty();
    if (!text.empty()) {
      d_.clip_text_ = std::string(text);
      d_.clip_transient_ = transient;
    }
  }
  ClipboardContent save(double) override {
    std::lock_guard lock(d_.mu_);
    _open();
    // Only the forms are saved. The transient mark and a pending offer are not part of the
    // content, so `restore` brings the text back unmarked.
    ClipboardContent c;
    if (d_.clip_text_) c.forms.push_back({kClipboardUnicodeText, *d_.clip_text_});
    if (d_.clip_image_) c.forms.push_back({kImageFormat, kImageBytes});
    c.held = c.forms.size();
    return c;
  }
  void restore(const ClipboardContent& content) override {
    std::lock_guard lock(d_.mu_);
    _open();
    _empty();
    // Forms in other formats are skipped, and content without forms leaves the clipboard empty.
    for (const ClipboardForm& f : content.forms) {
      if (f.format == kClipboardUnicodeText) d_.clip_text_ = f.bytes;
      if (f.format == kImageFormat) d_.clip_image_ = true;
    }
  }
  void offer_text(std::string_view text, WindowHandle) override {
    std::lock_guard lock(d_.mu_);
    _open();
    _empty();
    // The text is stored at once, not rendered on demand. What makes it an offer is the flag,
    // which the first Ctrl+V that a window serves turns into `clip_taken_`.
    d_.clip_text_ = std::string(text);
    d_.clip_transient_ = true;
    d_.clip_offered_ = true;
  }
  // A paste on the simulated desktop happens inside the key event, so the answer is known.
  bool wait_taken(double) override {
    std::lock_guard lock(d_.mu_);
    return d_.clip_taken_;
  }
  // No paste comes late here: the withdrawn offer is replaced at once.
  void withdraw_offer(std::optional<ClipboardContent> then, double) override {
    {
      std::lock_guard lock(d_.mu_);
      // An offer that was pasted, or replaced by newer content, is no longer pending. `then` is
      // dropped in that case, so a text the user copied meanwhile is not overwritten.
      if (!d_.clip_offered_) return;
      d_.clip_offered_ = false;
    }
    if (then) restore(*then);
  }

 private:
  // Each clipboard call that opens the clipboard uses up one count of a switch. A busy failure
  // throws before the second counter is touched, so the two add up: with `clipboard_busy` 1 and
  // `clipboard_fail_call` 2, the first call fails, the second passes and the third fails. Callers
  // hold the lock already.
  void _open() {
    if (d_.clipboard_busy > 0) {
      --d_.clipboard_busy;
      throw ClipboardError("буфер обмена занят другой программой");
    }
    if (d_.clipboard_fail_call > 0 && --d_.clipboard_fail_call == 0)
      throw ClipboardError("буфер обмена занят другой программой");
  }
  // Clears the marks together with the forms, so new content inherits nothing from the old.
  // Callers must set their own flags after this call.
  void _empty() {
    d_.clip_image_ = false;
    d_.clip_text_.reset();
    d_.clip_transient_ = false;
    d_.clip_offered_ = false;
    d_.clip_taken_ = false;
  }
  Desktop& d_;
};

// ---- desktop ------------------------------------------------------------------------------

Desktop::Desktop(bool threaded_events) : threaded_(threaded_events) {
  // The keyboard, window and clipboard objects keep a reference to this desktop, so it must
  // outlive every shared pointer handed out by `services` or `keyboard`.
  kb_ = std::make_shared<SimKeyboard>(*this, threaded_);
  mouse_ = std::make_shared<SimMouse>(threaded_);
  win_ = std::make_shared<SimWindows>(*this);
  clip_ = std::make_shared<SimClipboard>(*this);
}

Desktop::~Desktop() = default;

WindowHandle Desktop::open_window(std::string title, std::string text) {
  std::lock_guard lock(mu_);
  // Handles run 0x1000, 0x1010, 0x1020 and are not reused, and 0 stays free to mean no foreground
  // window. The new window takes the focus.
  const WindowHandle h = next_hwnd_;
  next_hwnd_ += 0x10;
  Window w;
  w.title = std::move(title);
  w.text = std::move(text);
  windows_[h] = std::move(w);
  focus_ = h;
  return h;
}

void Desktop::close_window(WindowHandle hwnd) {
  std::lock_guard lock(mu_);
  // The entry is kept, so `text_of` can still read what a closed window held.
  windows_[hwnd].alive = false;
  if (focus_ == hwnd) focus_ = 0;
}

void Desktop::focus(WindowHandle hwnd) {
  std::lock_guard lock(mu_);
  // Sets the focus directly, past the foreground failure switches. With 0 or a closed window, keys
  // still change the held set but edit no text.
  focus_ = hwnd;
}

WindowHandle Desktop::focused() const {
  std::lock_guard lock(mu_);
  return focus_;
}

std::string Desktop::text_of(WindowHandle hwnd) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? std::string() : it->second.text;
}

void Desktop::set_selection(WindowHandle hwnd, std::string selection) {
  std::lock_guard lock(mu_);
  windows_[hwnd].selection = std::move(selection);
}

void Desktop::set_serves_copy(WindowHandle hwnd, bool serves) {
  std::lock_guard lock(mu_);
  windows_[hwnd].serves_copy = serves;
}

void Desktop::set_serves_paste(WindowHandle hwnd, bool serves) {
  std::lock_guard lock(mu_);
  windows_[hwnd].serves_paste = serves;
}

std::optional<std::string> Desktop::clipboard_text() const {
  std::lock_guard lock(mu_);
  return clip_text_;
}

void Desktop::set_clipboard_text(std::optional<std::string> text) {
  // Acts as another program would: it does not go through `_open`, so the failure counters stay as
  // they are, and it ends a pending offer.
  std::lock_guard lock(mu_);
  clip_text_ = std::move(text);
  clip_image_ = false;
  clip_transient_ = false;
  clip_offered_ = clip_taken_ = false;
}

void Desktop::set_clipboard_image() {
  std::lock_guard lock(mu_);
  clip_text_.reset();
  clip_image_ = true;
  clip_transient_ = false;
  clip_offered_ = clip_taken_ = false;
}

bool Desktop::clipboard_has_image() const {
  std::lock_guard lock(mu_);
  return clip_image_;
}

bool Desktop::clipboard_transient() const {
  std::lock_guard lock(mu_);
  return clip_transient_;
}

bool Desktop::clipboard_offer_pending() const {
  std::lock_guard lock(mu_);
  return clip_offered_;
}

// User keys enter as not injected, so hooks can tell them from the engine's own input and
// `injected` does not list them.
void Desktop::key_down(std::string_view name) { kb_->user_key(key_by_name(name).send_vk, true); }
void Desktop::key_up(std::string_view name) { kb_->user_key(key_by_name(name).send_vk, false); }
void Desktop::tap(std::string_view name) {
  key_down(name);
  key_up(name);
}
void Desktop::mouse_down(std::string_view button) { mouse_->user_button(mouse_button_by_name(button), true); }
void Desktop::mouse_up(std::string_view button) { mouse_->user_button(mouse_button_by_name(button), false); }

bool Desktop::caps_lock_on() const {
  std::lock_guard lock(mu_);
  return caps_;
}

void Desktop::set_caps_lock(bool on) {
  std::lock_guard lock(mu_);
  // Switches the light without a key event, so no hook sees it.
  caps_ = on;
}

std::vector<std::string> Desktop::injected() const {
  std::lock_guard lock(mu_);
  return injected_;
}

void Desktop::clear_injected() {
  std::lock_guard lock(mu_);
  injected_.clear();
}

Services Desktop::services() {
  Services s;
  // Each loader holds the shared pointer by value and returns the same object on every call.
  s.keyboard = [kb = kb_] { return std::static_pointer_cast<Keyboard>(kb); };
  s.mouse = [m = mouse_] { return std::static_pointer_cast<Mouse>(m); };
  s.windows = [w = win_] { return w; };
  s.clipboard = [c = clip_] { return c; };
  return s;
}

std::shared_ptr<SimKeyboard> Desktop::keyboard() { return kb_; }
std::shared_ptr<SimMouse> Desktop::mouse() { return mouse_; }

// Runs under the caller's lock. The selection is plain text without a position: its last
// occurrence is erased and the new text always goes to the end. With text "abc", selection "b" and
// input "X" the result is "acX".
void Desktop::_insert_text(const std::string& s) {
  auto it = windows_.find(focus_);
  if (it == windows_.end() || !it->second.alive) return;
  Window& w = it->second;
  if (!w.selection.empty()) {
    const auto pos = w.text.rfind(w.selection);
    if (pos != std::string::npos) w.text.erase(pos, w.selection.size());
    w.selection.clear();
  }
  w.text += s;
}

void Desktop::_system_key(int code, bool down, bool injected, char16_t unit) {
  std::lock_guard lock(mu_);
  if (injected) {
    if (code == vk::kPacket) {
      std::string label = down ? "char " : "char-up ";
      // Downs and ups keep separate halves, since a sender may interleave them: high down, high
      // up, low down, low up.
      char16_t& high = pending_high_[down ? 1 : 0];
      if (unit >= 0xD800 && unit < 0xDC00) {
        high = unit;
        injected_.push_back(label + "<high>");
      } else {
        char32_t c = unit;
        // For the units D83D DE00: 0x3D shifted left by 10 is 0xF400, and 0x10000 + 0xF400 + 0x200
        // gives U+1F600.
        if (unit >= 0xDC00 && unit < 0xE000 && high)
          c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
        high = 0;
        const std::string utf8 = core::text::encode_utf8(c);
        injected_.push_back(label + utf8);
        if (down) _insert_text(utf8);
      }
      return;
    }
    injected_.push_back(std::string(down ? "down " : "up ") + vk_name(code));
  }
  // Read before the set changes, so repeated downs of a held CapsLock switch the light once.
  const bool was_held = sys_held_.count(code) > 0;
  if (down) sys_held_.insert(code);
  else sys_held_.erase(code);
  if (!down) return;
  if (code == vk::kCapital && !was_held) caps_ = !caps_;
  // Ctrl together with Alt is left out of the shortcuts below; Windows reports AltGr as that pair.
  bool ctrl = false, alt = false;
  for (int h : sys_held_) {
    ctrl = ctrl || group_of_vk(h) == ModGroup::Ctrl;
    alt = alt || group_of_vk(h) == ModGroup::Alt;
  }
  auto it = windows_.find(focus_);
  if (it == windows_.end() || !it->second.alive) return;
  if (ctrl && !alt && code == 'V') {
    if (it->second.serves_paste && clip_text_) {
      _insert_text(*clip_text_);
      // Must be tested before the flag is cleared. Later pastes still insert the text but no
      // longer count as taking an offer.
      if (clip_offered_) clip_taken_ = true;
      clip_offered_ = false;
    }
  } else if (ctrl && !alt && code == 'C') {
    if (it->second.serves_copy && !it->second.selection.empty()) {
      clip_text_ = it->second.selection;
      clip_image_ = false;
      clip_transient_ = false;
      clip_offered_ = clip_taken_ = false;
    }
  } else if (!ctrl && !alt && code == vk::kReturn) {
    _insert_text("\n");
  } else if (!ctrl && !alt && code == vk::kBack) {
    // Removes one whole UTF-8 character: continuation bytes (10xxxxxx) first, then the lead byte.
    // For "П", bytes D0 9F, the loop drops 9F and the last step drops D0.
    auto& t = it->second.text;
    while (!t.empty() && (static_cast<unsigned char>(t.back()) & 0xC0) == 0x80) t.pop_back();
    if (!t.empty()) t.pop_back();
  }
}

}  // namespace platform::sim
