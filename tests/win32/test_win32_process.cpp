// The process runner and the console layer on the real Win32 calls, beyond the contract of
// tests/contract/process_contract.hpp (test_contract_win32.cpp): the child program
// (tests/contract/support/child_main.cpp, built beside this one) started from an odd folder and
// by a bare name, environment names without case, the console.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "platform/win32/win32.hpp"
#include "support/own_folder.hpp"
#include "support/cmdline_cases.hpp"
#include "support/scoped_var.hpp"

namespace {

using platform::win32::narrow;
using platform::win32::widen;

std::string child() { return narrow(own_folder() + L"\\quillory_win32_child.exe"); }

using cmdline_cases::split_nul;
/// A scratch folder with a blank and Cyrillic letters in its name.
struct OddFolder {
  std::wstring path;
  OddFolder() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path = std::wstring(tmp) + L"quillory папка " + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path.c_str(), nullptr);
  }
  ~OddFolder() {
    DeleteFileW((path + L"\\child.exe").c_str());
    RemoveDirectoryW(path.c_str());
  }
};

TEST(Win32Process, ProgramInAFolderWithBlanksAndCyrillic) {
  OddFolder dir;
  const std::wstring copy = dir.path + L"\\child.exe";
  ASSERT_TRUE(CopyFileW(widen(child()).c_str(), copy.c_str(), FALSE));
  const platform::ProcessResult r = platform::run_process({narrow(copy), "args", "x y"});
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(split_nul(r.out), std::vector<std::string>{"x y"});
}

TEST(Win32Process, MergedStreamsHandedOverAsTheyArrive) {
  platform::ProcessOptions opt;
  opt.merge_stderr = true;
  std::string seen;
  int calls = 0;
  opt.on_output = [&](std::string_view bytes) {
    seen.append(bytes);
    ++calls;
  };
  const platform::ProcessResult r = platform::run_process({child(), "streams", "3"}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 3);
  std::sort(seen.begin(), seen.end());
  std::string both = "outerr";
  std::sort(both.begin(), both.end());
  EXPECT_EQ(seen, both);
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(Win32Process, EnvironmentAndFolder) {
  ScopedVar var(L"QUILLORY_TEST_VALUE", L"старое");
  platform::ProcessOptions opt;
  opt.env = {"quillory_test_value=новое"};  // names compare without case: one entry, the new value
  platform::ProcessResult r = platform::run_process({child(), "env", "QUILLORY_TEST_VALUE"}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, "новое");
  r = platform::run_process({child(), "env", "QUILLORY_TEST_VALUE"});
  EXPECT_EQ(r.out, "старое");  // no extra entries: the engine's own environment

  OddFolder dir;
  opt = {};
  opt.cwd = narrow(dir.path);
  r = platform::run_process({child(), "cwd"}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.out, narrow(dir.path));
}

TEST(Win32Process, BareNamesComeFromThePathOnly) {
  const std::wstring folder = own_folder();
  {
    // On the search path: found, with ".exe" added.
    ScopedVar path(L"PATH", L"C:\\nowhere;" + folder);
    const platform::ProcessResult r = platform::run_process({"quillory_win32_child", "streams", "3"});
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 3);
  }
  // In the current folder but not on the search path: not started (CreateProcess alone
  // would take it from there).
  wchar_t saved[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, saved);
  SetCurrentDirectoryW(folder.c_str());
  ScopedVar path(L"PATH", L"C:\\nowhere");
  const platform::ProcessResult r = platform::run_process({"quillory_win32_child", "streams", "0"});
  SetCurrentDirectoryW(saved);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error.rfind("[WinError 2] ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find(": 'quillory_win32_child'"), std::string::npos) << r.error;
}

TEST(Win32Process, WhatCannotStart) {
  EXPECT_FALSE(platform::run_process({}).started);
  EXPECT_FALSE(platform::run_process({"bad\"name.exe"}).started);
  const platform::ProcessResult r = platform::run_process({"C:\\nowhere\\none.exe"});
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error.rfind("[WinError 2] ", 0), 0u) << r.error;
}

TEST(Win32Process, FindInDirsAddsTheExecutableSuffix) {
  const std::string folder = narrow(own_folder());
  EXPECT_EQ(platform::find_in_dirs("quillory_win32_child", {"C:\\nowhere", "", folder}),
            folder + "\\quillory_win32_child.exe");
  EXPECT_EQ(platform::find_in_dirs("quillory_win32_child.exe", {folder + "\\"}),
            folder + "\\quillory_win32_child.exe");
  EXPECT_EQ(platform::find_in_dirs("none", {folder}), std::nullopt);
}

