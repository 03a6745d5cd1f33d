// Shared libraries opened at run time: lookups through the set in order, the names a table
// misses, the loader's reason for a library that cannot be opened, and libraries kept loaded
// past a plugin host closing them.
#include "base/dynlib.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

TEST(Dynlib, BindsWhatTheLibrariesHaveAndListsWhatTheyLack) {
  const core::Dynlib lib({"libz.so.1", "libm.so.6"});
  EXPECT_NE(lib.symbol("zlibVersion"), nullptr);
  EXPECT_NE(lib.symbol("cos"), nullptr);  // found in the second library
  EXPECT_EQ(lib.symbol("no_such_function_anywhere"), nullptr);

  core::Dynlib table({"libm.so.6"});
  double (*cos_fn)(double) = nullptr;
  int (*absent)(int) = nullptr;
  int (*absent_too)(int) = nullptr;
  table.bind(cos_fn, "cos");
  table.bind(absent, "no_such_a");
  table.bind(absent_too, "no_such_b");
  ASSERT_NE(cos_fn, nullptr);
  EXPECT_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(table.missing(), "no_such_a, no_such_b");
}

TEST(Dynlib, AMissingLibraryIsNamedWithTheLoadersReason) {
  try {
    core::Dynlib lib({"libz.so.1", "libquillory-not-installed.so.1"});
    ADD_FAILURE() << "opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("libquillory-not-installed.so.1: ", 0), 0u) << e.what();
  }
}

namespace {
bool is_loaded(const char* file) {
  void* h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

int plugin_value(void* plugin) {
  auto* value = reinterpret_cast<int (*)()>(dlsym(plugin, "quillory_probe_plugin_value"));
  return value ? value() : -1;
}
}  // namespace

// A host that opens its plugin while it sets up and closes it when it shuts down.
TEST(Dynlib, LibrariesOpenedDuringAHostsSetUpStayLoadedAfterItClosesThem) {
  void* plugin = dlopen(QUILLORY_PROBE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  EXPECT_EQ(plugin_value(plugin), 43);
  dlclose(plugin);
  // Without keeping, closing the plugin unloads it and the library it pulled in.
  ASSERT_FALSE(is_loaded(QUILLORY_PROBE_PLUGIN));
  ASSERT_FALSE(is_loaded(QUILLORY_PROBE_DEP));

  core::keep_libraries_loaded_during([&] { plugin = dlopen(QUILLORY_PROBE_PLUGIN, RTLD_NOW | RTLD_LOCAL); });
  ASSERT_NE(plugin, nullptr);
  dlclose(plugin);
  EXPECT_TRUE(is_loaded(QUILLORY_PROBE_PLUGIN));
  EXPECT_TRUE(is_loaded(QUILLORY_PROBE_DEP));
  plugin = dlopen(QUILLORY_PROBE_PLUGIN, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin_value(plugin), 43);
  dlclose(plugin);
}

// A module shipped with the program is looked for beside it, then in the build tree's sidecar/
// beside the program's folder; nowhere that the current folder or a search path decides.
TEST(Dynlib, AModuleIsLookedForBesideTheProgramOnly) {
  struct Case {
    std::string exe;
    std::vector<std::string> places;
  } cases[] = {
      {"/opt/quillory/sidecar/quillory", {"/opt/quillory/sidecar/libm.so", "/opt/quillory/sidecar/libm.so"}},
      {"/work/build/tests/quillory_tests", {"/work/build/tests/libm.so", "/work/build/sidecar/libm.so"}},
      {"/quillory", {"/libm.so", "/sidecar/libm.so"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const std::filesystem::path& p : core::module_places(c.exe, "libm.so")) got.push_back(p.string());
    EXPECT_EQ(got, c.places) << c.exe;
  }
  // This program's (in the build's tests/, beside the probe plugin): a file that is there is
  // found; one that is nowhere is named beside the program, never left to the loader's search.
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  const std::filesystem::path plugin(QUILLORY_PROBE_PLUGIN);
  ASSERT_EQ(plugin.parent_path(), exe.parent_path());
  EXPECT_EQ(core::module_file(plugin.filename().string()), plugin);
  EXPECT_EQ(core::module_file("libquillory-nowhere.so"), exe.parent_path() / "libquillory-nowhere.so");
}
