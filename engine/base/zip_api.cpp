// zip_api.cpp: the table is bound once (binding/, chosen by the build).
#include "base/zip_api.hpp"

namespace core {

const ZipApi& zip_api() {
  // A failed binding throws out of the initialiser, so the next call tries again.
  static const ZipApi api = detail::bind_zip(detail::kZipLibrary);
  return api;
}

}  // namespace core