// The GPU tool comes from the system folder and the driver's NVSMI folder, never from a folder
// on the search path, which any program may have put there; a 32-bit view of the environment
// has no ProgramW6432.
TEST(Win32Process, DriverToolFoldersAreTheSystemsOwn) {
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  ScopedVar program_files(L"ProgramW6432", L"C:\\Program Files");
  const std::vector<std::string> dirs = platform::driver_tool_dirs();
  EXPECT_EQ(dirs, (std::vector<std::string>{narrow(std::wstring(system, n)),
                                            "C:\\Program Files\\NVIDIA Corporation\\NVSMI"}));
  ScopedVar only_32bit(L"ProgramW6432", std::nullopt);
  ScopedVar x86(L"ProgramFiles", L"D:\\Программы");
  EXPECT_EQ(platform::driver_tool_dirs().back(), "D:\\Программы\\NVIDIA Corporation\\NVSMI");
}

// Under the test runner this program may have no console: the console checks then run
// again in a copy of it started with a console of its own, where they must not skip.
bool in_console_child() { return GetEnvironmentVariableW(L"QUILLORY_CONSOLE_CHILD", nullptr, 0) > 0; }

#define NEED_CONSOLE()                                                              \
  do {                                                                              \
    if (GetConsoleOutputCP() != 0) break;                                           \
    if (in_console_child()) FAIL() << "no console in the console child";            \
    GTEST_SKIP() << "no console here: checked in a new console by ChecksInANewConsole"; \
  } while (0)

TEST(Win32Console, CtrlCOnlyRaisesTheFlag) {
  NEED_CONSOLE();
  platform::install_interrupt_handler();
  platform::reset_interrupted();
  SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C may arrive disabled from the parent
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  // The handler runs on a thread of the system's: the process is still here to see it.
  EXPECT_TRUE(platform::wait_interrupted(std::chrono::seconds(10)));
  platform::reset_interrupted();
  EXPECT_FALSE(platform::interrupted());
}

TEST(Win32Console, Utf8OutputCodePage) {
  NEED_CONSOLE();
  platform::use_utf8_console();
  EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
  EXPECT_FALSE(platform::attach_parent_console());  // a console is there already
}

TEST(Win32Console, ChecksInANewConsole) {
  if (in_console_child() || GetConsoleOutputCP() != 0) GTEST_SKIP() << "the console checks ran in this process";
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  ScopedVar marker(L"QUILLORY_CONSOLE_CHILD", L"1");
  for (const wchar_t* test : {L"Utf8OutputCodePage", L"CtrlCOnlyRaisesTheFlag"}) {
    SCOPED_TRACE(narrow(test));
    // The runner's narrow command line: an ASCII path only.
    const std::wstring report = std::wstring(tmp) + L"quillory-console-" + std::to_wstring(GetCurrentProcessId()) + L".xml";
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=Win32Console." + test +
                       L" \"--gtest_output=xml:" + report + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &si,
                               &pi))
        << GetLastError();
    const DWORD waited = WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::string xml;
    if (FILE* f = _wfopen(report.c_str(), L"rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) xml.append(buf, n);
      std::fclose(f);
      DeleteFileW(report.c_str());
    }
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(code, 0u) << xml;
    EXPECT_NE(xml.find("tests=\"1\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<skipped"), std::string::npos) << xml;
  }
}

TEST(Win32Process, CurrentExecutableIsThisProgram) {
  const std::optional<std::filesystem::path> exe = platform::current_executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->filename(), std::filesystem::path(L"quillory_win32_tests.exe"));
  EXPECT_TRUE(std::filesystem::exists(*exe));
}

TEST(Win32Console, ArgumentsArriveInUtf8) {
  const std::string marker = "--quillory-arg=привет мир «ёж» 😀";
  if (GetEnvironmentVariableW(L"QUILLORY_ARGS_CHILD", nullptr, 0) > 0) {
    const std::vector<std::string> args = platform::utf8_arguments(__argc, __argv);
    EXPECT_NE(std::find(args.begin(), args.end(), marker), args.end());
    return;
  }
  // Again in a child that gets the marker on its command line.
  platform::ProcessOptions opt;
  opt.env = {"QUILLORY_ARGS_CHILD=1"};
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  const platform::ProcessResult r =
      platform::run_process({narrow(exe), "--gtest_filter=Win32Console.ArgumentsArriveInUtf8", marker}, opt);
  ASSERT_TRUE(r.started) << r.error;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

}  // namespace
