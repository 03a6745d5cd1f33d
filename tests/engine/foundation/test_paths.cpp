/*
 * Checks the folder rules of three systems on one machine. Functions that take the system, a
 * variable lookup and a home folder are tested with plain tables. Those that follow the current
 * system are tested under ScopedOs and ScopedEnv, which change process-wide state until their
 * scope ends. Paths are compared as strings, so the Windows cases also pin the backslashes.
 */
#include "core/foundation/paths.hpp"

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

namespace {

using core::Os;

// The returned lookup owns its copy of the map. A name that is not there gives nullopt and a name
// set to "" gives an empty string, so the two cases can be tested apart.
core::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Sets one environment variable for a scope and restores it.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied before the change, because the text
  // from getenv may not survive setenv; the name is kept as a pointer and must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist, so it is removed again and not set to "".
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Platform, DataFolderRules) {
  struct Case {
    Os os;
    std::map<std::string, std::string> env;
    const char* home;
    const char* expected;
  };
  // An empty variable counts as unset. Each system reads only its own variable: macOS ignores
  // XDG_DATA_HOME, and Linux ignores APPDATA.
  const Case cases[] = {
      {Os::Windows, {{"APPDATA", R"(C:\Users\u\AppData\Roaming)"}}, R"(C:\Users\u)", R"(C:\Users\u\AppData\Roaming\Orvel)"},
      {Os::Windows, {}, R"(C:\Users\u)", R"(C:\Users\u\AppData\Roaming\Orvel)"},
      {Os::Windows, {{"APPDATA", ""}}, R"(C:\Users\u)", R"(C:\Users\u\AppData\Roaming\Orvel)"},
      {Os::MacOS, {{"XDG_DATA_HOME", "/x"}}, "/Users/u", "/Users/u/Library/Application Support/Orvel"},
      {Os::Linux, {{"XDG_DATA_HOME", "/data/xdg"}}, "/home/u", "/data/xdg/Orvel"},
      {Os::Linux, {{"XDG_DATA_HOME", ""}}, "/home/u", "/home/u/.local/share/Orvel"},
      {Os::Linux, {{"APPDATA", "/ignored"}}, "/home/u", "/home/u/.local/share/Orvel"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::app_data_dir_for(c.os, env_of(c.env), c.home).string(), c.expected) << c.expected;
}

TEST(Platform, SubPathsFollowTheCurrentSystem) {
  ScopedEnv xdg("XDG_DATA_HOME", "/tmp/quillory-platform-test-xdg");
  {
    // The inner block ends the Linux rules before the Windows rules below take over.
    core::ScopedOs linux_rules(Os::Linux);
    EXPECT_EQ(core::app_data_dir().string(), "/tmp/quillory-platform-test-xdg/Orvel");
    EXPECT_EQ(core::cuda_runtime_dir().string(), "/tmp/quillory-platform-test-xdg/Orvel/runtime/nvidia");
    EXPECT_EQ(core::llm_models_dir().string(), "/tmp/quillory-platform-test-xdg/Orvel/models/llm");
    EXPECT_EQ(core::diar_models_dir().string(), "/tmp/quillory-platform-test-xdg/Orvel/models/diar");
    EXPECT_EQ(core::studio_downloads_dir().string(), "/tmp/quillory-platform-test-xdg/Orvel/studio-downloads");
    EXPECT_EQ(core::analytics_path().string(), "/tmp/quillory-platform-test-xdg/Orvel/analytics.json");
    EXPECT_FALSE(std::filesystem::exists(core::app_data_dir()));  // nothing created
  }
  ScopedEnv appdata("APPDATA", R"(C:\Users\u\AppData\Roaming)");
  core::ScopedOs windows_rules(Os::Windows);
  EXPECT_EQ(core::cuda_runtime_dir().string(), R"(C:\Users\u\AppData\Roaming\Orvel\runtime\nvidia)");
  EXPECT_EQ(core::audio_dir().string(), R"(C:\Users\u\AppData\Roaming\Orvel\audio)");
  EXPECT_EQ(core::bin_dir().string(), R"(C:\Users\u\AppData\Roaming\Orvel\bin)");
}

TEST(Platform, EnsureDataFolderTwice) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto base = std::filesystem::temp_directory_path() / ("quillory-ensure-" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  // Two levels below a folder that does not exist, so the parents have to be created too.
  ScopedEnv xdg("XDG_DATA_HOME", (base / "deep" / "er").c_str());
  core::ScopedOs linux_rules(Os::Linux);
  auto first = core::ensure_app_data_dir();
  auto second = core::ensure_app_data_dir();
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::filesystem::is_directory(first));
  std::filesystem::remove_all(base);
}

TEST(Platform, ExpandsWindowsVariables) {
  auto env = env_of({{"USERPROFILE", R"(C:\Users\u)"}, {"X", "1"}});
  struct Case {
    const char* in;
    const char* out;
  };
  // Unknown names keep their percent signs, and an unpaired sign is plain text. In "%NOPE%X%" the
  // sign that closes NOPE does not open another name, or the result would be "%NOPE1".
  const Case cases[] = {
      {R"(%USERPROFILE%\Downloads)", R"(C:\Users\u\Downloads)"},
      {R"(%NOPE%\Downloads)", R"(%NOPE%\Downloads)"},
      {"%X%%X%", "11"},
      {"a%X", "a%X"},
      {"100%", "100%"},
      {"%NOPE%X%", "%NOPE%X%"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::expand_windows_env(c.in, env), c.out) << c.in;
}

TEST(Platform, DownloadsFolderRules) {
  auto env = env_of({{"USERPROFILE", R"(C:\Users\u)"}, {"OneDrive", R"(D:\Cloud)"}});
  // Wraps a fixed answer in a function, the form in which downloads_dir_for takes the configured
  // folder.
  auto value = [](std::optional<std::string> v) { return [v] { return v; }; };
  // The configured folder wins on Windows after its variables are expanded: %OneDrive% becomes
  // D:\Cloud.
  EXPECT_EQ(core::downloads_dir_for(Os::Windows, env, R"(C:\home)", value(R"(%OneDrive%\Загрузки)")).string(),
            R"(D:\Cloud\Загрузки)");
  EXPECT_EQ(core::downloads_dir_for(Os::Windows, env, R"(C:\home)", value(std::nullopt)).string(),
            R"(C:\Users\u\Downloads)");
  EXPECT_EQ(core::downloads_dir_for(Os::Windows, env, R"(C:\home)", value("")).string(), R"(C:\Users\u\Downloads)");
  // A null function is accepted. With no USERPROFILE either, the home argument is the last resort.
  EXPECT_EQ(core::downloads_dir_for(Os::Windows, env_of({}), R"(C:\home)", nullptr).string(), R"(C:\home\Downloads)");
  // Linux uses neither the configured answer nor USERPROFILE.
  EXPECT_EQ(core::downloads_dir_for(Os::Linux, env, "/home/u", value("/elsewhere")).string(), "/home/u/Downloads");
}

TEST(Platform, NameAndVersion) {
  EXPECT_EQ(core::APP_NAME, "Orvel");
  EXPECT_EQ(core::version_line(), "Quillory 0.5.0");
  EXPECT_EQ(core::build_os(), Os::Linux);
}

}  // namespace
