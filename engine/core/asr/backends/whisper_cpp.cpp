// whisper_cpp.cpp: the whisper.cpp library seam (whisper.h). Compiled only when CMake builds
// whisper.cpp from its source tree.
//
// The model file is opened here (through a UTF-8 path, so a Cyrillic data folder works on
// Windows too), walked by check_ggml_whisper_file, and only then handed to the library
// through a loader over the same stream: the library aborts the process on some damaged
// files. Transcriptions run on states of their own, taken from a small pool: the studio and
// a dictation may share the loaded context, and a dictation does not pay for a new state.
#include "core/asr/asr_ggml_file.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <ggml.h>
#include <whisper.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace core {

namespace fs = std::filesystem;

namespace {

auto& _lib_log() {
  static auto& logger = log::get("orvel.asr");
  return logger;
}

// Error lines the library logs while this thread loads a model: they become the model
// error's text (the library itself returns only a null context).
thread_local std::string* t_load_errors = nullptr;

void _route_library_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR && t_load_errors != nullptr) {
    if (!t_load_errors->empty()) *t_load_errors += "; ";
    *t_load_errors += line;
  }
  _lib_log().debug("whisper.cpp: %s", text::to_valid_utf8(line));
}

void _install_library_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(_route_library_log, nullptr); });
}

std::optional<GgmlTypeSize> _ggml_type_size(std::int32_t type) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto t = static_cast<ggml_type>(type);
  const std::int64_t elements = ggml_blck_size(t);
  const std::size_t bytes = ggml_type_size(t);
  if (elements <= 0 || bytes == 0) return std::nullopt;  // a retired type
  return GgmlTypeSize{bytes, elements};
}

std::ifstream _open_model(const std::string& model) {
  const fs::path path = detail::utf8_path(model);
  std::error_code ec;
  if (!fs::exists(path, ec)) throw std::runtime_error(os_error_text(ENOENT, path));
  if (fs::is_directory(path, ec)) throw std::runtime_error(os_error_text(EISDIR, path));
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(os_error_text(errno != 0 ? errno : EACCES, path));
  return in;
}

whisper_model_loader _stream_loader(std::istream& in) {
  whisper_model_loader loader{};
  loader.context = &in;
  loader.read = [](void* ctx, void* out, std::size_t n) -> std::size_t {
    auto& s = *static_cast<std::istream*>(ctx);
    s.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(s.gcount());
  };
  loader.eof = [](void* ctx) { return static_cast<std::istream*>(ctx)->eof(); };
  loader.close = [](void*) {};
  return loader;
}

struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

class CppModel final : public WhisperCppModel {
 public:
  CppModel(whisper_context* ctx, WhisperCppParams params) : ctx_(ctx), params_(params) {}
  ~CppModel() override {
    idle_.clear();
    whisper_free(ctx_);
  }
  CppModel(const CppModel&) = delete;
  CppModel& operator=(const CppModel&) = delete;

  std::vector<std::string> transcribe(AudioView samples, const WhisperCppOptions& options) override {
    StatePtr state = take_state();
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_realtime = params_.print_realtime;
    p.print_progress = params_.print_progress;
    p.print_timestamps = false;
    p.print_special = false;
    // Greedy at temperature 0 with no fallback step: the same audio always gives the same text.
    p.temperature = 0.0f;
    p.temperature_inc = 0.0f;
    if (params_.n_threads) p.n_threads = *params_.n_threads;
    // No language means the library detects it.
    p.language = options.language ? options.language->c_str() : nullptr;
    if (options.initial_prompt) p.initial_prompt = options.initial_prompt->c_str();

    const int rc = whisper_full_with_state(ctx_, state.get(), p, samples.data(), static_cast<int>(samples.size()));
    // A failed state is dropped, not pooled.
    if (rc != 0) throw std::runtime_error("whisper_full вернул " + std::to_string(rc));
    std::vector<std::string> segments;
    const int n = whisper_full_n_segments_from_state(state.get());
    segments.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
      segments.emplace_back(text ? text : "");
    }
    give_state(std::move(state));
    return segments;
  }

 private:
  StatePtr take_state() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        StatePtr s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    StatePtr s(whisper_init_state(ctx_));
    if (!s) throw std::runtime_error("whisper.cpp: состояние распознавания не создано");
    return s;
  }
  void give_state(StatePtr s) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
  }

  whisper_context* ctx_;
  WhisperCppParams params_;
  std::mutex mu_;
  std::vector<StatePtr> idle_;
};

class CppRuntime final : public WhisperCppRuntime {
 public:
  CppRuntime() { _install_library_log(); }

  std::shared_ptr<WhisperCppModel> load(const std::string& model, const WhisperCppParams& params) override {
    std::ifstream in = _open_model(model);
    check_ggml_whisper_file(in, _ggml_type_size);
    in.clear();
    in.seekg(0, std::ios::beg);

    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;  // a CPU-only build
    whisper_model_loader loader = _stream_loader(in);
    std::string errors;
    t_load_errors = &errors;
    whisper_context* ctx = whisper_init_with_params_no_state(&loader, cp);
    t_load_errors = nullptr;
    if (ctx == nullptr)
      throw std::runtime_error(errors.empty() ? std::string("whisper.cpp не загрузил модель") : errors);
    return std::make_shared<CppModel>(ctx, params);
  }
};

}  // namespace

bool whisper_cpp_in_build() { return true; }

std::shared_ptr<WhisperCppRuntime> load_whisper_cpp_runtime() { return std::make_shared<CppRuntime>(); }

}  // namespace core
