// The GTK toolkit lives in libquillory_gtk.so beside the engine program (toolkit_gtk.cpp);
// the programs of the build tree (tests, benchmarks) find it in sidecar/ beside their folder.
#include <filesystem>
#include <string>
#include <vector>

#include "base/dynlib.hpp"
#include "ui/toolkit.hpp"

namespace ui {

namespace {

constexpr const char* kModule = "libquillory_gtk.so";

using OpenToolkit = Toolkit* (*)(std::string* error);

OpenToolkit load_module() {
  // A function-local static: loaded once, and again after a failure.
  static const OpenToolkit open = [] {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    std::error_code exe_ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", exe_ec);
    if (!exe_ec) candidates = core::module_places(exe, kModule);
    std::string why = "не найден рядом с программой";
    for (const fs::path& file : candidates) {
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      try {
        const core::Dynlib lib({file.string()});
        if (void* entry = lib.symbol("quillory_gtk_toolkit")) return reinterpret_cast<OpenToolkit>(entry);
        why = file.string() + ": нет функции quillory_gtk_toolkit";
      } catch (const std::runtime_error& e) {
        why = e.what();
      }
      break;
    }
    throw ToolkitError(std::string("не удалось загрузить модуль окон GTK ") + kModule + ": " + why);
  }();
  return open;
}

}  // namespace

ToolkitLoader native_toolkit() {
  return {"GTK", []() -> std::unique_ptr<Toolkit> {
            const OpenToolkit open = load_module();
            std::string error;
            std::unique_ptr<Toolkit> toolkit(open(&error));
            if (!toolkit) throw ToolkitError(error);
            return toolkit;
          }};
}

}  // namespace ui
