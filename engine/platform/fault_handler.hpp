// fault_handler.hpp: the faults that end a process without a C++ exception (on Windows an
// unhandled structured exception: an access violation, a stack overflow, an illegal
// instruction), handed to the program's own report before the process ends, so that they
// leave the same crash report as an exception and never the system's crash dialog.
//
// The report runs on a thread of its own, started at installation, while the faulting thread
// waits: an overflowed stack has no room left for it. Then the process ends with the given
// status, whether the report finished or not within kFaultReportWithin_s.
// Where the system offers nothing of the kind (the POSIX builds, where a fatal signal ends
// the process and the shell keeps its output), installing does nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

/// A fatal fault: the system's name of it, what it did in words, and the faulting thread's
/// stack, innermost first (the faulting instruction's address + 1 first, so that every entry
/// reads as a return address).
struct Fault {
  std::string kind;         // "EXCEPTION_ACCESS_VIOLATION"
  std::string description;  // Russian, with the address and the code
  std::vector<void*> frames;
};

/// How long a report may take before the process ends anyway (a report that waits for a lock
/// the faulting thread held would otherwise hang the process).
inline constexpr double kFaultReportWithin_s = 10.0;

/// Hands every fatal fault from now on to `report` (once per process; a second installation
/// replaces the report), then ends the process with `exit_status`. `report` must not throw.
/// Returns false when the handler could not be set up.
bool install_fault_handler(std::function<void(const Fault&)> report, int exit_status);

}  // namespace platform
