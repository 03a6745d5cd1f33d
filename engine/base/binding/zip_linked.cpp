// zip_linked.cpp: the table over a statically linked libzip (the Windows build).
#include "base/zip_api.hpp"

namespace core::detail {

ZipApi bind_zip(const std::string&) {
  ZipApi api;
#define QUILLORY_ZIP_BIND(name) api.name = &::zip_##name;
  QUILLORY_ZIP_FUNCTIONS(QUILLORY_ZIP_BIND)
#undef QUILLORY_ZIP_BIND
  return api;
}

}  // namespace core::detail
