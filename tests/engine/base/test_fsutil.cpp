/*
 * Exercises the file helpers on real folders made by TempDir. Writes go to a temporary file beside
 * the target and replace it on commit, so a reader finds the old text or the new one, whole. The
 * fs_detail seam plants creation errors and tells which names count as temporaries of a target.
 * Reads are checked for their size bound, the kinds of file they refuse and the error codes they
 * report.
 */
#include "base/fsutil.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/detail/fsutil_seam.hpp"

namespace fs = std::filesystem;

TEST(FsUtil, AtomicWriteReplacesAndLeavesNoTemporary) {
  core::TempDir dir;
  const auto target = dir / "store.json";
  core::atomic_write(target, "first");
  core::atomic_write(target, "второй");
  EXPECT_EQ(core::read_file(target), "второй");
  EXPECT_TRUE(core::fs_detail::temps_of(target).empty());
  // Counting every entry also catches a leftover whose name temps_of would not recognise.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FsUtil, FailedWriteKeepsTheTarget) {
  core::TempDir dir;
  const auto target = dir / "store.json";
  core::atomic_write(target, "keep");
  {
    // The fault ends with this block, so the write after it succeeds and shows that the earlier
    // failure left nothing in the way.
    const core::fs_detail::ScopedCreateFault full(ENOSPC);
    try {
      core::atomic_write(target, "new");
      FAIL() << "the planted fault did not fail the write";
    } catch (const core::FsError& e) {
      EXPECT_EQ(e.error_code, ENOSPC);
    }
  }
  EXPECT_EQ(core::read_file(target), "keep");
  // A folder that does not exist has no room for the temporary file either.
  EXPECT_THROW(core::atomic_write(dir / "missing" / "store.json", "new"), core::FsError);
  core::atomic_write(target, "new");
  EXPECT_EQ(core::read_file(target), "new");
}

// Whatever already stands under the old fixed temporary name ("<target>.tmp") is never
// opened: a user's own file keeps its bytes, a planted link is not written through.
TEST(FsUtil, ATakenTemporaryNameIsNeverOpened) {
  core::TempDir dir;
  // Stands for a file the link cases point at; writing through the link would change its bytes.
  const fs::path outside = dir.write("outside/secret.txt", "чужое");
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> plant;
  } cases[] = {
      {"the user's own file", [](const fs::path& at) { core::write_file(at, "мои заметки"); }},
#ifndef _WIN32  // links need a privilege on Windows
      {"a link to a file outside", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_symlink(dir / "outside" / "new.txt", at); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the row number, which gives each case its own target, such as
    // lecture-0.srt. It needs c to be a reference into the array.
    const fs::path target = dir / (std::string("lecture-") + std::to_string(&c - cases) + ".srt");
    core::write_file(target, "old");
    fs::path planted = target;
    // += appends to the file name itself, giving lecture-0.srt.tmp, where /= would name a child of
    // the target.
    planted += ".tmp";
    c.plant(planted);
    // symlink_status doesn't follow links, so a dangling one still reports as a link and can be
    // compared after the writes.
    const auto before = fs::symlink_status(planted).type();
    core::atomic_write(target, "new");
    {
      core::AtomicFile pieces(target);
      pieces.write("by pieces");
      pieces.commit();
    }
    EXPECT_EQ(core::read_file(target), "by pieces");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(fs::symlink_status(planted).type(), before);
    if (before == fs::file_type::regular) {
      EXPECT_EQ(core::read_file(planted), "мои заметки");
    }
    EXPECT_EQ(core::read_file(outside), "чужое");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(fs::exists(dir / "outside" / "new.txt"));
  }
}

