// missing_sherpa_diarize.cpp: this build has no sherpa-onnx, so binding it fails; the runner
// turns that into its library message.
#include "core/transcript/diarize.hpp"

namespace core::diarize {

LibraryLoader default_library_loader() {
  return []() -> std::shared_ptr<Library> { throw std::runtime_error("sherpa-onnx не входит в эту сборку"); };
}

}  // namespace core::diarize
