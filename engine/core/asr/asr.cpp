// asr.cpp: backend choice, dispatch to the loaded backend, and _finalize, the one place
// where every backend's segment texts become a result and the filters apply, so the filters
// behave the same whatever produced the text.
#include "core/asr/asr.hpp"

#include "core/asr/asr_filters.hpp"
#include "core/asr/asr_sherpa.hpp"
#include "core/asr/asr_whisper.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/asr/detail/asr_detail.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#if __has_include(<sys/utsname.h>)
#include <sys/utsname.h>
#define QUILLORY_HAVE_UNAME 1
#endif

namespace core {

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

// Lower-case parts of an error text that say the GPU could not run recognition.
constexpr const char* kCudaErrorMarkers[] = {"cuda", "cublas", "cudnn", "cudart", "nvrtc",
                                             "gpu", "device driver", "out of memory", "cudaerror"};

bool _is_known_backend(std::string_view name) {
  return std::find(AsrCfg::kBackends.begin(), AsrCfg::kBackends.end(), name) != AsrCfg::kBackends.end();
}

bool _backend_in_build(std::string_view name) {
  if (name == "whisper_cpp") return whisper_cpp_in_build();
  if (name == "sherpa") return sherpa_onnx_in_build();
  return ctranslate2_in_build();
}

bool _is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

/// Length of the sequence a lead byte starts; 0 for a byte that starts none.
std::size_t _sequence_length(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

/// Missing continuation bytes at the end of `s` (0 when it ends on a whole character).
std::size_t _missing_tail(const std::string& s) {
  std::size_t i = s.size();
  std::size_t trailing = 0;
  while (i > 0 && trailing < 3 && _is_continuation(s[i - 1])) --i, ++trailing;
  if (i == 0) return 0;
  const std::size_t want = _sequence_length(s[i - 1]);
  const std::size_t have = trailing + 1;
  return want > have ? want - have : 0;
}

// Token pieces may split a character between two segments; anything still invalid (a random
// model, a damaged vocabulary) becomes U+FFFD before the text goes anywhere.
std::vector<std::string> _valid_utf8_parts(std::vector<std::string> parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t missing = _missing_tail(parts[i]);
    for (std::size_t j = i + 1; missing > 0 && j < parts.size(); ++j) {
      std::string& next = parts[j];
      std::size_t k = 0;
      while (k < next.size() && k < missing && _is_continuation(next[k])) ++k;
      parts[i].append(next, 0, k);
      next.erase(0, k);
      missing -= k;
      if (!next.empty()) break;
    }
    if (!text::is_valid_utf8(parts[i])) parts[i] = text::to_valid_utf8(parts[i]);
  }
  return parts;
}

}  // namespace

namespace detail {

std::string _mac_arch() {
#ifdef QUILLORY_HAVE_UNAME
  struct utsname info {};
  if (uname(&info) != 0) return {};
  return info.machine;
#else
  return {};
#endif
}

}  // namespace detail

AsrErrorKind classify_asr_error(std::string_view message) {
  const std::string msg = text::lower(message);
  const bool gpu = std::any_of(std::begin(kCudaErrorMarkers), std::end(kCudaErrorMarkers),
                               [&](const char* m) { return msg.find(m) != std::string::npos; });
  return gpu ? AsrErrorKind::gpu : AsrErrorKind::other;
}

AsrHost current_host() {
  AsrHost host;
  host.is_windows = is_windows();
  host.is_macos = is_macos();
  host.machine = detail::_mac_arch;
  host.in_build = _backend_in_build;
  return host;
}

namespace detail {

std::string _resolve_backend(const AsrCfg& cfg, std::optional<bool> cpu_only, const AsrHost& host,
                             std::string* replaced) {
  if (replaced) replaced->clear();
  std::string name = text::lower(cfg.backend.empty() ? std::string_view("auto") : cfg.backend);
  if (_is_known_backend(name)) return name;
  // "auto" and anything unknown (the configuration has already warned about it).
  std::string chosen;
  if (host.is_macos) {
    const std::string arch = host.machine ? host.machine() : std::string();
    chosen = arch == "arm64" || arch == "aarch64" ? "whisper_cpp" : "sherpa";
  } else {
    chosen = cpu_only.value_or(false) ? "sherpa" : "faster_whisper";
  }
  // Never an automatic choice this build cannot run while one it can is there.
  if (host.in_build && !host.in_build(chosen) && host.in_build("whisper_cpp")) {
    if (replaced) *replaced = chosen;
    return "whisper_cpp";
  }
  return chosen;
}

}  // namespace detail

