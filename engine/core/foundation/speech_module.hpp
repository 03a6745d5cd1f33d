// speech_module.hpp: the Linux builds' speech module: whisper.cpp, ggml and the llama library
// as one shared module beside the engine program, opened at the first recognition or the first
// in-process generation (the recognition and language-model tables are bound from it), so a
// run that needs neither never loads or initialises them. POSIX builds only.
#pragma once

#include <filesystem>
#include <optional>

#include "base/dynlib.hpp"

namespace core {

inline constexpr const char* kSpeechModule = "libquillory_speech.so";

/// The module's file beside this program (see module_file); nullopt when the program's own
/// path cannot be read.
inline std::optional<std::filesystem::path> speech_module_file() { return module_file(kSpeechModule); }

}  // namespace core
