// asr_detail.hpp: helpers private to the recognition folder: the error texts and timing the
// backends share, the backend rule and the join point behind ASR, the CUDA runtime walks,
// the GGML file choice, the phrase normalisation of the filters, and the test's way to the
// sherpa file discovery.
// The walks and the file choices read the file system; _add_cuda_dll_directories changes
// process-wide state and runs on the loading thread. Everything else is pure.
#pragma once

#include "core/asr/asr.hpp"
#include "core/asr/asr_cuda.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- asr ----

/// The host's processor architecture from uname ("arm64", "x86_64"); empty when the call is
/// missing (Windows) or fails.
std::string _mac_arch();

/// The backend rule: an explicit name (any letter case) is honoured; "auto", empty or an
/// unknown name gives "whisper_cpp" on Apple processors, "sherpa" on other Macs, and
/// elsewhere "sherpa" when cpu_only is true, else "faster_whisper". An automatic choice whose
/// library is not in this build becomes "whisper_cpp" when that one is; `replaced` (when
/// given) then receives the name it stands for, and is emptied otherwise.
std::string _resolve_backend(const AsrCfg& cfg, std::optional<bool> cpu_only = std::nullopt,
                             const AsrHost& host = current_host(), std::string* replaced = nullptr);

/// The join point of every backend: makes the parts valid UTF-8 (a character split between
/// two parts is joined back into the first; other invalid bytes become U+FFFD), drops
/// invented segments (with drop_segments), joins the rest with no separator, cuts a trailing credit and a repeated tail, and with
/// drop_segments false empties a whole text that is an invented phrase. With
/// suppress_hallucinations off, only joins and strips.
TranscribeResult _finalize(const std::vector<std::string>& parts, const AsrCfg& cfg,
                           double latency_ms, std::string_view language = {},
                           double duration_s = 0.0, bool drop_segments = true);

// ---- asr_filters ----

/// Lower-cases `s`, turns every run of white space and phrase punctuation into one space
/// and trims the ends.
std::string _normalize_phrase(std::string_view s);

// ---- asr_cuda ----

/// The folders that may hold the runtime, in order, each once (exact text comparison).
std::vector<std::string> _cuda_candidate_roots(const CudaPlatform& p = default_cuda_platform());

/// Adds every folder under the roots that directly holds a CUDA runtime DLL to the DLL search
/// path and to the front of PATH (each folder once in PATH). Returns those folders in
/// visiting order. Folders holding only other DLLs are not added.
std::vector<std::string> _add_cuda_dll_directories(const CudaPlatform& p = default_cuda_platform());

/// True for the file names of NVIDIA's runtime DLLs (cublas*, cudnn*, cudart*, nvrtc* …).
bool _is_cuda_runtime_dll(std::string_view file_name);

// ---- asr_whisper_cpp ----

/// The model argument for whisper.cpp: for an existing folder, its first ".bin" entry by code
/// point, those named "ggml-…" first (any letter case), joined to the folder; a folder without
/// one, a file or a bare model name passes unchanged. Throws
/// std::filesystem::filesystem_error when the folder cannot be listed.
std::string _choose_ggml_model(const std::string& model_arg);

// ---- asr_sherpa ----

/// The tests' way to SherpaBackend's private file discovery.
struct SherpaBackendPeer {
  /// SherpaBackend::_find_sherpa_files: classifies the direct entries of `base` into
  /// "encoder", "decoder", "joiner", "tokens". Throws what it throws.
  static std::map<std::string, std::string> _find_sherpa_files(const std::string& base);
};

}  // namespace core::detail
