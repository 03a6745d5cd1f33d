// Planted findings for scripts/check-paths (tests/paths/check_paths_test.sh); never built.
// Each line that must be found ends in "// finding"; the others must pass.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/u8path.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* kAsciiName = "history.jsonl";
constexpr char kCyrillicName[] = "история.jsonl";  // finding (where it is used, it is found here)
constexpr std::string_view kSuffix = ".part";

}  // namespace

void planted(const fs::path& dir, const std::string& user_text, std::string_view view, const char* c_text, int n) {
  fs::path a = dir / user_text;                                   // finding
  fs::path b = dir / view;                                        // finding
  fs::path c(c_text);                                             // finding
  fs::path d = dir / "папка";                                     // finding
  fs::path e = dir / kCyrillicName;
  a /= user_text;                                                 // finding
  b += user_text + ".tmp";                                        // finding
  const bool there = fs::exists(user_text);                       // finding
  std::string back = a.string();                                  // finding
  std::ifstream in(user_text);                                    // finding
  std::FILE* f = std::fopen(c_text, "rb");                        // finding
  const char* home = std::getenv("HOME");                         // finding
  fs::path ok1 = dir / "audio" / kAsciiName;
  fs::path ok2 = dir / (std::string(kAsciiName) + std::string(kSuffix));
  fs::path ok3 = dir / ("feedback-" + std::to_string(n) + ".json");
  fs::path ok4 = dir / core::path_from_utf8(user_text);
  std::ifstream ok5(core::path_from_utf8(user_text));
  std::string ok6 = core::path_utf8(dir);
  ok1.replace_extension(".tmp");
  (void)there, (void)home, (void)f, (void)c, (void)d, (void)e, (void)ok2, (void)ok3, (void)ok4;
}
