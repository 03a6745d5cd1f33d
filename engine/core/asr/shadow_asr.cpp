// shadow_asr.cpp: cache-once loading per model id and failure-absorbing recognition.
#include "core/asr/shadow_asr.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace core {

namespace {

// Runs one audio buffer through each listed model in turn and gathers the texts. transcribe_all
// asks _ensure for the model, which loads it through the injected loader or hands back the cached
// outcome, and then _recognize calls it. Failures of either step are logged and leave that id out,
// so the result can be shorter than model_ids.
auto& _log() {
  static auto& logger = log::get("orvel.shadow_asr");
  return logger;
}

std::string _what(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: there is no text to carry.
    return "неизвестная ошибка";
  }
}

}  // namespace

ShadowAsr::ShadowAsr(std::vector<std::string> ids, ShadowLoader loader)
    : model_ids(std::move(ids)), loader_(std::move(loader)) {}

std::shared_ptr<ShadowModel> ShadowAsr::_load_one(const std::string& model_id) {
  if (loader_) return loader_(model_id);
  throw std::runtime_error("загрузчик ONNX-моделей распознавания (ONNX Runtime) не входит в эту сборку");
}

std::shared_ptr<ShadowModel> ShadowAsr::_ensure(const std::string& model_id) {
  std::shared_ptr<Slot> slot;
  {
    // The lock covers only the map lookup. The shared slot is taken out first, so a slow load
    // holds up callers of the same id but not of others.
    std::lock_guard lock(mutex_);
    auto& entry = models_[model_id];
    if (!entry) entry = std::make_shared<Slot>();
    slot = entry;
  }
  std::call_once(slot->once, [&] {
    // An exception leaving call_once would keep the flag unset and the next caller would load
    // again. Swallowing it here makes a null model the final outcome.
    try {
      slot->model = _load_one(model_id);
    } catch (...) {
      _log().info("shadow: модель %s не загружена: %s", model_id, _what(std::current_exception()));
      slot->model = nullptr;
    }
  });
  return slot->model;
}

std::string ShadowAsr::_recognize(ShadowModel& model, std::span<const float> samples, int sr) {
  ShadowResult result;
  try {
    result = model.recognize(samples, sr);
  } catch (const ShadowSignatureError&) {
    result = model.recognize(samples, std::nullopt);
  }
  std::string text;
  if (auto* s = std::get_if<std::string>(&result)) text = *s;
  else if (auto& items = std::get<std::vector<std::string>>(result); !items.empty()) text = items.front();
  return text::strip(text);
}

ShadowTexts ShadowAsr::transcribe_all(std::span<const float> samples, int sr) {
  ShadowTexts out;
  for (const std::string& id : model_ids) {
    std::shared_ptr<ShadowModel> model = _ensure(id);
    if (!model) continue;
    try {
      std::string text = _recognize(*model, samples, sr);
      // An id listed twice is recognised twice; the later text replaces the earlier one in its
      // original position.
      auto same = std::find_if(out.begin(), out.end(), [&id](const auto& kv) { return kv.first == id; });
      if (same != out.end()) same->second = std::move(text);
      else out.emplace_back(id, std::move(text));
    } catch (...) {
      _log().info("shadow: %s не распознал: %s", id, _what(std::current_exception()));
    }
  }
  return out;
}

}  // namespace core
