/*
 * Passes calls on to the real platform unless a test has set a replacement, and notes what was
 * asked for. Beside it are the file helpers that build a throwaway folder tree with the fake
 * engine inside.
 */
#include "support/test_os.hpp"

#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

namespace shell::testing {

namespace fs = std::filesystem;

TestOS::TestOS() : real_(make_platform_os()) {}

std::variant<std::unique_ptr<Child>, OsError> TestOS::spawn(const SpawnSpec& spec) {
  // Noted before the injected failure, so a failed attempt counts as well.
  spawned.push_back(spec);
  if (spawn_error) return *spawn_error;
  return real_->spawn(spec);
}

std::array<std::uint8_t, 32> TestOS::random32() { return random_bytes ? *random_bytes : real_->random32(); }

std::variant<std::uint16_t, OsError> TestOS::free_loopback_port() {
  if (port_error) return *port_error;
  return real_->free_loopback_port();
}

std::optional<std::string> TestOS::env(const std::string& name) {
  if (auto it = env_override.find(name); it != env_override.end()) return it->second;
  // Only the variables a test sets count: the machine's own QUILLORY_* must not leak in.
  if (name.rfind("QUILLORY_", 0) == 0) return std::nullopt;
  return real_->env(name);
}

TempDir::TempDir() {
  // One generator for the process gives each new folder another name; the pid keeps parallel test
  // processes apart.
  static std::mt19937_64 rng{std::random_device{}()};
  path = fs::temp_directory_path() / ("quillory-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng()));
  fs::create_directories(path);
}

TempDir::~TempDir() {
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

fs::path install_fake_engine(const fs::path& root) {
  fs::create_directories(root / "sidecar");
  fs::copy_file(QUILLORY_FAKE_ENGINE, root / "sidecar" / "quillory", fs::copy_options::overwrite_existing);
  return root;
}

// A file that can't be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace shell::testing
