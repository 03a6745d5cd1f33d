#include "base/fsutil.hpp"

#include <gtest/gtest.h>

TEST(FsUtil, AtomicWriteReplacesAndLeavesNoTemporary) {
  core::TempDir dir;
  const auto target = dir / "store.json";
  core::atomic_write(target, "first");
  core::atomic_write(target, "второй");
  EXPECT_EQ(core::read_file(target), "второй");
  EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp"));
}

TEST(FsUtil, FailedWriteKeepsTheTarget) {
  core::TempDir dir;
  const auto target = dir / "store.json";
  core::atomic_write(target, "keep");
  // The temporary cannot be created inside a missing folder.
  EXPECT_THROW(core::atomic_write(target, "new", dir / "missing" / "x.tmp"), core::FsError);
  EXPECT_EQ(core::read_file(target), "keep");
}

TEST(FsUtil, ReadErrorsNameThePath) {
  core::TempDir dir;
  try {
    core::read_file(dir / "nope");
    FAIL();
  } catch (const core::FsError& e) {
    EXPECT_EQ(e.error_code, ENOENT);
    EXPECT_NE(std::string(e.what()).find("[Errno 2] No such file or directory: '"), std::string::npos);
  }
  EXPECT_FALSE(core::try_read_file(dir / "nope"));
}

TEST(FsUtil, TempDirRemovesItsTree) {
  std::filesystem::path p;
  {
    core::TempDir dir;
    p = dir.path();
    dir.write("a/b/c.txt", "x");
    EXPECT_TRUE(std::filesystem::exists(p / "a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}
