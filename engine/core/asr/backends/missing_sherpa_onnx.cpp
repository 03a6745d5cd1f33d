// missing_sherpa_onnx.cpp: stands in for sherpa-onnx in a build without it.
#include "core/asr/asr_sherpa.hpp"

namespace core {

std::shared_ptr<SherpaRuntime> load_sherpa_runtime() {
  throw AsrLibraryMissing("библиотека sherpa-onnx (с ONNX Runtime) не входит в эту сборку движка");
}

}  // namespace core
