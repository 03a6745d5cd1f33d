// scratch_os.hpp: the real PlatformOS with the resource folder (root/app) and the data folder
// (root/data) in a scratch folder, and none of the machine's QUILLORY_* variables.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/platform_os.hpp"

namespace bench {

class ScratchOS : public shell::PlatformOS {
 public:
  explicit ScratchOS(std::filesystem::path root) : real_(shell::make_platform_os()), root_(std::move(root)) {}
  std::variant<std::unique_ptr<shell::Child>, shell::OsError> spawn(const shell::SpawnSpec& s) override {
    return real_->spawn(s);
  }
  std::array<std::uint8_t, 32> random32() override { return real_->random32(); }
  std::variant<std::uint16_t, shell::OsError> free_loopback_port() override { return real_->free_loopback_port(); }
  std::variant<std::filesystem::path, std::string> resource_dir() override { return root_ / "app"; }
  std::optional<shell::DataDir> data_dir() override {
    return shell::DataDir{root_ / "data", (root_ / "data").string(), true};
  }
  std::string engine_file_name() const override { return "quillory"; }
  std::optional<std::string> env(const std::string& name) override {
    return name.rfind("QUILLORY_", 0) == 0 ? std::nullopt : real_->env(name);
  }
  void open_folder(const std::filesystem::path&) override {}
  std::optional<std::string> install_update(const std::filesystem::path&) override { return std::nullopt; }

 private:
  std::unique_ptr<shell::PlatformOS> real_;
  std::filesystem::path root_;
};

}  // namespace bench
