// missing_sherpa_onnx.cpp: stands in for sherpa-onnx in a build without it.
#include "core/asr/asr_sherpa.hpp"

namespace core {

bool sherpa_onnx_in_build() { return false; }

std::shared_ptr<SherpaRuntime> load_sherpa_runtime() {
  throw AsrLibraryMissing("библиотека sherpa-onnx (с ONNX Runtime) не входит в эту сборку движка");
}

}  // namespace core
