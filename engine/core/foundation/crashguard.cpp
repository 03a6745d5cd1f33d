// crashguard.cpp: the report's text and file. Nothing here may make a failing start-up
// worse: every step of write_report is guarded and a failure only gives none.
#include "core/foundation/crashguard.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <cstdio>
#include <iostream>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "base/demangle.hpp"
#include "base/fsutil.hpp"
#include "core/foundation/logsetup.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

#if defined(__GLIBC__) && !defined(_WIN32)
#include <dlfcn.h>
#include <execinfo.h>
#include <elf.h>
#include <link.h>
#define QUILLORY_HAVE_BACKTRACE 1
#elif defined(_WIN32)
#include "platform/stack_trace.hpp"
#endif
#include "base/log.hpp"
#include "platform/fault_handler.hpp"
#include "platform/system_info.hpp"

namespace core::crashguard {
namespace {

namespace fs = std::filesystem;

struct Caught {
  std::string type;
  std::string message;
  const void* object = nullptr;
};

Caught _inspect(const std::exception_ptr& error) {
  Caught out;
  if (!error) return {"None", "", nullptr};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out.message = e.what();
    out.object = dynamic_cast<const void*>(&e);
    out.type = unqualified_name(demangle(abi::__cxa_current_exception_type()->name()));
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    out.type = t ? unqualified_name(demangle(t->name())) : "unknown";
  }
  return out;
}

#if defined(QUILLORY_HAVE_BACKTRACE)
/// The function symbols of an ELF file's own symbol table (.symtab, which the program keeps
/// unless stripped): the executable exports nothing, so that it starts without relocating
/// thousands of symbols, and its names are read from the file when a report needs them.
class FileSymbols {
 public:
  explicit FileSymbols(const std::string& file) {
    try {
      bytes_ = read_file(path_from_utf8(file));
    } catch (const std::exception&) {
      return;
    }
    const auto* eh = _at<ElfW(Ehdr)>(0);
    if (!eh || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64) return;
    for (std::size_t k = 0; k < eh->e_shnum; ++k) {
      const auto* sh = _at<ElfW(Shdr)>(eh->e_shoff + k * sizeof(ElfW(Shdr)));
      if (!sh || sh->sh_type != SHT_SYMTAB || sh->sh_link >= eh->e_shnum) continue;
      const auto* strs = _at<ElfW(Shdr)>(eh->e_shoff + sh->sh_link * sizeof(ElfW(Shdr)));
      if (!strs) return;
      symtab_ = sh;
      strtab_ = strs;
    }
  }

  /// The name of the function holding `offset` (an address less the file's load address).
  const char* name_at(std::uintptr_t offset) const {
    if (!symtab_) return nullptr;
    const std::size_t n = symtab_->sh_size / sizeof(ElfW(Sym));
    for (std::size_t k = 0; k < n; ++k) {
      const auto* sym = _at<ElfW(Sym)>(symtab_->sh_offset + k * sizeof(ElfW(Sym)));
      if (!sym) return nullptr;
      if (ELF64_ST_TYPE(sym->st_info) != STT_FUNC || offset < sym->st_value || offset >= sym->st_value + sym->st_size)
        continue;
      const std::size_t at = strtab_->sh_offset + sym->st_name;
      if (at >= bytes_.size() || sym->st_name >= strtab_->sh_size) return nullptr;
      const char* name = bytes_.data() + at;
      if (std::memchr(name, '\0', bytes_.size() - at) == nullptr) return nullptr;
      return name;
    }
    return nullptr;
  }

 private:
  template <typename T>
  const T* _at(std::size_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
    return reinterpret_cast<const T*>(bytes_.data() + offset);
  }

  std::string bytes_;
  const ElfW(Shdr)* symtab_ = nullptr;
  const ElfW(Shdr)* strtab_ = nullptr;
};
#endif

std::vector<std::string> _symbolize(const std::vector<void*>& frames) {
  std::vector<std::string> out;
#if defined(QUILLORY_HAVE_BACKTRACE)
  std::map<std::string, std::unique_ptr<FileSymbols>> files;  // read once per report
  for (void* frame : frames) {
    // A return address may lie just past its function (a call that never returns ends
    // it), so the place looked up is the call instruction's last byte.
    void* addr = static_cast<char*>(frame) - 1;
    Dl_info info{};
    void* extra = nullptr;
    std::string line = "  at ";
    const bool found = dladdr1(addr, &info, &extra, RTLD_DL_SYMENT) != 0;
    const auto* sym = static_cast<const ElfW(Sym)*>(extra);
    // dladdr names the nearest exported symbol below the address, which for a function
    // that is not exported is some unrelated one: only trust it within the symbol's size.
    const auto a = reinterpret_cast<std::uintptr_t>(addr);
    const auto s = found && info.dli_saddr ? reinterpret_cast<std::uintptr_t>(info.dli_saddr) : 0;
    const char* name = found && info.dli_sname && sym && a >= s && a < s + sym->st_size ? info.dli_sname : nullptr;
    Dl_info map_info{};
    link_map* map = nullptr;
    if (!name && dladdr1(addr, &map_info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map) {
      // Not exported: looked up in the file's own symbol table, by the offset from where the
      // file was loaded (the program itself has no name in the list of loaded files).
      const std::string file = map->l_name && map->l_name[0] ? map->l_name : "/proc/self/exe";
      auto& table = files[file];
      if (!table) table = std::make_unique<FileSymbols>(file);
      name = table->name_at(a - static_cast<std::uintptr_t>(map->l_addr));
    }
    line += name ? demangle(name) : "??";
    if (info.dli_fname) {
      const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      char buf[32];
      std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(addr) - base));
      const std::string_view file = info.dli_fname;
      line += std::string(" (") + std::string(file.substr(file.rfind('/') + 1)) + buf + ")";
    }
    out.push_back(std::move(line));
  }
#elif defined(_WIN32)
  for (void* frame : frames)
    if (std::string place = platform::describe_frame(frame); !place.empty()) out.push_back("  at " + place);
#else
  (void)frames;
#endif
  return out;
}

