// win32/sound.cpp: sound cues on Windows through Beep (kernel32, bound at link time, so
// preparing it never fails).
#include "platform/sound.hpp"

#include <windows.h>

#include <string>

namespace platform {

namespace {

std::string _last_error_text() {
  // Read first: the calls below may overwrite the thread's last error.
  const DWORD code = GetLastError();
  char* buf = nullptr;
  // The system allocates the text and stores its pointer in buf, hence the cast; LocalFree
  // releases it.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<LPSTR>(&buf), 0, nullptr);
  std::string text = n && buf ? std::string(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return "[WinError " + std::to_string(code) + "] " + text;
}

class Win32Sound final : public Sound {
 public:
  Os os() const override { return Os::windows; }
  std::optional<std::string> prepare_beep() override { return std::nullopt; }
  // Nullopt means success, a string the error. Beep is synchronous: a duration_ms of 200 holds the
  // calling thread about 200 ms.
  std::optional<std::string> beep(int frequency_hz, int duration_ms) override {
    if (Beep(static_cast<DWORD>(frequency_hz), static_cast<DWORD>(duration_ms))) return std::nullopt;
    return _last_error_text();
  }
  // Here nullopt means that no player was found, not success as in beep.
  std::optional<std::string> find_afplay() override { return std::nullopt; }
  std::optional<std::string> spawn_detached(const std::string&, const std::string&) override {
    return std::string("afplay есть только в macOS");
  }
};

}  // namespace

std::shared_ptr<Sound> system_sound() {
  // Built on the first call, even with threads racing; later calls share it.
  static const std::shared_ptr<Sound> instance = std::make_shared<Win32Sound>();
  return instance;
}

}  // namespace platform
