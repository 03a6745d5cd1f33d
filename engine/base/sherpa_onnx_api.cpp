// sherpa_onnx_api.cpp: sherpa-onnx opened from beside the program at its first use.
#include "base/sherpa_onnx_api.hpp"

#include <stdexcept>

#include "base/dynlib.hpp"
#include "base/u8path.hpp"

namespace core::sherpa {

namespace detail {

Api bind(const std::string& file) {
  Api api = bind_table<std::runtime_error, Api>(
      {file}, "не удалось загрузить библиотеку sherpa-onnx " + file + ": ",
      "в библиотеке sherpa-onnx " + file + " нет функций: ", [](Dynlib& lib, Api& table) {
#define QUILLORY_SHERPA_BIND(name) lib.bind(table.name, "SherpaOnnx" #name);
        QUILLORY_SHERPA_FUNCTIONS(QUILLORY_SHERPA_BIND)
#undef QUILLORY_SHERPA_BIND
      });
  // The structures above are those of one release: another one is refused, not misread.
  const char* version = api.GetVersionStr();
  if (!version || std::string(version) != kVersion)
    throw std::runtime_error("библиотека sherpa-onnx " + file + " версии " + (version ? version : "?") +
                             ", а движок собран под " + kVersion);
  return api;
}

}  // namespace detail

std::optional<std::filesystem::path> library_file() { return module_file(kLibrary); }

bool library_present() {
  const std::optional<std::filesystem::path> file = library_file();
  std::error_code ec;
  return file && std::filesystem::is_regular_file(*file, ec);
}

const Api& api() {
  // A failed binding throws out of the initialiser, so the next use tries again.
  static const Api table = [] {
    const std::optional<std::filesystem::path> file = library_file();
    if (!file)
      throw std::runtime_error(std::string("библиотека sherpa-onnx ") + kLibrary +
                               " не найдена: путь к программе не прочитан");
    return detail::bind(path_utf8(*file));
  }();
  return table;
}

}  // namespace core::sherpa
