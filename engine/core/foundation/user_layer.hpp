// user_layer.hpp: safe writing of the per-user JSON layers (fillers, snippets…).
// A save writes a temporary sibling and renames it over the target, so after a crash either
// the old or the new file is there. A layer file that could not be loaded is renamed to
// "<name>.bad" before the first save replaces it, so one bad hand edit never wipes the
// user's list. Functions throw on failure (FsError or std::filesystem::filesystem_error);
// callers log and report.
#pragma once

#include <filesystem>
#include <string_view>

namespace core::user_layer {

/// "<file>.bad" beside the file.
std::filesystem::path bad_path_for(const std::filesystem::path& file);

/// Renames an existing file to bad_path_for(file) (replacing an older one) and returns that
/// path; a file that is gone is no error (returns an empty path).
std::filesystem::path set_aside(const std::filesystem::path& file);

/// Creates the folder with its parents and replaces `file` with `bytes` (base/fsutil's
/// atomic_write: a fresh temporary file beside it, renamed over it).
void write(const std::filesystem::path& file, std::string_view bytes);

}  // namespace core::user_layer
