// whisper_cpp.cpp: the whisper.cpp library seam (whisper.h), over the table of
// whisper_cpp_api.hpp. Compiled only when CMake builds whisper.cpp from its source tree.
//
// The model file is opened here (through a UTF-8 path, so a Cyrillic data folder works on
// Windows too), walked by check_ggml_whisper_file, and only then handed to the library
// through a loader over the same stream: the library aborts the process on some damaged
// files. Transcriptions run on states of their own, taken from a small pool: the studio and
// a dictation may share the loaded context, and a dictation does not pay for a new state.
#include "core/asr/asr_ggml_file.hpp"
#include "base/u8path.hpp"
#include "core/asr/asr_whisper_cpp.hpp"
#include "core/asr/backends/whisper_cpp_api.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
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

// Once per table: a test program holds the linked library and the module's copy side by side.
void _install_library_log(const WhisperCppApi& w) {
  static std::mutex mu;
  static std::set<const WhisperCppApi*> done;
  std::lock_guard lock(mu);
  if (done.insert(&w).second) w.whisper_log_set(_route_library_log, nullptr);
}

std::optional<GgmlTypeSize> _ggml_type_size(const WhisperCppApi& w, std::int32_t type) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto t = static_cast<ggml_type>(type);
  const std::int64_t elements = w.ggml_blck_size(t);
  const std::size_t bytes = w.ggml_type_size(t);
  if (elements <= 0 || bytes == 0) return std::nullopt;  // a retired type
  return GgmlTypeSize{bytes, elements};
}

std::ifstream _open_model(const std::string& model) {
  const fs::path path = core::path_from_utf8(model);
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
  const WhisperCppApi* w;
  void operator()(whisper_state* s) const { w->whisper_free_state(s); }
};
using StatePtr = std::unique_ptr<whisper_state, StateDeleter>;

class CppModel final : public WhisperCppModel {
 public:
  CppModel(const WhisperCppApi& w, whisper_context* ctx, WhisperCppParams params) : w_(w), ctx_(ctx), params_(params) {}
  ~CppModel() override {
    idle_.clear();
    w_.whisper_free(ctx_);
  }
  CppModel(const CppModel&) = delete;
  CppModel& operator=(const CppModel&) = delete;

  std::vector<std::string> transcribe(AudioView samples, const WhisperCppOptions& options) override {
    StatePtr state = take_state();
    whisper_full_params p = w_.whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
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

    const int rc = w_.whisper_full_with_state(ctx_, state.get(), p, samples.data(), static_cast<int>(samples.size()));
    // A failed state is dropped, not pooled.
    if (rc != 0) throw std::runtime_error("whisper_full вернул " + std::to_string(rc));
    std::vector<std::string> segments;
    const int n = w_.whisper_full_n_segments_from_state(state.get());
    segments.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
    for (int i = 0; i < n; ++i) {
      const char* text = w_.whisper_full_get_segment_text_from_state(state.get(), i);
      segments.emplace_back(text ? text : "");
    }
    give_state(std::move(state));
    return segments;
  }

