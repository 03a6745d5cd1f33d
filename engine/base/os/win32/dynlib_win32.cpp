// dynlib_win32.cpp: the DLLs a binding opens while the program runs (sherpa-onnx and its ONNX
// Runtime), each by its full path beside the program; what a DLL imports is looked up in its
// own folder and in System32 only, never on PATH or in the current folder.
#include <windows.h>

#include "base/dynlib.hpp"
#include "base/os/win32/utf16.hpp"

namespace core {

namespace {
std::string last_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n && buf ? std::wstring(buf, n) : std::wstring();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return "ошибка Windows " + std::to_string(code) + (text.empty() ? std::string() : " (" + narrow(text) + ")");
}
}  // namespace

Dynlib::Dynlib(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const std::wstring wide = widen(file);
    HMODULE lib = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!lib) throw std::runtime_error(file + ": " + last_error_text(GetLastError()));
    libs_.push_back(reinterpret_cast<void*>(lib));
  }
}

void* Dynlib::symbol(const std::string& name) const {
  for (void* lib : libs_)
    if (FARPROC f = GetProcAddress(reinterpret_cast<HMODULE>(lib), name.c_str())) return reinterpret_cast<void*>(f);
  return nullptr;
}

std::optional<std::filesystem::path> module_file(const std::string& file) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const std::vector<std::filesystem::path> places = module_places(std::filesystem::path(buf), file);
  std::error_code ec;
  for (const std::filesystem::path& place : places)
    if (std::filesystem::exists(place, ec)) return place;
  return places.front();
}

void keep_libraries_loaded_during(const std::function<void()>& load) { load(); }  // DLLs opened here are never freed

}  // namespace core
