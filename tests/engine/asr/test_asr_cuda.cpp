// CUDA runtime discovery with the Windows platform posed: roots, the marker, the DLL
// folders added to the search path and to the front of PATH.
#include "core/asr/asr_cuda.hpp"
#include "core/asr/detail/asr_detail.hpp"

#include "base/fsutil.hpp"
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Poses a Windows machine for the CUDA discovery tests, with a temporary folder tree in place of
// the real disk and callbacks in place of the system calls. A test lays out folders and DLL files,
// passes `platform()` to the function under test, then reads back what was recorded. The callbacks
// share this object's state, so a PATH written by one call is what the next call reads. They
// capture `this`, so the object must outlive each platform it hands out and stay at the same
// address.
struct FakeWindows {
  core::TempDir tmp;
  // This and the next two paths are built from `tmp`, so `tmp` has to be declared before them:
  // members are initialised in declaration order.
  fs::path exe = tmp / "app" / "quillory.exe";
  fs::path beside = tmp / "app" / "nvidia";
  fs::path runtime = tmp / "data" / "runtime" / "nvidia";
  std::vector<std::string> dev_dirs;
  // An empty optional means PATH is not set at all, which is different from an empty string.
  std::optional<std::string> path_value = std::string("C:\\Windows");
  std::vector<std::string> dll_calls;
  std::vector<std::string> failing;  // AddDllDirectory fails for these
  int set_path_calls = 0;
  bool windows = true;

  FakeWindows() { tmp.write("app/quillory.exe", "MZ"); }

  core::CudaPlatform platform() {
    core::CudaPlatform p;
    // Copied when `platform()` runs, so `windows` must be changed before that call; the callbacks
    // below read their fields at the moment they are called.
    p.is_windows = windows;
    p.dev_package_dirs = [this] { return dev_dirs; };
    p.executable_path = [this] { return exe.string(); };
    p.cuda_runtime_dir = [this] { return runtime.string(); };
    p.add_dll_directory = [this](const std::string& folder, std::string& error) {
      // Recorded before the failure check, so a refused folder is counted in `dll_calls` too.
      dll_calls.push_back(folder);
      for (const auto& f : failing)
        if (f == folder) {
          error = "[WinError 87] The parameter is incorrect";
          return false;
        }
      return true;
    };
    p.get_path = [this] { return path_value; };
    p.set_path = [this](const std::string& v) {
      ++set_path_calls;
      path_value = v;
    };
    return p;
  }
  // Creates an empty file, so a test can depend only on its name and place. Returns the folder,
  // not the file, because folders are what the search path and PATH receive.
  std::string dll(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    core::write_file(folder / name, "");
    return folder.string();
  }
};

TEST(CudaDiscovery, NotWindowsHasNoRootsAndChangesNothing) {
  FakeWindows w;
  // The marker DLL is put in place first, so the empty results below come from the platform flag
  // and not from a bare disk.
  w.dll(w.beside / "bin", "cublas64_12.dll");
  w.windows = false;
  EXPECT_TRUE(core::detail::_cuda_candidate_roots(w.platform()).empty());
  EXPECT_FALSE(core::cuda_runtime_available(w.platform()));
  EXPECT_TRUE(core::detail::_add_cuda_dll_directories(w.platform()).empty());
  EXPECT_EQ(w.path_value, "C:\\Windows");
  EXPECT_EQ(w.set_path_calls, 0);
  EXPECT_TRUE(w.dll_calls.empty());
}

TEST(CudaDiscovery, NoCandidateFolderExists) {
  FakeWindows w;
  core::log::ScopedCapture capture("orvel.asr");
  EXPECT_TRUE(core::detail::_cuda_candidate_roots(w.platform()).empty());
  EXPECT_FALSE(core::cuda_runtime_available(w.platform()));
  EXPECT_TRUE(core::detail::_add_cuda_dll_directories(w.platform()).empty());
  EXPECT_TRUE(capture->messages().empty());
}

TEST(CudaDiscovery, RootsInOrderEachOnce) {
  FakeWindows w;
  fs::create_directories(w.beside);
  fs::create_directories(w.runtime);
  // The first folder is never created yet is still expected as a root, while the test above shows
  // that the other two kinds are left out when absent. The second repeats `beside`, which must
  // appear once, at its first position.
  w.dev_dirs = {(w.tmp / "site-packages" / "nvidia" / "cublas").string(), w.beside.string()};
  EXPECT_EQ(core::detail::_cuda_candidate_roots(w.platform()),
            (std::vector<std::string>{w.dev_dirs[0], w.beside.string(), w.runtime.string()}));
}

