// The legacy windows on Win32 and the common controls. Every window and timer belongs to the
// thread that loaded the toolkit and runs its message loop.
// The overlay is a layered tool window that never activates (WS_EX_NOACTIVATE, shown with
// SW_SHOWNOACTIVATE): insertion goes to the foreground window, so a status must never take it.
#include "ui/toolkit.hpp"

// The engine builds without GDI by default; the legacy windows draw with it.
#undef NOGDI
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/win32/win32.hpp"

namespace ui {

namespace {

using platform::win32::narrow;
using platform::win32::widen;

// CreateWindowExW finds the window procedure by these names, so register_classes has to run before
// any of the windows below is created.
constexpr wchar_t kPopupClass[] = L"QuilloryOverlay";
constexpr wchar_t kSettingsClass[] = L"QuillorySettings";
constexpr wchar_t kTimerClass[] = L"QuilloryTimers";

// Takes exactly "#rrggbb" and throws ToolkitError for another length or first character. COLORREF
// keeps red in the low byte, so the parts are picked out by shifts: "#ff8000" parses to 0xff8000
// and gives RGB(255, 128, 0), stored as 0x0080ff.
COLORREF colour_of(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') throw ToolkitError("цвет не разобран: " + std::string(hex));
  const unsigned long v = std::stoul(std::string(hex.substr(1)), nullptr, 16);
  return RGB((v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

HFONT make_font(const std::string& family, int size_pt) {
  HDC screen = GetDC(nullptr);
  // A negative height asks for the character height without the internal leading, which is what a
  // point size means. At 96 dpi, 10 pt gives MulDiv(10, 96, 72) = 13, passed as -13.
  const int height = -MulDiv(size_pt, GetDeviceCaps(screen, LOGPIXELSY), 72);
  ReleaseDC(nullptr, screen);
  // The caller owns the returned font and must release it with DeleteObject once no window or
  // device context uses it.
  return CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, widen(family).c_str());
}

std::wstring window_text(HWND hwnd) {
  // The reported length leaves out the terminating null, hence the extra character. The resize
  // then cuts the buffer to what was really copied, so an empty control gives an empty string.
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The window keeps a raw pointer to this object in GWLP_USERDATA, so the object must stay at one
// address for as long as the window lives.
class Win32Popup : public Popup {
 public:
  explicit Win32Popup(const PopupLook& look) : look_(look) {
    // The colours are parsed before the font and the window are made, so a bad colour throws while
    // there is nothing to release.
    background_ = colour_of(look.background);
    text_colour_ = colour_of(look.text_colour);
    dot_ = colour_of(look.first_dot);
    font_ = make_font(look.font_family, look.font_size_pt);
    hwnd_ = CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kPopupClass, L"",
                            WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!hwnd_) {
      DeleteObject(font_);
      throw ToolkitError("окно оверлея не создано (код " + std::to_string(GetLastError()) + ")");
    }
    // A layered window does not appear until its attributes are set once. 255 makes it fully
    // opaque, and it stays so if a later set_opacity is refused.
    SetLayeredWindowAttributes(hwnd_, 0, 255, LWA_ALPHA);
    fit();
  }
  ~Win32Popup() override {
    // The destructor does not run if the constructor throws, so hwnd_ is a created window here.
    DestroyWindow(hwnd_);
    DeleteObject(font_);
  }

  bool set_opacity(double opacity) override {
    // Expects 0 to 1, since the cast to a byte does not clamp. 0.92 becomes 234.6 and is rounded
    // to 235.
    const auto alpha = static_cast<BYTE>(std::lround(opacity * 255));
    return SetLayeredWindowAttributes(hwnd_, 0, alpha, LWA_ALPHA) != FALSE;
  }
  void set_dot(std::string_view colour) override {
    dot_ = colour_of(colour);
    // Nothing is drawn here: the window is marked as stale and paint() picks up the new colour at
    // the next WM_PAINT.
    InvalidateRect(hwnd_, nullptr, TRUE);
  }
  void set_text(std::string_view text) override {
    text_ = widen(text);
    // The size follows the text at once, so a caller can read size() right after set_text and
    // place the window by it.
    fit();
    InvalidateRect(hwnd_, nullptr, TRUE);
  }
  Size size() override {
    RECT r{};
    GetWindowRect(hwnd_, &r);
    return {r.right - r.left, r.bottom - r.top};
  }
  void move(int x, int y) override {
    // Names HWND_TOPMOST again, which also lifts the popup above other topmost windows at each
    // move.
    SetWindowPos(hwnd_, HWND_TOPMOST, x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }
  void show() override {
    ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
    // Paints now instead of waiting for the message loop, so the popup does not appear with stale
    // content.
    UpdateWindow(hwnd_);
  }
  void hide() override { ShowWindow(hwnd_, SW_HIDE); }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      // The last argument of CreateWindowExW arrives here as lpCreateParams. Storing it lets later
      // messages find their object; until then self is null, which is why WM_PAINT tests it.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Popup*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // A mouse click would otherwise activate the popup, since WS_EX_NOACTIVATE and the show flag
    // do not answer this message.
    if (msg == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
    if (msg == WM_PAINT && self) {
      self->paint(hwnd);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 private:
  // The window takes the size of its content: inner space, the dot, the gap, the label.
  void fit() {
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    SIZE extent{};
    // With no text, a space is measured to get the font's line height, so the popup does not
    // change height when the first status arrives. Its width is left out of the sum below.
    const std::wstring measured = text_.empty() ? L" " : text_;
    GetTextExtentPoint32W(dc, measured.c_str(), static_cast<int>(measured.size()), &extent);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    // With the default look, a label measuring 100 by 16 gives 10 + 12 + 8 + 100 + 10 = 140 wide
    // and max(12, 16) + 2 * 6 = 28 high. With no text the width is 40, the gap included.
    const int width = look_.pad_x + look_.dot_px + look_.label_gap_px + (text_.empty() ? 0 : extent.cx) + look_.pad_x;
    const int height = std::max<int>(look_.dot_px, extent.cy) + 2 * look_.pad_y;
    SetWindowPos(hwnd_, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    // The popup's class has no background brush, so the whole client area has to be filled here.
    HBRUSH back = CreateSolidBrush(background_);
    FillRect(dc, &client, back);
    DeleteObject(back);
    const int top = (client.bottom - look_.dot_px) / 2;
    HBRUSH dot = CreateSolidBrush(dot_);
    HGDIOBJ old_brush = SelectObject(dc, dot);
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    // The circle of the canvas box (2, 2)-(11, 11); Ellipse leaves out the right and bottom edge.
    Ellipse(dc, look_.pad_x + 2, top + 2, look_.pad_x + 12, top + 12);
    // The old pen and brush go back first, because a brush still selected into a device context
    // must not be deleted.
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(dot);
    HGDIOBJ old_font = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, text_colour_);
    RECT text{look_.pad_x + look_.dot_px + look_.label_gap_px, 0, client.right, client.bottom};
    // DT_VCENTER works only together with DT_SINGLELINE, and DT_NOPREFIX keeps an ampersand in a
    // status from turning into an underline.
    DrawTextW(dc, text_.c_str(), static_cast<int>(text_.size()), &text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old_font);
    EndPaint(hwnd, &ps);
  }

  PopupLook look_;
  HWND hwnd_ = nullptr;
  HFONT font_ = nullptr;
  COLORREF background_{}, text_colour_{}, dot_{};
  std::wstring text_;
};

// The page controls are siblings of the tab control, all children of window_, and select()
// switches pages by showing one list and hiding the other. The window and the search field's
// subclass hold a raw pointer to this object, so it must not move.
class Win32Settings : public SettingsView {
 public:
  explicit Win32Settings(const SettingsLayout& layout) : layout_(layout) {
    // The fonts come before the controls, because child() hands font_ to each control it creates.
    font_ = make_font("Segoe UI", 9);
    history_font_ = make_font(layout.font_family, layout.font_size_pt);
    status_colour_ = colour_of(layout.status_colour);
    window_ = CreateWindowExW(0, kSettingsClass, widen(layout.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, 640, 700, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window_) throw ToolkitError("окно настроек не создано (код " + std::to_string(GetLastError()) + ")");
    tabs_ = child(WC_TABCONTROLW, L"", WS_CLIPSIBLINGS, 8, 8, 600, 640);
    for (const std::string* name : {&layout.form_tab, &layout.history_tab}) {
      // TCITEMW wants a writable buffer, hence the local copy. The item count serves as the insert
      // position, so the form becomes tab 0 and the history tab 1, the numbers select() relies on.
      std::wstring text = widen(*name);
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = text.data();
      SendMessageW(tabs_, TCM_INSERTITEMW, SendMessageW(tabs_, TCM_GETITEMCOUNT, 0, 0), reinterpret_cast<LPARAM>(&item));
    }
    build_form();
    build_history();
    select(0);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
  }
  ~Win32Settings() override {
    // When the user has closed the window, WM_DESTROY has already cleared window_, so it is not
    // destroyed twice. The fonts go last, as the controls use them without owning them.
    if (window_) DestroyWindow(window_);
    DeleteObject(font_);
    DeleteObject(history_font_);
  }

  // Pairs controls_[i] with layout_.fields[i], as build_form adds one control for each field in
  // the same order. The controls vanish with the window, so their values must be read while it is
  // open.
  std::vector<FieldState> fields() override {
    std::vector<FieldState> out;
    for (std::size_t i = 0; i < controls_.size(); ++i) {
      if (layout_.fields[i].kind == FieldKind::check) {
        out.push_back({"", SendMessageW(controls_[i], BM_GETCHECK, 0, 0) == BST_CHECKED});
      } else {
        // For a combo box this is the text of its edit part, which need not be one of the choices.
        // Integer rows also come back as typed; parsing is left to the caller.
        out.push_back({narrow(window_text(controls_[i])), false});
      }
    }
    return out;
  }
  bool autostart() override { return SendMessageW(autostart_, BM_GETCHECK, 0, 0) == BST_CHECKED; }
  std::string search_text() override { return narrow(window_text(search_)); }
  void set_status(std::string_view text) override { SetWindowTextW(status_, widen(text).c_str()); }
  void set_history(std::string_view text) override {
    std::wstring wide;
    for (wchar_t c : widen(text)) {  // the edit control breaks lines at CR LF
      // Expects bare LF line ends: "a\nb" becomes "a\r\nb".
      if (c == L'\n') wide += L'\r';
      wide += c;
    }
    SetWindowTextW(history_, wide.c_str());
  }
  void set_handlers(SettingsHandlers handlers) override { handlers_ = std::move(handlers); }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Settings*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages, WM_GETMINMAXINFO among them, arrive before WM_NCCREATE has stored the
    // pointer, and the cases below need the object.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        info->ptMinTrackSize = {self->layout_.min_size.width, self->layout_.min_size.height};
        return 0;
      }
      case WM_NOTIFY:
        // The tab control has already changed its selection when it sends TCN_SELCHANGE, so the
        // current index is the page to show.
        if (reinterpret_cast<NMHDR*>(lp)->hwndFrom == self->tabs_ && reinterpret_cast<NMHDR*>(lp)->code == TCN_SELCHANGE) {
          self->select(static_cast<int>(SendMessageW(self->tabs_, TCM_GETCURSEL, 0, 0)));
        }
        return 0;
      case WM_COMMAND:
        // The controls are created without ids, so the sender is told by its handle. Check boxes
        // send BN_CLICKED too and match none of the three buttons.
        if (HIWORD(wp) == BN_CLICKED) {
          const HWND from = reinterpret_cast<HWND>(lp);
          if (from == self->save_) self->call(self->handlers_.save);
          if (from == self->report_) self->call(self->handlers_.report);
          if (from == self->find_) self->call(self->handlers_.search);
        }
        return 0;
      case WM_CTLCOLORSTATIC:
        // The labels and the read-only history area send this message as well, so the handle is
        // compared and the others keep their default colours. The system brush returned here is
        // not ours to delete.
        if (reinterpret_cast<HWND>(lp) == self->status_) {
          SetTextColor(reinterpret_cast<HDC>(wp), self->status_colour_);
          SetBkColor(reinterpret_cast<HDC>(wp), GetSysColor(COLOR_BTNFACE));
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
        }
        break;
      case WM_DESTROY:
        // Tells the destructor that the window is gone. The default handling of WM_CLOSE destroys
        // the window, so the close button ends up here.
        self->window_ = nullptr;
        PostQuitMessage(0);  // closing the window ends the loop
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 private:
  HWND child(const wchar_t* cls, const std::wstring& text, DWORD style, int x, int y, int w, int h, DWORD ex = 0) {
    HWND c = CreateWindowExW(ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, window_, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
    // WM_SETFONT does not pass ownership: the control goes on using font_, which must outlive it.
    SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    return c;
  }
  void build_form() {
    // Control column: 24 + 250 + 8 = 282. With 15 fields the rows run from y = 44 in steps of 30,
    // the autostart box lands at 494, the buttons at 536 and the status line at 576 to 616. The
    // tab control ends at 648, so added rows need a taller layout.
    constexpr int kLeft = 24, kLabelWidth = 250, kControlX = kLeft + kLabelWidth + 8, kControlWidth = 300, kRow = 30;
    int y = 44;
    for (const FormField& f : layout_.fields) {
      form_.push_back(child(L"STATIC", widen(f.label), SS_LEFT, kLeft, y + 4, kLabelWidth, 20));
      HWND c = nullptr;
      switch (f.kind) {
        case FieldKind::check:
          c = child(L"BUTTON", L"", BS_AUTOCHECKBOX | WS_TABSTOP, kControlX, y, 24, 24);
          SendMessageW(c, BM_SETCHECK, f.checked ? BST_CHECKED : BST_UNCHECKED, 0);
          break;
        case FieldKind::combo:
          // The height of 200 covers the opened list as well; the closed box takes its height from
          // the font.
          c = child(L"COMBOBOX", L"", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP, kControlX, y, kControlWidth, 200);
          for (const std::string& choice : f.choices) {
            SendMessageW(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(widen(choice).c_str()));
          }
          // Set as free text after the choices are in, so a configured value outside the list is
          // still shown and kept on saving.
          SetWindowTextW(c, widen(f.text).c_str());
          break;
        case FieldKind::entry:
        case FieldKind::integer:
          c = child(L"EDIT", widen(f.text), ES_AUTOHSCROLL | WS_TABSTOP, kControlX, y, kControlWidth, 24, WS_EX_CLIENTEDGE);
          break;
      }
      // controls_ holds just the controls with a field's value, while form_ also takes labels and
      // buttons, since it lists what select() shows and hides. A label in controls_ would shift
      // the indexes fields() relies on.
      controls_.push_back(c);
      form_.push_back(c);
      y += kRow;
    }
    form_.push_back(child(L"STATIC", widen(layout_.autostart_label), SS_LEFT, kLeft, y + 4, kLabelWidth, 20));
    autostart_ = child(L"BUTTON", L"", BS_AUTOCHECKBOX | WS_TABSTOP, kControlX, y, 24, 24);
    SendMessageW(autostart_, BM_SETCHECK, layout_.autostart ? BST_CHECKED : BST_UNCHECKED, 0);
    form_.push_back(autostart_);
    y += kRow + 12;
    report_ = child(L"BUTTON", widen(layout_.report_button), BS_PUSHBUTTON | WS_TABSTOP, kLeft, y, 200, 28);
    save_ = child(L"BUTTON", widen(layout_.save_button), BS_PUSHBUTTON | WS_TABSTOP, kControlX + kControlWidth - 140, y, 140, 28);
    form_.push_back(report_);
    form_.push_back(save_);
    y += 28 + 12;
    status_ = child(L"STATIC", L"", SS_LEFT, kLeft, y, kControlX + kControlWidth - kLeft, 40);
    form_.push_back(status_);
  }
  void build_history() {
    search_ = child(L"EDIT", L"", ES_AUTOHSCROLL | WS_TABSTOP, 24, 44, 460, 24, WS_EX_CLIENTEDGE);
    // A single-line edit control does not report Enter to its parent, so its messages pass through
    // search_proc first, with this object as the extra data.
    SetWindowSubclass(search_, &Win32Settings::search_proc, 1, reinterpret_cast<DWORD_PTR>(this));
    find_ = child(L"BUTTON", widen(layout_.search_button), BS_PUSHBUTTON | WS_TABSTOP, 492, 42, 100, 28);
    history_ = child(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, 24, 80, 568, 556,
                     WS_EX_CLIENTEDGE);
    // Replaces the font that child() has just set.
    SendMessageW(history_, WM_SETFONT, reinterpret_cast<WPARAM>(history_font_), TRUE);
    history_page_ = {search_, find_, history_};
  }
  void select(int page) {
    // Needed for the call from the constructor. After a user's click it changes nothing, and
    // TCM_SETCURSEL sends no TCN_SELCHANGE, so the handler is not entered again.
    SendMessageW(tabs_, TCM_SETCURSEL, page, 0);
    for (HWND c : form_) ShowWindow(c, page == 0 ? SW_SHOW : SW_HIDE);
    for (HWND c : history_page_) ShowWindow(c, page == 1 ? SW_SHOW : SW_HIDE);
  }
  // Enter in the search field does what the button does.
  static LRESULT CALLBACK search_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data) {
    // One press of Enter yields WM_KEYDOWN and then, through TranslateMessage, WM_CHAR. The search
    // runs on the first; the second is swallowed too, as the edit control would beep at it.
    if ((msg == WM_KEYDOWN || msg == WM_CHAR) && wp == VK_RETURN) {
      if (msg == WM_KEYDOWN) {
        auto* self = reinterpret_cast<Win32Settings*>(data);
        self->call(self->handlers_.search);
      }
      return 0;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
  }
  // A window procedure must not let an exception through the system's frames.
  void call(const std::function<void()>& handler) {
    try {
      // The window is already visible before set_handlers is called, so a handler may still be
      // empty.
      if (handler) handler();
    } catch (...) {
    }
  }

  // A copy, because the procedure and fields() read the layout long after the constructor's
  // argument may be gone.
  SettingsLayout layout_;
  HWND window_ = nullptr, tabs_ = nullptr, autostart_ = nullptr, report_ = nullptr, save_ = nullptr, status_ = nullptr;
  HWND search_ = nullptr, find_ = nullptr, history_ = nullptr;
  std::vector<HWND> controls_, form_, history_page_;
  HFONT font_ = nullptr, history_font_ = nullptr;
  COLORREF status_colour_{};
  SettingsHandlers handlers_;
};

// One hidden window receives the timers of this object, and timers_ holds each callback until it
// has run or is cancelled. run() pumps the messages of all windows on the thread, the timers'
// window included.
class Win32Toolkit : public Toolkit {
 public:
  Win32Toolkit() {
    // HWND_MESSAGE makes a message-only window: never visible, but able to receive WM_TIMER.
    // Having a window also lets after() choose the timer ids, since SetTimer ignores the given id
    // when it has no window.
    timers_window_ = CreateWindowExW(0, kTimerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), this);
    if (!timers_window_) throw ToolkitError("окно таймеров не создано (код " + std::to_string(GetLastError()) + ")");
  }
  ~Win32Toolkit() override {
    for (const auto& [id, fn] : timers_) KillTimer(timers_window_, id);
    timers_.clear();
    DestroyWindow(timers_window_);
  }

  std::unique_ptr<Popup> create_popup(const PopupLook& look) override { return std::make_unique<Win32Popup>(look); }
  std::unique_ptr<SettingsView> create_settings(const SettingsLayout& layout) override {
    return std::make_unique<Win32Settings>(layout);
  }
  Size screen_size() override { return {GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)}; }
  TimerId after(int delay_ms, std::function<void()> fn) override {
    const TimerId id = next_id_++;
    // Delays below USER_TIMER_MINIMUM (10 ms), zero and negative ones included, are raised to it.
    // The callback is stored after SetTimer succeeds; that is early enough, as WM_TIMER is
    // dispatched later by this same thread.
    if (!SetTimer(timers_window_, static_cast<UINT_PTR>(id), static_cast<UINT>(std::max(delay_ms, USER_TIMER_MINIMUM)), nullptr)) {
      throw ToolkitError("таймер не поставлен (код " + std::to_string(GetLastError()) + ")");
    }
    timers_.emplace(id, std::move(fn));
    return id;
  }
  bool cancel(TimerId id) override {
    const auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    KillTimer(timers_window_, static_cast<UINT_PTR>(id));
    timers_.erase(it);
    return true;
  }
  void update_idletasks() override {}  // sizes are computed when the text is set
  void run() override {
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error, and both end the loop. The null
    // window handle takes in messages of every window on this thread.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  void quit() override { PostQuitMessage(0); }

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Toolkit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == WM_TIMER && self) {
      // A Win32 timer repeats until it is killed. Killing it before the callback keeps it from
      // firing again if the callback runs a message loop of its own.
      KillTimer(hwnd, wp);  // one shot
      const auto it = self->timers_.find(static_cast<TimerId>(wp));
      // KillTimer does not remove a WM_TIMER already in the queue, so a cancelled timer can still
      // arrive here, without an entry.
      if (it == self->timers_.end()) return 0;
      // Moved out of the map before the call, so the callback may itself use after() or cancel()
      // without touching the function that is running.
      std::function<void()> fn = std::move(it->second);
      self->timers_.erase(it);  // spent: cancel() now says so
      try {
        fn();
      } catch (...) {
        // a timer's failure stays inside it
      }
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

 private:
  HWND timers_window_ = nullptr;
  // Starts at 1 because a timer id of zero is not valid.
  TimerId next_id_ = 1;
  std::map<TimerId, std::function<void()>> timers_;
};

void register_classes() {
  // Runs once per process and keeps the result: later calls skip the work, and after a failure
  // each of them throws again.
  static const bool registered = [] {
    // The tab control's class has to be registered by the common controls library before the
    // settings window can create one.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    struct Class {
      const wchar_t* name;
      WNDPROC proc;
      HBRUSH background;
    };
    for (const Class& c : {Class{kPopupClass, &Win32Popup::proc, nullptr},
                           Class{kSettingsClass, &Win32Settings::proc, GetSysColorBrush(COLOR_BTNFACE)},
                           Class{kTimerClass, &Win32Toolkit::proc, nullptr}}) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = c.proc;
      wc.hInstance = instance;
      wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
      wc.hbrBackground = c.background;
      wc.lpszClassName = c.name;
      // A class that already exists counts as success, so a repeated registration does no harm.
      if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    }
    return true;
  }();
  if (!registered) throw ToolkitError("классы окон не зарегистрированы");
}

}  // namespace

ToolkitLoader native_toolkit() {
  return {"Win32", []() -> std::unique_ptr<Toolkit> {
            // Nothing touches the system until load is called. The classes come first, as the
            // toolkit's constructor already creates a window.
            register_classes();
            return std::make_unique<Win32Toolkit>();
          }};
}

}  // namespace ui
