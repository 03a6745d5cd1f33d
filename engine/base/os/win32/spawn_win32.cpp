// spawn_win32.cpp (Windows): CreateProcessW with an attribute list naming the inherited handles.
#include "base/os/win32/spawn_win32.hpp"

#include <cwchar>

#include "base/os/win32/utf16.hpp"
#include "base/windows_quote.hpp"

namespace core::win32 {

namespace {

// An ordinal comparison ignores case without using the user's locale, so names match the same way
// on every system.
bool iequal(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

/// The attribute list that limits inheritance to some handles; deleted when the object goes.
class HandleList {
 public:
  /// False (with the system's error in GetLastError) when the list cannot be made.
  bool init(std::vector<HANDLE>& handles) {
    // The first call only asks for the size and is expected to fail, so its result is ignored; a
    // size still at 0 means that it could not answer.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    buf_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    // Set only once the list is initialised, so the destructor never deletes a list that was not
    // made. It points into buf_, which must not be resized afterwards; copying is deleted for the
    // same reason.
    list_ = list;
    return UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }

 private:
  std::vector<unsigned char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

std::wstring quote_argument(std::wstring_view arg) { return quote_windows_argument(arg); }

// A later entry replaces an earlier one of the same name in its place: with Path=C:\a from the
// caller, an extra PATH=C:\b leaves the single entry PATH=C:\b.
std::wstring environment_block(const std::vector<std::string>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // name, "name=value"
  auto set = [&](std::wstring entry) {
    // Searching from index 1 skips that leading sign: in "=C:=C:\dir" it finds index 3, so the
    // name is "=C:".
    const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
    std::wstring name = eq == std::wstring::npos ? entry : entry.substr(0, eq);
    for (auto& [n, e] : vars) {
      if (iequal(n, name)) {
        e = std::move(entry);
        return;
      }
    }
    vars.emplace_back(std::move(name), std::move(entry));
  };
  if (wchar_t* env = GetEnvironmentStringsW()) {
    // The system's block is a run of null-terminated strings closed by an empty one, so each step
    // skips a string and its terminator.
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) set(p);
    FreeEnvironmentStringsW(env);
  }
  for (const std::string& e : extra) set(widen(e));
  std::wstring block;
  for (const auto& [name, entry] : vars) {
    block += entry;
    block += L'\0';
  }
  // The extra null ends the block: A=1 and B=2 become "A=1\0B=2\0\0".
  block += L'\0';
  return block;
}

std::variant<Spawned, DWORD> spawn(const SpawnRequest& request, CreateProcessFn create_process) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = request.flags;
  std::vector<HANDLE> inherit = request.inherit;  // UpdateProcThreadAttribute keeps a pointer to it
  // Must live until the process is created, because si points to its list; declared after inherit,
  // it is also destroyed before the handles it refers to.
  HandleList list;
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = request.std_input;
    si.StartupInfo.hStdOutput = request.std_output;
    si.StartupInfo.hStdError = request.std_error;
    if (list.init(inherit)) {
      si.lpAttributeList = list.get();
      flags |= EXTENDED_STARTUPINFO_PRESENT;
    } else if (!request.inherit_all_without_list) {
      return GetLastError();
    }
  }
  std::wstring command_line = request.command_line;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  // The handle list works only with inheritance switched on, hence TRUE whenever handles are
  // given. spawn does not add CREATE_UNICODE_ENVIRONMENT, so a request with a wide environment
  // block must carry it in flags.
  const BOOL created = create_process(request.program.c_str(), command_line.data(), nullptr, nullptr,
                                      inherit.empty() ? FALSE : TRUE, flags, const_cast<wchar_t*>(request.environment),
                                      request.cwd, &si.StartupInfo, &pi);
  if (!created) return GetLastError();
  Spawned out;
  // Both handles get an owner at once; closing them later does not stop the child.
  out.process.reset(pi.hProcess);
  out.thread.reset(pi.hThread);
  out.pid = pi.dwProcessId;
  return out;
}

}  // namespace core::win32