TEST(CudaDiscovery, MarkerTable) {
  struct Case {
    std::string rel_folder, file;
    bool available;
  } cases[] = {
      {"bin", "cublas64_12.dll", true},
      {"bin", "CUBLAS64_12.DLL", true},
      {"a/b/c/d", "cublas64_12.dll", true},
      {"bin", "cublas64_11.dll", false},
      {"bin", "cublasLt64_12.dll", false},
  };
  for (const auto& c : cases) {
    // A fresh tree for each case, otherwise the DLL of an earlier row would make the later rows
    // report true.
    FakeWindows w;
    w.dll(w.runtime / c.rel_folder, c.file);
    EXPECT_EQ(core::cuda_runtime_available(w.platform()), c.available) << c.rel_folder << "/" << c.file;
  }
}

TEST(CudaDiscovery, TwoTreesGoInFrontOfPathOnceAndASecondCallChangesNothing) {
  FakeWindows w;
  const std::string a = w.dll(w.beside / "cublas" / "bin", "cublas64_12.dll");
  w.dll(w.beside / "cublas" / "bin", "cublasLt64_12.dll");
  const std::string b = w.dll(w.runtime / "bin", "CUDNN64_9.DLL");  // upper-case extension counts
  core::log::ScopedCapture capture("orvel.asr");

  const auto first = core::detail::_add_cuda_dll_directories(w.platform());
  EXPECT_EQ(first, (std::vector<std::string>{a, b}));
  // The result lists a then b, but PATH holds them reversed, with the folder found last at the
  // very front.
  EXPECT_EQ(w.path_value, b + ";" + a + ";C:\\Windows");
  EXPECT_EQ(w.dll_calls, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(core::cuda_runtime_available(w.platform()));

  const auto second = core::detail::_add_cuda_dll_directories(w.platform());
  EXPECT_EQ(second, first);
  EXPECT_EQ(w.path_value, b + ";" + a + ";C:\\Windows");
  // The total over both calls: two folders, and PATH already held them the second time.
  EXPECT_EQ(w.set_path_calls, 2);
  // Two folders times two calls: AddDllDirectory is repeated even when PATH needs no change.
  EXPECT_EQ(w.dll_calls.size(), 4u);
  const std::string info = "asr: CUDA-DLL каталоги добавлены (2): " + a + "; " + b;
  EXPECT_EQ(capture->messages_at(core::log::INFO), (std::vector<std::string>{info, info}));

  // Child processes that do not compute on the GPU get the PATH without those folders.
  EXPECT_EQ(core::path_without_cuda_dirs(*w.path_value), "C:\\Windows");
  // The folder is last here, so the separator before it has to go as well.
  EXPECT_EQ(core::path_without_cuda_dirs("C:\\Tools;" + a), "C:\\Tools");
}

TEST(CudaDiscovery, OnlyFoldersHoldingRuntimeDllsAreAdded) {
  FakeWindows w;
  fs::create_directories(w.beside / "cudnn");
  const std::string sub = w.dll(w.beside / "cudnn" / "bin", "cudnn_ops64_9.dll");  // the parent holds none
  w.dll(w.runtime / "tools", "vcruntime140.dll");  // not a CUDA runtime DLL
  // The right name with the wrong extension does not make its folder count.
  w.dll(w.runtime / "docs", "cublas64_12.txt");
  w.dev_dirs = {(w.tmp / "missing" / "nvidia").string()};  // does not exist: nothing added
  EXPECT_EQ(core::detail::_add_cuda_dll_directories(w.platform()), std::vector<std::string>{sub});
  EXPECT_EQ(w.path_value, sub + ";C:\\Windows");
}

TEST(CudaDiscovery, UnsetPathAndFailingAddDllDirectory) {
  FakeWindows w;
  const std::string a = w.dll(w.runtime / "bin", "cudart64_12.dll");
  w.path_value.reset();
  w.failing = {a};
  core::log::ScopedCapture capture("orvel.asr");
  // A refused AddDllDirectory does not drop the folder: it is still returned and put on PATH, and
  // the error goes to the debug log only.
  EXPECT_EQ(core::detail::_add_cuda_dll_directories(w.platform()), std::vector<std::string>{a});
  // With PATH unset the old value counts as empty, which leaves the trailing separator.
  EXPECT_EQ(w.path_value, a + ";");
  EXPECT_EQ(capture->messages_at(core::log::DEBUG),
            std::vector<std::string>{"asr: add_dll_directory(" + a + "): [WinError 87] The parameter is incorrect"});
}

TEST(CudaDiscovery, RuntimeDllNames) {
  struct Case {
    const char* name;
    bool runtime;
  } cases[] = {
      {"cublas64_12.dll", true}, {"cublasLt64_12.dll", true}, {"CUDNN64_9.DLL", true},
      {"cudart64_12.dll", true}, {"nvrtc64_120_0.dll", true}, {"nvJitLink_120_0.dll", true},
      {"cufft64_11.dll", true},  {"vcruntime140.dll", false}, {"cublas64_12.lib", false},
      {"python3.dll", false},
  };
  // This name test is wider than the marker: `cublasLt64_12.dll` counts here, though alone it does
  // not make the runtime available.
  for (const auto& c : cases) EXPECT_EQ(core::detail::_is_cuda_runtime_dll(c.name), c.runtime) << c.name;
}

}  // namespace