std::vector<void*> _stack_here() {
#if defined(QUILLORY_HAVE_BACKTRACE)
  std::array<void*, 64> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  return std::vector<void*>(frames.begin() + (n > 2 ? 2 : 0), frames.begin() + n);
#elif defined(_WIN32)
  std::vector<void*> frames = platform::capture_stack();
  frames.erase(frames.begin(), frames.begin() + std::min<std::size_t>(frames.size(), 2));
  return frames;
#else
  return {};
#endif
}

std::string _os_line() {
  // The system's name, release and version, as the system itself gives them.
  const platform::OsInfo os = platform::os_info();
  std::string line;
  for (const std::string* part : {&os.name, &os.release, &os.version})
    if (!part->empty()) line += (line.empty() ? "" : " ") + *part;
  if (!os.release.empty()) return line;
  switch (build_os()) {
    case Os::Windows: return "Windows";
    case Os::MacOS: return "Darwin";
    case Os::Linux: return "Linux";
  }
  return "?";
}

std::string _utc_text(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

fs::path crash_path(const fs::path& data_dir) { return data_dir / CRASH_FILENAME; }

std::string error_type_name(const std::exception_ptr& error) { return _inspect(error).type; }
std::string error_message(const std::exception_ptr& error) { return _inspect(error).message; }

namespace {

std::string _trace(const std::vector<void*>& frames, const std::string& type, const std::string& message) {
  std::vector<std::string> lines = _symbolize(frames);
  std::string out = "Traceback (most recent call last):\n";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) out += *it + "\n";
  out += type + ": " + message;
  return out;
}

}  // namespace

std::string error_trace(const std::exception_ptr& error) {
  Caught c = _inspect(error);
  std::vector<void*> frames = c.object ? detail::recorded_throw_stack(c.object) : std::vector<void*>{};
  if (frames.empty()) frames = _stack_here();
  return _trace(frames, c.type, c.message);
}

std::string fault_trace(const Fault& fault) { return _trace(fault.frames, fault.type, fault.message); }

std::string build_text(const ReportArgs& a) {
  Caught c = a.fault ? Caught{a.fault->type, a.fault->message, nullptr} : _inspect(a.error);
  std::vector<std::string> lines = {
      "Quillory — отчёт о падении ядра (сайдкара) на старте",
      "",
      "время:      " + _utc_text(a.now.value_or(std::chrono::system_clock::now())),
      "версия:     " + a.version,
      "этап:       " + a.phase,
      "среда:      C++20, GCC " __VERSION__,
      "ОС:         " + _os_line(),
  };
  for (int i = 0; i < 48; ++i) lines[1] += "\u2014";
  if (a.asr_backend && !a.asr_backend->empty()) lines.push_back("ASR-движок: " + *a.asr_backend);
  if (a.hardware && !a.hardware->empty()) lines.push_back("железо:     " + *a.hardware);
  for (const auto& [k, v] : a.extra) lines.push_back(k + ": " + v);
  lines.emplace_back();
  lines.push_back("ошибка:     " + c.type + ": " + c.message);
  lines.emplace_back();
  lines.emplace_back("трейсбэк:");
  lines.push_back(text::rstrip(a.fault ? fault_trace(*a.fault) : error_trace(a.error)));
  lines.emplace_back();
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return redact(out);
}

std::optional<fs::path> write_report(const fs::path& data_dir, const ReportArgs& args) noexcept {
  try {
    fs::path path = crash_path(data_dir);
    fs::create_directories(path.parent_path());
    std::string text = build_text(args);
    if (build_os() == Os::Windows) text = with_line_ends(std::move(text), kCrLf);
    write_file(path, text);
    return path;
  } catch (...) {
    // No report file: the caller still logs the error and exits with status 1.
    return std::nullopt;
  }
}

void report_faults(const fs::path& data_dir, std::string version, std::optional<std::string> asr_backend) {
  platform::install_fault_handler(
      [data_dir, version = std::move(version), asr_backend = std::move(asr_backend)](const platform::Fault& f) {
        ReportArgs args;
        args.version = version;
        args.fault = Fault{f.kind, f.description, f.frames};
        args.asr_backend = asr_backend;
        // The report first: the log may wait for a lock the faulting thread held.
        write_report(data_dir, args);
        try {
          log::get("orvel").error("Сайдкар упал\n%s", fault_trace(*args.fault));
        } catch (...) {
          // The report is written; the process ends either way.
        }
      },
      1);
}

void report_faults_on_stderr() {
  platform::install_fault_handler(
      [](const platform::Fault& f) {
        try {
          // Through the standard stream the engine's console layer serves (the C stream may be
          // in another mode there).
          std::cerr << fault_trace(Fault{f.kind, f.description, f.frames}) << std::endl;
        } catch (...) {
          // Out of memory while describing the fault: the process still ends with status 1.
        }
      },
      1);
}

void clear(const fs::path& data_dir) noexcept {
  try {
    std::error_code ec;
    fs::remove(crash_path(data_dir), ec);
  } catch (...) {
    // A stale report that cannot be removed is overwritten by the next crash.
  }
}

}  // namespace core::crashguard
