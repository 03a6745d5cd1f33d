// env.cpp: the .env reader. No export prefix, escapes, expansion or multi-line values.
#include "core/foundation/env.hpp"

#include <cstdlib>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/foundation/logsetup.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "platform/environment.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

log::Logger& _log() { return log::get("orvel.env"); }

bool _is_set(const std::string& name) {
  // The platform's rule for names applies (on Windows without regard to case).
  return platform::env_value(name).has_value();
}

void _set(const std::string& name, const std::string& value) { platform::set_env_value(name, value, false); }

}  // namespace

// The match is a substring test on the upper-cased name, so db_password_file counts through
// PASSWORD and monkey counts through KEY.
bool is_secret_name(std::string_view name) {
  const std::string upper = text::ascii_upper(name);
  for (std::string_view marker : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"})
    if (upper.find(marker) != std::string::npos) return true;
  return false;
}

std::map<std::string, std::string> load_dotenv(const fs::path& path) {
  std::map<std::string, std::string> pairs;
  std::error_code ec;
  // With `ec` given, a failed existence check does not throw: it yields false and ends here like a
  // missing file, without a warning.
  if (!fs::exists(path, ec)) return pairs;

  std::string content;
  try {
    // A directory passes the existence check, so it is turned into an error here and takes the
    // same warning path as a failed read.
    if (fs::is_directory(path, ec)) throw FsError(os_error_text(EISDIR, path), EISDIR);
    content = read_file(path);
    if (!text::is_valid_utf8(content)) throw std::runtime_error("файл не в кодировке UTF-8");
  } catch (const std::exception& e) {
    _log().warning("env: не удалось прочитать %s: %s", path_utf8(path), e.what());
    return pairs;
  }
  // A byte-order mark from a Windows editor would otherwise become part of the first name.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0) content.erase(0, 3);

  int line_no = 0;
  for (const auto& raw : text::split_lf_cr(content)) {
    ++line_no;
    std::string line = text::strip(raw);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates, so URL=a=b gives the name URL and the value a=b.
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      _log().warning("env: %s:%d — нет '=', строка пропущена", path.filename(), line_no);
      continue;
    }
    std::string name = text::strip(std::string_view(line).substr(0, eq));
    std::string value = text::strip(std::string_view(line).substr(eq + 1));
    // One matching outer pair is removed after stripping, so blanks inside the quotes survive; the
    // size test keeps a lone quote character as it is. Text after a value, such as # note, stays
    // part of it.
    if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    if (name.empty()) continue;
    if (is_secret_name(name)) register_secret(value);
    pairs[name] = value;
    // For A=1 followed by A=2, the first line sets the variable and the second finds it set: the
    // environment keeps 1 while the returned map holds 2.
    if (!_is_set(name)) _set(name, value);
  }
  _log().debug("env: загружено %d перем. из %s", pairs.size(), path_utf8(path));
  return pairs;
}

}  // namespace core
