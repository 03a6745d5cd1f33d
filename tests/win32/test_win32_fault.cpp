// Structured exceptions after start-up on the real Win32 calls: the fault child
// (support/fault_child.cpp, built beside this program) arms the crash report as the engine
// does and faults on a thread of its own. Each fault ends the process with status 1 (no crash
// dialog, no thread silently gone) and leaves the report with the fault's kind, its
// description and the trace down to the function that faulted.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/process.hpp"
#include "platform/win32/win32.hpp"
#include "support/own_folder.hpp"

namespace {

using platform::win32::narrow;

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Win32Fault, EachStructuredExceptionEndsInTheCrashReport) {
  struct Row {
    const char* kind;
    const char* error;     // the report's error line, from its label to the address (if any)
    const char* code;      // how the line ends
    const char* function;  // the place the trace must name
  };
  const Row rows[] = {
      {"access_violation", "ошибка:     EXCEPTION_ACCESS_VIOLATION: нарушение доступа к памяти: запись по адресу 0x",
       " (код 0xc0000005)", "fault_by_access_violation"},
      {"stack_overflow", "ошибка:     EXCEPTION_STACK_OVERFLOW: переполнение стека", " (код 0xc00000fd)",
       "fault_by_stack_overflow"},
      {"illegal_instruction", "ошибка:     EXCEPTION_ILLEGAL_INSTRUCTION: недопустимая инструкция", " (код 0xc000001d)",
       "fault_by_illegal_instruction"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::filesystem::path dir = std::filesystem::path(tmp) / (L"quillory сбой " + std::to_wstring(GetCurrentProcessId()));
    std::filesystem::remove_all(dir);
    platform::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);  // an unreported fault waits in the crash debugger
    const platform::ProcessResult p =
        platform::run_process({narrow(own_folder() + L"\\fault_child.exe"), r.kind, narrow(dir.wstring())}, options);
    ASSERT_TRUE(p.started) << p.error;
    EXPECT_FALSE(p.timed_out) << "the process was left in the crash dialog";
    EXPECT_EQ(p.exit_code, 1) << p.out << p.err;
    const std::string report = read(dir / "sidecar-crash.log");
    EXPECT_NE(report.find("версия:     0.0-fault\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("ASR-движок: whisper_cpp\r\n"), std::string::npos) << report;
    const std::size_t line = report.find(std::string("\r\n") + r.error);
    ASSERT_NE(line, std::string::npos) << report;
    const std::string error = report.substr(line + 2, report.find("\r\n", line + 2) - line - 2);
    EXPECT_TRUE(error.ends_with(r.code)) << error;
    EXPECT_NE(report.find(std::string("\r\n  at ") + r.function + "("), std::string::npos) << report;
    const std::string label = "ошибка:     ";
    EXPECT_TRUE(report.ends_with("\r\n" + error.substr(label.size()) + "\r\n\r\n")) << "the trace ends with the error:\n"
                                                                                    << report;
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