  WhisperCppTimed transcribe_timed(AudioView samples, const WhisperCppTimedOptions& options) override {
    StatePtr state = take_state();
    const bool beam = options.beam_size > 1;
    whisper_full_params p = w_.whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
    if (beam) p.beam_search.beam_size = options.beam_size;
    p.print_realtime = false;
    p.print_progress = false;
    p.print_timestamps = false;
    p.print_special = false;
    p.temperature = 0.0f;
    p.temperature_inc = 0.0f;
    p.no_context = options.no_context;
    p.token_timestamps = options.token_timestamps;
    if (params_.n_threads) p.n_threads = *params_.n_threads;
    p.language = options.language ? options.language->c_str() : nullptr;
    p.detect_language = false;

    const int rc = w_.whisper_full_with_state(ctx_, state.get(), p, samples.data(), static_cast<int>(samples.size()));
    if (rc != 0) throw std::runtime_error("whisper_full вернул " + std::to_string(rc));
    WhisperCppTimed out;
    const int lang = w_.whisper_full_lang_id_from_state(state.get());
    if (const char* code = lang >= 0 ? w_.whisper_lang_str(lang) : nullptr) out.language = code;
    const whisper_token eot = w_.whisper_token_eot(ctx_);
    const int n = w_.whisper_full_n_segments_from_state(state.get());
    for (int i = 0; i < n; ++i) {
      TimedSegment seg;
      // The library counts time in hundredths of a second.
      seg.start = static_cast<double>(w_.whisper_full_get_segment_t0_from_state(state.get(), i)) / 100.0;
      seg.end = static_cast<double>(w_.whisper_full_get_segment_t1_from_state(state.get(), i)) / 100.0;
      const char* text = w_.whisper_full_get_segment_text_from_state(state.get(), i);
      seg.text = text ? text : "";
      if (options.token_timestamps) {
        const int tokens = w_.whisper_full_n_tokens_from_state(state.get(), i);
        for (int t = 0; t < tokens; ++t) {
          const whisper_token_data d = w_.whisper_full_get_token_data_from_state(state.get(), i, t);
          if (d.id >= eot) continue;  // timestamps and other special tokens
          const char* piece = w_.whisper_full_get_token_text_from_state(ctx_, state.get(), i, t);
          const std::string part = piece ? piece : "";
          if (part.empty()) continue;
          // A token that begins with a space begins a word; the others continue it.
          if (seg.words.empty() || part.front() == ' ')
            seg.words.push_back({static_cast<double>(d.t0) / 100.0, static_cast<double>(d.t1) / 100.0, part});
          else {
            seg.words.back().word += part;
            seg.words.back().end = static_cast<double>(d.t1) / 100.0;
          }
        }
      }
      out.segments.push_back(std::move(seg));
    }
    give_state(std::move(state));
    return out;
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
    StatePtr s(w_.whisper_init_state(ctx_), StateDeleter{&w_});
    if (!s) throw std::runtime_error("whisper.cpp: состояние распознавания не создано");
    return s;
  }
  void give_state(StatePtr s) {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(s));
  }

  const WhisperCppApi& w_;
  whisper_context* ctx_;
  WhisperCppParams params_;
  std::mutex mu_;
  std::vector<StatePtr> idle_;
};

class CppRuntime final : public WhisperCppRuntime {
 public:
  explicit CppRuntime(const WhisperCppApi& w) : w_(w) { _install_library_log(w_); }

  std::shared_ptr<WhisperCppModel> load(const std::string& model, const WhisperCppParams& params) override {
    std::ifstream in = _open_model(model);
    check_ggml_whisper_file(in, [this](std::int32_t type) { return _ggml_type_size(w_, type); });
    in.clear();
    in.seekg(0, std::ios::beg);

    whisper_context_params cp = w_.whisper_context_default_params();
    cp.use_gpu = false;  // a CPU-only build
    whisper_model_loader loader = _stream_loader(in);
    std::string errors;
    t_load_errors = &errors;
    whisper_context* ctx = w_.whisper_init_with_params_no_state(&loader, cp);
    t_load_errors = nullptr;
    if (ctx == nullptr)
      throw std::runtime_error(errors.empty() ? std::string("whisper.cpp не загрузил модель") : errors);
    return std::make_shared<CppModel>(w_, ctx, params);
  }

 private:
  const WhisperCppApi& w_;
};

}  // namespace

bool whisper_cpp_in_build() { return true; }

std::shared_ptr<WhisperCppRuntime> detail::whisper_cpp_runtime_over(const WhisperCppApi& api) {
  return std::make_shared<CppRuntime>(api);
}

std::shared_ptr<WhisperCppRuntime> load_whisper_cpp_runtime() {
  return detail::whisper_cpp_runtime_over(whisper_cpp_api());
}

}  // namespace core
