// win32/stack_trace_win32.cpp: RtlCaptureStackBackTrace for the stack (it follows the x64
// unwind tables, so frames without a frame pointer are found), the module of an address from
// GetModuleHandleExW, and function names from the PE file's COFF symbol table.
#include "platform/stack_trace.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "base/demangle.hpp"
#include "platform/win32/win32.hpp"

namespace platform {
namespace {

constexpr std::uint16_t kFunctionType = 0x20;  // complex type "function", base type none

struct Function {
  std::uint32_t rva;
  std::string name;
};

/// The functions of a PE file by their address relative to the image base, sorted.
std::vector<Function> _coff_functions(const std::wstring& file) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) -> std::optional<std::uint16_t> {
    if (at + 2 > b.size()) return std::nullopt;
    std::uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
  };
  auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > b.size()) return std::nullopt;
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  std::vector<Function> out;
  const auto pe = u32(0x3c);
  if (!pe || b.compare(*pe, 4, std::string("PE\0\0", 4)) != 0) return out;
  const std::size_t header = *pe + 4;
  const auto sections = u16(header + 2);
  const auto symbols_at = u32(header + 8);
  const auto symbols = u32(header + 12);
  const auto optional_size = u16(header + 16);
  if (!sections || !symbols_at || !symbols || !optional_size || *symbols_at == 0) return out;
  std::vector<std::uint32_t> section_rva;
  const std::size_t first_section = header + 20 + *optional_size;
  for (std::size_t k = 0; k < *sections; ++k) {
    const auto rva = u32(first_section + k * 40 + 12);
    if (!rva) return out;
    section_rva.push_back(*rva);
  }
  const std::size_t strings = *symbols_at + static_cast<std::size_t>(*symbols) * 18;
  for (std::size_t k = 0; k < *symbols; ++k) {
    const std::size_t at = *symbols_at + k * 18;
    if (at + 18 > b.size()) break;
    const auto value = u32(at + 8);
    const auto section = static_cast<std::int16_t>(*u16(at + 12));
    const auto type = *u16(at + 14);
    const auto aux = static_cast<unsigned char>(b[at + 17]);
    k += aux;
    if (type != kFunctionType || section < 1 || static_cast<std::size_t>(section) > section_rva.size()) continue;
    std::string name;
    if (*u32(at) == 0) {
      const std::size_t s = strings + *u32(at + 4);
      if (s >= b.size()) continue;
      name.assign(b.data() + s, strnlen(b.data() + s, b.size() - s));
    } else {
      name.assign(b.data() + at, strnlen(b.data() + at, 8));
    }
    out.push_back({section_rva[static_cast<std::size_t>(section) - 1] + *value, std::move(name)});
  }
  std::sort(out.begin(), out.end(), [](const Function& x, const Function& y) { return x.rva < y.rva; });
  return out;
}

const std::vector<Function>& _own_functions() {
  static std::once_flag once;
  static std::vector<Function> functions;
  std::call_once(once, [] {
    std::wstring file(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = GetModuleFileNameW(nullptr, file.data(), static_cast<DWORD>(file.size()));
      if (n == 0) return;
      if (n < file.size()) {
        file.resize(n);
        break;
      }
      file.resize(file.size() * 2);
    }
    functions = _coff_functions(file);
  });
  return functions;
}

}  // namespace

std::vector<void*> capture_stack(std::size_t max) {
  std::vector<void*> frames(max);
  // One frame skipped: this function's own.
  const USHORT n = RtlCaptureStackBackTrace(1, static_cast<DWORD>(std::min<std::size_t>(max, 62)), frames.data(), nullptr);
  frames.resize(n);
  return frames;
}

std::string describe_frame(void* return_address) {
  // A return address may lie just past its function (a call that never returns ends it), so
  // the place looked up is the call instruction's last byte.
  const auto addr = reinterpret_cast<std::uintptr_t>(return_address) - 1;
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(addr), &module) ||
      !module)
    return {};  // past the thread's start: no code of any module
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  std::string name = "??";
  if (module == GetModuleHandleW(nullptr)) {
    const auto& functions = _own_functions();
    const auto rva = static_cast<std::uint32_t>(addr - base);
    auto it = std::upper_bound(functions.begin(), functions.end(), rva,
                               [](std::uint32_t r, const Function& f) { return r < f.rva; });
    if (it != functions.begin()) name = core::demangle(std::prev(it)->name.c_str());
  }
  wchar_t file[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, file, MAX_PATH);
  std::wstring path(file, n);
  const std::string leaf = win32::narrow(path.substr(path.find_last_of(L"\\/") + 1));
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(addr - base));
  return name + " (" + leaf + offset + ")";
}

}  // namespace platform
