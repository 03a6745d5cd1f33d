// sound.hpp: what the sound cues need of the operating system.
// Windows plays tones with Beep; macOS starts afplay on a system sound; elsewhere nothing
// sounds. The implementation for this system is chosen at build time (posix/ or win32/);
// tests pass their own. Thread-safe: cues call it from threads of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

enum class Os { windows, macos, other };

class Sound {
 public:
  virtual ~Sound() = default;
  /// The system the engine runs on (decides which way cues sound).
  virtual Os os() const = 0;
  /// Windows: makes Beep callable; the failure's text when it is not.
  virtual std::optional<std::string> prepare_beep() = 0;
  /// Windows: one tone, returning when it has sounded; the failure's text when it fails.
  virtual std::optional<std::string> beep(int frequency_hz, int duration_ms) = 0;
  /// macOS: the afplay program ("/usr/bin/afplay" when it exists, else found on PATH).
  virtual std::optional<std::string> find_afplay() = 0;
  /// Starts `program` with one argument, output to the null device, without waiting for it;
  /// the failure's text when it cannot be started. Finished children are reaped.
  virtual std::optional<std::string> spawn_detached(const std::string& program, const std::string& argument) = 0;
};

/// The implementation for this system; one shared object for the process.
std::shared_ptr<Sound> system_sound();

}  // namespace platform
