// zip_api.hpp: the libzip functions the engine calls (the downloads unpack packs, the export
// writes DOCX), reached through one table. Where libzip is a shared library (Linux) the table
// is bound at the first unpack or export: linked at start-up, libzip would load libcrypto,
// libbz2 and libz into every run, even `--version`. Where it is linked statically (Windows)
// the table holds the linked functions. Thread-safe: bound once. Failure: zip_api() throws
// std::runtime_error naming the library and its package (and tries again at the next call).
#pragma once

#include <zip.h>

#include <string>

namespace core {

// Every libzip function the engine uses, without the zip_ prefix.
#define QUILLORY_ZIP_FUNCTIONS(X)                                                                          \
  X(close) X(discard) X(error_fini) X(error_init) X(error_set) X(error_strerror) X(error_to_data)       \
  X(fclose) X(file_add) X(file_set_mtime) X(file_strerror) X(fopen_index) X(fread) X(get_error)         \
  X(get_num_entries) X(open_from_source) X(set_file_compression) X(source_buffer)                       \
  X(source_buffer_create) X(source_close) X(source_error) X(source_filep_create) X(source_free)         \
  X(source_function) X(source_keep) X(source_open) X(source_read) X(source_stat) X(stat_index)          \
  X(strerror)

struct ZipApi {
#define QUILLORY_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  QUILLORY_ZIP_FUNCTIONS(QUILLORY_ZIP_MEMBER)
#undef QUILLORY_ZIP_MEMBER
};

/// The process-wide table, bound on first use.
const ZipApi& zip_api();

namespace detail {
/// The library file of the shared-library binding: the ABI the installed zip.h describes.
inline constexpr const char* kZipLibrary = "libzip.so.4";
/// Binds a table from the library file `soname` (the shared-library binding only; the static
/// one ignores the name). Throws std::runtime_error with the loader's reason.
ZipApi bind_zip(const std::string& soname);
}  // namespace detail

}  // namespace core