std::vector<float> warm_tone() {
  constexpr int kSamples = kSampleRate;
  std::vector<float> tone(kSamples);
  for (int i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / (kSamples - 1);
    tone[i] = static_cast<float>(0.01 * std::sin(2.0 * std::numbers::pi * 220.0 * t));
  }
  return tone;
}

namespace detail {

TranscribeResult _finalize(const std::vector<std::string>& parts_in, const AsrCfg& cfg,
                           double latency_ms, std::string_view language, double duration_s,
                           bool drop_segments) {
  const std::vector<std::string> valid = _valid_utf8_parts(parts_in);
  const std::vector<std::string>& parts = valid;
  TranscribeResult result;
  result.latency_ms = latency_ms;
  result.language = std::string(language);
  result.duration_s = duration_s == 0.0 ? 0.0 : duration_s;

  if (!cfg.suppress_hallucinations) {
    std::string joined;
    for (const auto& part : parts) joined += part;
    result.text = text::strip(joined);
    return result;
  }

  const std::vector<std::string>& extra = cfg.hallucination_phrases;
  std::string joined;
  for (const auto& part : parts) {
    if (drop_segments && is_hallucinated_segment(part, extra)) {
      // The length only: logs carry no dictation text.
      _log().info("asr: отброшен сегмент-галлюцинация (%d симв.)",
                  static_cast<long long>(text::length(text::strip(part))));
      continue;
    }
    joined += part;
  }
  std::string out = strip_trailing_hallucination(text::strip(joined), extra);
  out = strip_repeated_tail(out);
  if (!drop_segments && !out.empty() && is_hallucinated_segment(out, extra)) out.clear();
  result.text = std::move(out);
  return result;
}

}  // namespace detail

std::shared_ptr<AsrBackend> make_default_backend(const std::string& backend,
                                                 const AsrBackendContext& ctx) {
  if (backend == "whisper_cpp") return std::make_shared<WhisperCppBackend>(ctx.cfg, ctx.model_path);
  if (backend == "sherpa") return std::make_shared<SherpaBackend>(ctx.cfg, ctx.model_path, ctx.host);
  return std::make_shared<WhisperBackend>(ctx.cfg, ctx.model_path);
}

ASR::ASR(AsrCfg cfg_, AsrBackendFactory factory, AsrHost host)
    : cfg(std::move(cfg_)), factory_(std::move(factory)), host_(std::move(host)) {
  backend_ = resolve(std::nullopt);
}

std::string ASR::resolve(std::optional<bool> cpu_only) {
  std::string replaced;
  std::string name = detail::_resolve_backend(cfg, cpu_only, host_, &replaced);
  if (!replaced.empty() && replaced != replaced_logged_) {
    _log().info("asr: библиотеки бэкенда %s нет в этой сборке — выбран %s", replaced, name);
    replaced_logged_ = replaced;
  }
  return name;
}

std::string ASR::resolve_backend(std::optional<bool> cpu_only) {
  backend_ = resolve(cpu_only);
  return backend_;
}

std::shared_ptr<AsrBackend> ASR::model() const {
  std::lock_guard lock(model_mu_);
  return model_;
}

void ASR::unload() {
  std::lock_guard lock(model_mu_);
  model_.reset();
}

void ASR::load() {
  if (model()) return;  // idempotent, also after resolve_backend changed the name
  std::shared_ptr<AsrBackend> backend = factory_(backend_, AsrBackendContext{cfg, model_path, host_});
  if (!backend) throw ASRError("Неизвестный бэкенд распознавания: " + backend_);
  backend->load();
  std::lock_guard lock(model_mu_);
  model_ = std::move(backend);
}

bool ASR::warm() {
  std::shared_ptr<AsrBackend> model = this->model();
  if (!model) return false;
  try {
    return model->warm();
  } catch (...) {
    return false;  // a backend must not throw here; a faulty one costs only the warm-up
  }
}

TranscribeResult ASR::transcribe(AudioView audio, std::optional<std::string> initial_prompt) {
  std::shared_ptr<AsrBackend> model = this->model();
  if (!model) throw ASRError(std::string(kNotLoadedMessage));
  std::optional<std::string> prompt = std::move(initial_prompt);
  if (!prompt && !cfg.initial_prompt.empty()) prompt = cfg.initial_prompt;
  return model->transcribe(audio, prompt);
}

}  // namespace core
