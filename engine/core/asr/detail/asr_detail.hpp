// asr_detail.hpp: small helpers the recognition backends share (error texts, timing).
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>

namespace core::detail {

/// The unqualified type name of an exception ("AsrLibraryMissing", "runtime_error").
std::string error_type_name(const std::exception& e);
/// The message of the exception in `error`; a fixed text for a non-standard exception.
std::string error_text(const std::exception_ptr& error);

/// Seconds on the monotonic clock since construction.
class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace core::detail
