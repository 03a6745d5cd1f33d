// The libzip table bound at run time: every function found in the installed library, and a
// missing or foreign library refused with a message that names it and its package.
#include "base/zip_api.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(ZipApi, TheInstalledLibraryProvidesEveryFunction) {
  const core::ZipApi api = core::detail::bind_zip(core::detail::kZipLibrary);
#define QUILLORY_ZIP_CHECK(name) EXPECT_NE(api.name, nullptr) << "zip_" #name;
  QUILLORY_ZIP_FUNCTIONS(QUILLORY_ZIP_CHECK)
#undef QUILLORY_ZIP_CHECK
  zip_error_t err;
  api.error_init(&err);
  EXPECT_EQ(api.source_buffer_create(nullptr, 1, 0, &err), nullptr);  // bytes promised but none given
  EXPECT_STREQ(api.error_strerror(&err), "Invalid argument");
  api.error_fini(&err);
  EXPECT_EQ(&core::zip_api(), &core::zip_api());
}

TEST(ZipApi, AnUnusableLibraryIsNamedInTheError) {
  struct Case {
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"libzip-not-installed.so.4", "не удалось загрузить библиотеку zip libzip-not-installed.so.4 (нужен пакет libzip4): "},
      {"libz.so.1", "в библиотеке zip libz.so.1 нет функций: zip_close, zip_discard"},
  };
  for (const Case& c : cases) {
    try {
      core::detail::bind_zip(c.file);
      ADD_FAILURE() << c.file << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
  }
}
