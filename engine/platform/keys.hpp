// keys.hpp: the hook facilities' vocabulary: key names and their Windows virtual-key codes,
// key combinations ("alt+shift+z") and mouse button names. Pure data and parsing; every
// platform implementation and the simulated desktop share it. Thread-safe (constant tables).
// Unknown names fail with UnknownKeyError.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// The argument errors of the hook facilities: an unknown key, button or combination, or a
/// handle the facility does not hold. Callers that tolerate a bad setting catch this base.
class HookArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class UnknownKeyError : public HookArgumentError {
 public:
  using HookArgumentError::HookArgumentError;
};
class UnknownHandleError : public HookArgumentError {
 public:
  using HookArgumentError::HookArgumentError;
};

// Windows virtual-key codes that the engine's own logic names.
namespace vk {
inline constexpr int kBack = 0x08;
inline constexpr int kTab = 0x09;
inline constexpr int kReturn = 0x0D;
inline constexpr int kShift = 0x10;
inline constexpr int kControl = 0x11;
inline constexpr int kMenu = 0x12;  // Alt
inline constexpr int kCapital = 0x14;
inline constexpr int kEscape = 0x1B;
inline constexpr int kSpace = 0x20;
inline constexpr int kLWin = 0x5B;
inline constexpr int kRWin = 0x5C;
inline constexpr int kLShift = 0xA0;
inline constexpr int kRShift = 0xA1;
inline constexpr int kLControl = 0xA2;
inline constexpr int kRControl = 0xA3;
inline constexpr int kLMenu = 0xA4;
inline constexpr int kRMenu = 0xA5;
inline constexpr int kPacket = 0xE7;  // carries a KEYEVENTF_UNICODE character
}  // namespace vk

// Flags of one synthetic key event, with the values of the Windows calls.
inline constexpr unsigned kKeyEventExtended = 0x1;
inline constexpr unsigned kKeyEventKeyUp = 0x2;
inline constexpr unsigned kKeyEventUnicode = 0x4;

/// Modifier groups; a side-less name ("ctrl") and both sided names belong to one group.
enum class ModGroup : std::uint8_t { None, Ctrl, Alt, Shift, Windows };

/// One named key: the codes that count as this key in hook events, and the code sent for it.
struct KeyDef {
  std::string name;           // canonical name ("caps lock")
  std::vector<int> match_vks; // any of these in an event is this key
  int send_vk = 0;            // the code keybd_event sends for this name
  ModGroup group = ModGroup::None;
};

/// The key of a name (lower case, one blank between words; a few aliases such as "escape",
/// "return", "control", "win"). Surrounding blanks and letter case are ignored. Throws
/// UnknownKeyError for a name that names no key.
KeyDef key_by_name(std::string_view name);
/// The same without throwing.
std::optional<KeyDef> find_key(std::string_view name);
/// The canonical name of a virtual-key code (the key that sends it), or "vk 0x..".
std::string vk_name(int vk);
/// The modifier group of a virtual-key code (ModGroup::None for other keys).
ModGroup group_of_vk(int vk);
/// Whether the key is extended (needs KEYEVENTF_EXTENDEDKEY when sent): arrows, Insert,
/// Delete, Home, End, Page Up/Down, right Ctrl/Alt, the Windows keys.
bool is_extended_vk(int vk);

/// Splits a combination at "+", trims and lower-cases each part, drops empty parts and
/// resolves each to its key. Throws UnknownKeyError for an unknown part or an empty text.
std::vector<KeyDef> parse_combination(std::string_view combo);

/// Mouse buttons the hook facility knows: "left", "right", "middle", "x" (X1, Back; also
/// "x1") and "x2" (Forward). Returns the canonical name; throws UnknownKeyError otherwise.
std::string mouse_button_by_name(std::string_view name);

}  // namespace platform
