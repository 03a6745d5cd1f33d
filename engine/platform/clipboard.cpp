// clipboard.cpp: the text-only defaults of the clipboard's save, restore and offer, for
// clipboards that know no other forms.
#include "platform/desktop.hpp"

namespace platform {

ClipboardContent Clipboard::save(double) {
  ClipboardContent c;
  std::string text = get_text();
  if (text.empty()) return c;
  c.held = 1;
  c.forms.push_back({kClipboardUnicodeText, std::move(text)});
  return c;
}

void Clipboard::restore(const ClipboardContent& content) {
  for (const ClipboardForm& f : content.forms) {
    if (f.format == kClipboardUnicodeText) return set_text(f.bytes, false);
  }
  set_text("", false);
}

void Clipboard::offer_text(std::string_view text, WindowHandle) { set_text(text, true); }

void Clipboard::paste_sent() {}

bool Clipboard::wait_taken(double) { return true; }

void Clipboard::withdraw_offer(std::optional<ClipboardContent> then, double) {
  if (!then) return;
  try {
    restore(*then);
  } catch (const ClipboardError&) {
    // Nothing more can be done for content that cannot go back; the caller reports the paste.
  }
}

}  // namespace platform
