// crashguard.hpp: the start-up crash report sidecar-crash.log in the data folder, which the
// desktop shell shows when the engine failed to start: a header with version, phase,
// runtime, system, backend and hardware, then the error and its stack trace.
//
// Traces: on this build every thrown exception records its stack at the throw (a few
// microseconds per throw), so the report names the places from the outermost call to the
// one that threw. Without that record (another build, a foreign exception) the trace is
// the stack where the report is built.
//
// A fault that is no C++ exception (an access violation, a stack overflow, an illegal
// instruction) gives the same report, from the stack at the fault (report_faults).
//
// Registered secrets (logsetup.hpp) are masked in the report. write_report and clear
// never throw.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::crashguard {

inline constexpr std::string_view CRASH_FILENAME = "sidecar-crash.log";

/// A fault that is no C++ exception, as the report shows it: its kind as the error's type,
/// its description as the message, and the stack at the fault (innermost first) as the trace.
struct Fault {
  std::string type;
  std::string message;
  std::vector<void*> frames;
};

struct ReportArgs {
  std::string version;
  std::exception_ptr error;
  std::optional<Fault> fault;              // reported instead of `error` when set
  std::string phase = "startup";           // "startup" or "asr-init"
  std::optional<std::string> asr_backend;  // line left out when none or empty
  std::optional<std::string> hardware;     // line left out when none or empty
  std::vector<std::pair<std::string, std::string>> extra;
  std::optional<std::chrono::system_clock::time_point> now;  // the report's time; tests set it
};

/// data_dir/sidecar-crash.log
std::filesystem::path crash_path(const std::filesystem::path& data_dir);

/// The report text; ends with the trace's last line and two line feeds.
std::string build_text(const ReportArgs& args);

/// Writes the report (creating the folder, replacing an earlier report) and returns its
/// path; none when anything failed.
std::optional<std::filesystem::path> write_report(const std::filesystem::path& data_dir, const ReportArgs& args) noexcept;

/// Deletes the report if there is one; ignores every failure.
void clear(const std::filesystem::path& data_dir) noexcept;

/// The unqualified type name of the error ("ASRError"), its message, and its stack trace:
/// "Traceback (most recent call last):", one line per place from the outermost call,
/// then "<type>: <message>".
std::string error_type_name(const std::exception_ptr& error);
std::string error_message(const std::exception_ptr& error);
std::string error_trace(const std::exception_ptr& error);

/// The trace of a fault, laid out as error_trace lays out an exception's.
std::string fault_trace(const Fault& fault);

/// From now on a fault that would end the process without an exception (on Windows an
/// unhandled structured exception) writes the report into `data_dir` with the phase "startup"
/// and logs it, and the process ends with status 1 without the system's crash dialog. Where
/// the system has no such faults it does nothing.
void report_faults(const std::filesystem::path& data_dir, std::string version, std::optional<std::string> asr_backend);
/// The same for a one-shot command: the fault's trace goes to standard error and the process
/// ends with status 1, never in the system's crash dialog. `report_faults` later takes over.
void report_faults_on_stderr();

/// Turns the recording of throw stacks on or off (on by default).
void set_throw_traces(bool on);

namespace detail {
/// The stack recorded when the object at `thrown` was thrown, innermost first; empty when
/// none was recorded.
std::vector<void*> recorded_throw_stack(const void* thrown);
}  // namespace detail

}  // namespace core::crashguard
