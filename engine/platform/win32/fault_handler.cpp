// win32/fault_handler.cpp: an unhandled-exception filter for the faults, and a vectored
// handler for the stack overflow alone (the system does not reach the filter from an
// overflowed stack: Wine ends the thread silently). Both only wake the reporting thread and
// wait; that thread walks the faulting thread's stack from the saved context with the x64
// unwind tables, runs the report and the process ends. SEM_NOGPFAULTERRORBOX keeps the
// system's crash dialog away in every case.
#include "platform/fault_handler.hpp"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <utility>

namespace platform {
namespace {

constexpr std::size_t kMaxFrames = 64;

struct State {
  std::function<void(const Fault&)> report;
  int exit_status = 1;
  HANDLE fault = nullptr;     // set by the faulting thread
  HANDLE reported = nullptr;  // set by the reporting thread
  EXCEPTION_POINTERS* pointers = nullptr;
  std::atomic<bool> taken{false};  // the first fault is reported; any other thread waits
};

State& _state() {
  static State* state = new State;  // never destroyed: a fault may come during the exit
  return *state;
}

std::string _hex(unsigned long long v, int width = 0) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", width, v);
  return buf;
}

std::string _kind(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "EXCEPTION_ACCESS_VIOLATION";
    case EXCEPTION_STACK_OVERFLOW: return "EXCEPTION_STACK_OVERFLOW";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "EXCEPTION_ILLEGAL_INSTRUCTION";
    case EXCEPTION_PRIV_INSTRUCTION: return "EXCEPTION_PRIV_INSTRUCTION";
    case EXCEPTION_IN_PAGE_ERROR: return "EXCEPTION_IN_PAGE_ERROR";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "EXCEPTION_INT_DIVIDE_BY_ZERO";
    case EXCEPTION_DATATYPE_MISALIGNMENT: return "EXCEPTION_DATATYPE_MISALIGNMENT";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return "EXCEPTION_ARRAY_BOUNDS_EXCEEDED";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "EXCEPTION_NONCONTINUABLE_EXCEPTION";
    default: return "SEH_EXCEPTION";
  }
}

std::string _description(const EXCEPTION_RECORD& rec) {
  const std::string code = " (код " + _hex(rec.ExceptionCode, 8) + ")";
  switch (rec.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR: {
      if (rec.NumberParameters < 2) return "нарушение доступа к памяти" + code;
      const ULONG_PTR op = rec.ExceptionInformation[0];
      const char* what = op == 0 ? "чтение" : op == 8 ? "исполнение" : "запись";
      return std::string("нарушение доступа к памяти: ") + what + " по адресу " +
             _hex(rec.ExceptionInformation[1], 16) + code;
    }
    case EXCEPTION_STACK_OVERFLOW: return "переполнение стека" + code;
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "недопустимая инструкция" + code;
    case EXCEPTION_PRIV_INSTRUCTION: return "привилегированная инструкция" + code;
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "целочисленное деление на ноль" + code;
    default: return "необработанное исключение Windows" + code;
  }
}

/// The faulting thread's stack from its saved context: functions with unwind data are
/// unwound by it; a place without (a leaf, or code of no module) returns to [rsp].
std::vector<void*> _walk(CONTEXT ctx) {
  std::vector<void*> frames;
  frames.push_back(reinterpret_cast<void*>(ctx.Rip + 1));
  while (frames.size() < kMaxFrames) {
    DWORD64 image_base = 0;
    PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(ctx.Rip, &image_base, nullptr);
    if (fn) {
      void* handler_data = nullptr;
      DWORD64 establisher = 0;
      RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, ctx.Rip, fn, &ctx, &handler_data, &establisher, nullptr);
    } else {
      MEMORY_BASIC_INFORMATION mem{};
      if (!VirtualQuery(reinterpret_cast<void*>(ctx.Rsp), &mem, sizeof mem) || mem.State != MEM_COMMIT) break;
      ctx.Rip = *reinterpret_cast<const DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
    }
    if (ctx.Rip == 0) break;
    frames.push_back(reinterpret_cast<void*>(ctx.Rip));
  }
  return frames;
}

DWORD WINAPI _reporter(void*) {
  State& s = _state();
  WaitForSingleObject(s.fault, INFINITE);
  try {
    Fault fault;
    fault.kind = _kind(s.pointers->ExceptionRecord->ExceptionCode);
    fault.description = _description(*s.pointers->ExceptionRecord);
    fault.frames = _walk(*s.pointers->ContextRecord);
    if (s.report) s.report(fault);
  } catch (...) {
    // Out of memory while describing the fault: the process still ends below.
  }
  SetEvent(s.reported);
  return 0;
}

// Runs on the faulting thread, whose stack may be all but used up: no more than handing over.
LONG _hand_over(EXCEPTION_POINTERS* pointers) {
  State& s = _state();
  if (!s.taken.exchange(true)) {
    s.pointers = pointers;
    SetEvent(s.fault);
  }
  WaitForSingleObject(s.reported, static_cast<DWORD>(kFaultReportWithin_s * 1000));
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(s.exit_status));
  return EXCEPTION_EXECUTE_HANDLER;
}

LONG WINAPI _unhandled(EXCEPTION_POINTERS* pointers) { return _hand_over(pointers); }

LONG WINAPI _first_chance(EXCEPTION_POINTERS* pointers) {
  if (pointers->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
  return _hand_over(pointers);
}

}  // namespace

bool install_fault_handler(std::function<void(const Fault&)> report, int exit_status) {
  State& s = _state();
  s.report = std::move(report);
  s.exit_status = exit_status;
  if (s.fault) return true;  // installed before: the new report is used
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  s.fault = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  s.reported = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s.fault || !s.reported) return false;
  // The thread waits for the process's whole life and ends with it: it may be needed at any
  // moment up to the last instruction, exit included.
  HANDLE thread = CreateThread(nullptr, 0, _reporter, nullptr, 0, nullptr);
  if (!thread) return false;
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (auto set = reinterpret_cast<SetDescription>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
    set(thread, L"orvel-fault");
  CloseHandle(thread);
  SetUnhandledExceptionFilter(_unhandled);
  AddVectoredExceptionHandler(1, _first_chance);
  return true;
}

}  // namespace platform
