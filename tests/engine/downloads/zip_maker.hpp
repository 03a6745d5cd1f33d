// zip_maker.hpp: zip archives built in memory by the tests (libzip, deflate).
#pragma once

#include <zip.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// `stored`: members kept uncompressed, so a test can find and damage their bytes.
inline std::string make_zip(const std::vector<std::pair<std::string, std::string>>& members, bool stored = false) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : members) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    const zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, stored ? 0 : 9);
  }
  if (zip_close(z) < 0) throw std::runtime_error("zip_close");
  zip_stat_t st;
  zip_source_stat(out, &st);
  zip_source_open(out);
  std::string bytes(st.size, '\0');
  zip_source_read(out, bytes.data(), st.size);
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

/// `zip` with one byte of a stored member's `content` changed: its CRC no longer matches.
inline std::string with_crc_error(std::string zip, const std::string& content) {
  const auto at = zip.find(content);
  if (at == std::string::npos) throw std::runtime_error("content not stored as is");
  zip[at] = static_cast<char>(zip[at] ^ 0x20);
  return zip;
}

/// `zip` whose headers declare every member's uncompressed size as 1 byte, in the local and
/// the central headers alike, so the member writes more than it declares.
inline std::string with_sizes_understated(std::string zip) {
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) zip[at + b] = static_cast<char>((v >> (8 * b)) & 0xff);
  };
  for (std::size_t at = 0; at + 4 <= zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0) put32(at + 22, 1);  // local header: uncompressed size
    if (zip.compare(at, 4, "PK\x01\x02") == 0) put32(at + 24, 1);  // central header: uncompressed size
  }
  return zip;
}

}  // namespace testsupport
