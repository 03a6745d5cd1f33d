// provisioning.hpp: the percent-step rule by which every start-up download forwards its
// progress to the windows as runtime status records, and the speech model's name on the mirror.
//
// Threading: one object per download, called on the downloading thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "core/foundation/config.hpp"

namespace orvel {

/// The `label` of the language model's download records (the speech model's is kAsrLabel of
/// orvel.hpp; the GPU runtime pack's records carry none).
inline constexpr const char* kLanguageModelLabel = "языковая модель";

/// The speech model as the mirror's models.json lists it for a resolved backend.
struct ModelFetchName {
  std::string name;    // the manifest entry and the folder under models/
  std::string marker;  // the file that proves the folder complete ("": model.bin)
  std::string model;   // the model name a load by name falls back to
};
ModelFetchName model_fetch_name(const core::AsrCfg& asr, const std::string& backend);

/// Turns a download's (received, total) calls into "downloading" records: the first call,
/// then one each time the share grew by 2 points or more, and every call that reports the
/// whole size. A download of unknown size (total 0) publishes its first call only.
class PercentSteps {
 public:
  using Publish = std::function<void(const core::Json& record)>;
  /// `label` empty: the record carries none (the GPU runtime pack).
  explicit PercentSteps(Publish publish, std::string label = {});

  void operator()(std::int64_t received, std::int64_t total);

 private:
  Publish publish_;
  std::string label_;
  double last_pct_ = -10.0;
};

}  // namespace orvel
