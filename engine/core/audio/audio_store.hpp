// audio_store.hpp: kept recordings, one 16-bit PCM mono WAV file per history entry.
// Free functions over a folder the caller passes; no state, no configuration. Ids are
// checked (12 lower-case hexadecimal digits, or "h" and 11) before any path is built from
// them, so a bad id can never name a file outside the folder.
// A save writes a fresh temporary file beside "<id>.wav" and renames it over it: a failed save never leaves a
// file that looks complete, and the previous recording stays until the new one is whole.
// Nothing here throws: failures are logged (logger "orvel.audio_store") and come back as none.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::audio_store {

/// True for ids the engine creates: 12 lower-case hex digits, or "h" followed by 11.
bool is_valid_entry_id(std::string_view entry_id);

/// audio_dir / (entry_id + ".wav"); none for an invalid id. Touches no file.
std::optional<std::filesystem::path> wav_path(const std::filesystem::path& audio_dir, std::string_view entry_id);

/// Writes the recording (clipped to [-1, 1], × 32767, truncated) at `samplerate`, creating
/// the folder; returns the bare file name, or none with the warning
/// "audio_store: не удалось сохранить %s.wav: %s".
std::optional<std::string> save_wav(const std::filesystem::path& audio_dir, std::string_view entry_id,
                                    std::span<const float> audio, int samplerate);

/// The samples (each 16-bit value / 32768) and the stored rate; none silently when there is
/// no file, none with "audio_store: не удалось прочитать %s.wav: %s" when it is not a
/// 16-bit PCM WAV file, its rate lies outside 8 000–192 000 Hz or it holds more samples
/// than save_wav can write.
std::optional<std::pair<std::vector<float>, int>> load_wav(const std::filesystem::path& audio_dir,
                                                           std::string_view entry_id);

/// Parses WAV bytes as load_wav does; throws std::runtime_error naming the broken rule.
std::pair<std::vector<float>, int> parse_wav(std::string_view bytes);
/// The 44-byte header and the samples of save_wav.
std::string encode_wav(std::span<const float> audio, int samplerate);

/// False for an empty or invalid id; otherwise whether the file exists.
bool exists(const std::filesystem::path& audio_dir, std::string_view entry_id);

/// Removes the file; an empty id does nothing, a missing file is no error, other failures
/// are logged at debug level.
void delete_wav(const std::filesystem::path& audio_dir, std::string_view entry_id);

}  // namespace core::audio_store
