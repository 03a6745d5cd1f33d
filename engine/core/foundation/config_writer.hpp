// config_writer.hpp: saves settings changed in the windows into config.local.toml.
//
// A save merges by section: the keys given replace the file's keys of the same names, every
// other section and key stays. The file is regenerated whole (sorted sections and keys, no
// comments) and replaced atomically: after a crash either the old or the new file is
// there. Values are texts, booleans, integers, floats and arrays of them; every text is
// escaped so the file always reads back to the same values.
//
// No state and no lock: callers keep two saves of one file apart. Every failure is thrown
// (ConfigWriteError with the Russian reason) and leaves the file as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace core {

// A value or file the writer refuses; the message is the user-visible reason.
class ConfigWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kLocalConfigHeader =
    "# Локальные настройки Quillory — пишется окном настроек, в git не попадает.";

/// Merges `updates` (an object of section name -> object of key -> value) into
/// `directory`/config.local.toml (the working folder when none or empty; the folder must
/// exist) and returns the file's path. Throws ConfigWriteError: "Не удалось прочитать …"
/// for an unreadable or invalid existing file, "Неподдерживаемый тип значения для TOML: …",
/// "Секция [x] должна быть словарём", an integer beyond 64 bits, or a failed write.
std::filesystem::path save_local(const nlohmann::ordered_json& updates,
                                 const std::optional<std::filesystem::path>& directory = std::nullopt);

/// The file body (without the header) for a document of sections, sorted by name.
std::string toml_dumps(const nlohmann::ordered_json& data);

/// The TOML text of one value. Throws ConfigWriteError for a kind TOML cannot hold here.
std::string format_toml_value(const nlohmann::ordered_json& value);

/// A key or section name: bare when it is made of ASCII letters, digits, '_' and '-',
/// else a quoted TOML string.
std::string format_toml_key(std::string_view key);

}  // namespace core
