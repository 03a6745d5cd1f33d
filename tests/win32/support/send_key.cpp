// send_key: presses one virtual key (CapsLock by default) with SendInput, holds it, releases
// it. A process of its own, as a user's keyboard is to the engine's low-level hook.
//   send_key.exe [VK [HOLD_MS]]
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv) {
  const WORD vk = argc > 1 ? static_cast<WORD>(std::strtol(argv[1], nullptr, 0)) : VK_CAPITAL;
  const DWORD hold_ms = argc > 2 ? static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)) : 400;
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  if (SendInput(1, &in, sizeof in) != 1) return 1;
  Sleep(hold_ms);
  in.ki.dwFlags = KEYEVENTF_KEYUP;
  return SendInput(1, &in, sizeof in) == 1 ? 0 : 1;
}
