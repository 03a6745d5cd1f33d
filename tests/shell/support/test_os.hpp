// test_os.hpp: the real PlatformOS with parts a test replaces: the resource and data folders,
// environment variables, and injected failures of the spawn and the free-port lookup.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform_os.hpp"

namespace shell::testing {

class TestOS : public PlatformOS {
 public:
  TestOS();

  std::variant<std::filesystem::path, std::string> resource = std::string("нет папки ресурсов");
  std::optional<DataDir> data;
  std::map<std::string, std::optional<std::string>> env_override;  // nullopt: unset
  std::optional<OsError> spawn_error;
  std::optional<OsError> port_error;
  std::optional<std::array<std::uint8_t, 32>> random_bytes;
  std::vector<SpawnSpec> spawned;
  std::vector<std::filesystem::path> opened;

  std::variant<std::unique_ptr<Child>, OsError> spawn(const SpawnSpec& spec) override;
  std::array<std::uint8_t, 32> random32() override;
  std::variant<std::uint16_t, OsError> free_loopback_port() override;
  std::variant<std::filesystem::path, std::string> resource_dir() override { return resource; }
  std::optional<DataDir> data_dir() override { return data; }
  std::string engine_file_name() const override { return real_->engine_file_name(); }
  std::optional<std::string> env(const std::string& name) override;
  void open_folder(const std::filesystem::path& folder) override { opened.push_back(folder); }
  std::optional<std::string> install_update(const std::filesystem::path& package) override {
    installed.push_back(package);
    return std::nullopt;
  }
  std::vector<std::filesystem::path> installed;

 private:
  std::unique_ptr<PlatformOS> real_;
};

/// A temporary folder removed with everything in it when the object goes.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

/// A resource folder in `root` whose engine is the stand-in engine program.
std::filesystem::path install_fake_engine(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace shell::testing