TEST(FsUtil, WritersOfOneTargetNeverShareATemporaryFile) {
  core::TempDir dir;
  const fs::path target = dir / "export.srt";
  core::AtomicFile first(target), second(target);
  EXPECT_NE(first.temporary(), second.temporary());
  EXPECT_TRUE(core::fs_detail::is_temp_for(target, first.temporary()));
  // A rename replaces a file atomically within one file system, so the temporary has to sit in the
  // target's own folder.
  EXPECT_EQ(first.temporary().parent_path(), target.parent_path());
  first.write(std::string(1000, 'a'));
  second.write(std::string(2000, 'b'));
  // Commits run in the reverse order of opening and the last one wins. The 1000 bytes of "a" over
  // 2000 of "b" also show that no tail of the longer text remains.
  second.commit();
  first.commit();
  EXPECT_EQ(core::read_file(target), std::string(1000, 'a'));
  // Many at once: every result is one writer's whole text. Windows may refuse a replace
  // while another is in flight (after its retries): that one fails whole, as a failure.
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        try {
          core::atomic_write(target, std::string(4096, static_cast<char>('a' + t)));
        } catch (const core::FsError&) {
          ++refused;
        }
      }
    });
  for (auto& w : writers) w.join();
  const std::string last = core::read_file(target);
  // Any writer may finish last, so its first letter decides the expected text; a mix of two
  // writers or a short file fails.
  EXPECT_EQ(last, std::string(4096, last[0]));
  EXPECT_TRUE(core::fs_detail::temps_of(target).empty());
#ifndef _WIN32
  EXPECT_EQ(refused.load(), 0);
#endif
}

TEST(FsUtil, ALongNameStillGetsATemporaryFile) {
  core::TempDir dir;
  // The name is 245 bytes long, close to the usual limit of 255, so a temporary name that adds a
  // long suffix to it could not be created.
  const fs::path target = dir / (std::string(240, 'x') + ".json");
  core::atomic_write(target, "ok");
  EXPECT_EQ(core::read_file(target), "ok");
  EXPECT_TRUE(core::fs_detail::is_temp_for(target, core::fs_detail::temp_candidate(target)));
  EXPECT_FALSE(core::fs_detail::is_temp_for(target, dir / "quillory-zzzzzzzzzzzz.tmp"));
  // The plain ".tmp" name may be a user's own file, so it must not count as a temporary.
  EXPECT_FALSE(core::fs_detail::is_temp_for(dir / "a.json", dir / "a.json.tmp"));
}

TEST(FsUtil, RegularFileReadsAreBounded) {
  core::TempDir dir;
  const fs::path small = dir.write("small.json", "{}");
  // The bound is inclusive: two bytes pass with 2 and fail with EFBIG at 1.
  EXPECT_EQ(core::read_regular_file(small, 2), "{}");
  struct Case {
    fs::path path;
    std::uint64_t bound;
    int error;
  };
  std::vector<Case> cases = {{small, 1, EFBIG}, {dir / "nope.json", 10, ENOENT}};
#ifndef _WIN32
  fs::create_symlink(small, dir / "link.json");
  EXPECT_EQ(core::read_regular_file(dir / "link.json", 2), "{}");
  // Opening a FIFO for reading normally blocks until a writer appears, so it must be refused
  // without waiting or the test hangs.
  const fs::path fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  // The large bound makes sure the refusal comes from the kind of file and not from its size.
  cases.push_back({fifo, 1 << 20, EINVAL});
  cases.push_back({dir / "zero.json", 1 << 20, EINVAL});
  cases.push_back({dir.path(), 1 << 20, EINVAL});
#else
  cases.push_back({"NUL", 1 << 20, EINVAL});  // a device
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      (void)core::read_regular_file(c.path, c.bound);
      ADD_FAILURE() << "read";
    } catch (const core::FsError& e) {
      EXPECT_EQ(e.error_code, c.error);
    }
  }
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
  // The same missing file is an empty result here instead of an exception.
  EXPECT_FALSE(core::try_read_file(dir / "nope"));
}

TEST(FsUtil, TempDirRemovesItsTree) {
  std::filesystem::path p;
  {
    core::TempDir dir;
    // Copied out because the folder has to be looked up after its owner is gone.
    p = dir.path();
    dir.write("a/b/c.txt", "x");
    EXPECT_TRUE(std::filesystem::exists(p / "a/b/c.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(p));
}
