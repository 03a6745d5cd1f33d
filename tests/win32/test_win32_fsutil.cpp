// The file helpers on the Win32 calls: non-ASCII paths, and a target that another program
// holds open without sharing deletion (the replace fails, the old content stays).
#include <windows.h>

#include <gtest/gtest.h>

#include "base/detail/fsutil_seam.hpp"
#include "base/fsutil.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Win32FsUtil, CyrillicPathsRoundTrip) {
  core::TempDir dir("quillory-тест-");  // the prefix is UTF-8 like every text of the engine
  EXPECT_NE(dir.path().wstring().find(L"quillory-тест-"), std::wstring::npos);
  const fs::path folder = dir / fs::path(u8"Данные пользователя");
  fs::create_directories(folder);
  const fs::path target = folder / fs::path(u8"история.jsonl");
  core::atomic_write(target, "первая\n");
  core::append_file(target, "вторая\n");
  EXPECT_EQ(core::read_file(target), "первая\nвторая\n");
  core::atomic_write(target, "заново");
  EXPECT_EQ(core::read_file(target), "заново");
  EXPECT_TRUE(core::fs_detail::temps_of(target).empty());
  try {
    core::read_file(folder / fs::path(u8"нет.json"));
    FAIL();
  } catch (const core::FsError& e) {
    EXPECT_EQ(e.error_code, ENOENT);
    // The message names the path in UTF-8, whatever the system's code page.
    EXPECT_NE(std::string(e.what()).find("нет.json'"), std::string::npos) << e.what();
  }
}

TEST(Win32FsUtil, TargetHeldByAnotherProgramKeepsItsContent) {
  core::TempDir dir;
  const fs::path target = dir / "settings.json";
  core::atomic_write(target, "old");
  HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  try {
    core::atomic_write(target, "new");
    ADD_FAILURE() << "the replace went through a handle that does not share deletion";
  } catch (const core::FsError& e) {
    EXPECT_EQ(e.error_code, EACCES) << e.what();
  }
  CloseHandle(held);
  EXPECT_EQ(core::read_file(target), "old");
  EXPECT_TRUE(core::fs_detail::temps_of(target).empty());
  core::atomic_write(target, "new");  // released: goes through
  EXPECT_EQ(core::read_file(target), "new");
}

TEST(Win32FsUtil, AFileUnderTheOldTemporaryNameSurvives) {
  core::TempDir dir;
  const fs::path target = dir / fs::path(u8"лекция.srt");
  fs::path own = target;
  own += ".tmp";
  core::write_file(own, "мои заметки");
  core::atomic_write(target, "1\n");
  core::AtomicFile a(target), b(target);
  EXPECT_NE(a.temporary(), b.temporary());
  a.write("a");
  b.write("b");
  a.commit();
  b.commit();
  EXPECT_EQ(core::read_file(target), "b");
  EXPECT_EQ(core::read_file(own), "мои заметки");
  EXPECT_TRUE(core::fs_detail::temps_of(target).empty());
}

}  // namespace
