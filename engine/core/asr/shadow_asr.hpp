// shadow_asr.hpp: the evaluation channel's extra recognisers. The same audio of a finished
// dictation runs through a list of alternative ONNX models; only their texts come back.
// Models load lazily, once per process; a model that failed to load is never tried again.
// Threading: safe to call from several threads at once; each model is loaded by exactly one
// of them while the others wait for that outcome. Never raises for a model's failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace core {

/// A model's recognition result: a text, or a sequence whose first item is the text.
using ShadowResult = std::variant<std::string, std::vector<std::string>>;

/// Thrown by a model whose recognize() does not take a sample rate; it is asked again with
/// the samples alone.
class ShadowSignatureError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class ShadowModel {
 public:
  virtual ~ShadowModel() = default;
  /// `sample_rate` is none on the retry after ShadowSignatureError.
  virtual ShadowResult recognize(std::span<const float> samples, std::optional<int> sample_rate) = 0;
};

/// Texts by model id, in the order of model_ids (each id once).
using ShadowTexts = std::vector<std::pair<std::string, std::string>>;

using ShadowLoader = std::function<std::shared_ptr<ShadowModel>(const std::string& model_id)>;

class ShadowAsr {
 public:
  /// Keeps a copy of the ids; loads nothing. No loader: the default ONNX loader, which this
  /// build does not carry (every model then fails to load, once).
  explicit ShadowAsr(std::vector<std::string> model_ids = {}, ShadowLoader loader = {});
  virtual ~ShadowAsr() = default;

  /// Texts by model id for the models that loaded and recognised; never raises.
  virtual ShadowTexts transcribe_all(std::span<const float> samples, int sr);

  const std::vector<std::string> model_ids;

 private:
  /// The model or null, loading it on the first request and caching the outcome.
  std::shared_ptr<ShadowModel> _ensure(const std::string& model_id);
  /// The model's text, stripped.
  static std::string _recognize(ShadowModel& model, std::span<const float> samples, int sr);
  std::shared_ptr<ShadowModel> _load_one(const std::string& model_id);

  struct Slot {
    std::once_flag once;
    std::shared_ptr<ShadowModel> model;
  };
  ShadowLoader loader_;
  std::mutex mutex_;  // guards models_ (the map), not the loading itself
  std::map<std::string, std::shared_ptr<Slot>> models_;
};

}  // namespace core
