// shell.hpp: two services of the desktop shell the engine uses: the Downloads folder the
// user's shell names, and opening a link with the user's default handler.
// Windows asks the registry and ShellExecuteW (win32/shell.cpp); other systems have no
// Shell Folders and open links through their desktop's opener (posix/shell.cpp).
// Both functions never throw and are safe to call from any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

/// Windows: the Downloads entry ({374DE290-123F-4565-9164-39C4925E467B}) of the current
/// user's "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders" key, with its
/// environment references expanded by the system (an unknown one stays as written), as
/// UTF-8. None when the key or the value is missing, unreadable or not text. Elsewhere: none.
std::optional<std::string> read_downloads_shell_folder();

/// Hands `target` (UTF-8) to the system's "open" action: on Windows ShellExecuteW shown
/// normally, elsewhere xdg-open (macOS: open) run without a shell. True when the system
/// accepted it. The target is opened as given: callers check that it is a link they mean
/// to open (it could name a program just as well).
bool open_link(const std::string& target);

}  // namespace platform
