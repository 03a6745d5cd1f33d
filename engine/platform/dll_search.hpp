// dll_search.hpp: the process's library search folders and its PATH variable, as the GPU
// runtime discovery changes them. Off Windows there is no DLL search path: adding a folder
// fails with a message saying so. Texts are UTF-8. Never throws except std::bad_alloc.
#pragma once

#include <optional>
#include <string>

namespace platform {

/// AddDllDirectory(folder); false with `error` set when the system refuses it.
bool add_dll_directory(const std::string& folder, std::string& error);
/// The process's PATH; none when it is not set.
std::optional<std::string> path_variable();
/// Replaces the process's PATH (the children started later inherit it).
void set_path_variable(const std::string& value);

}  // namespace platform
