/*
 * Keeps named values in one JSON object file behind the RunKey interface. The file's parent folder
 * plays the part of the key: without it a query finds nothing, while set and remove throw. Each
 * operation reads the file afresh, and a change writes the whole object back, so the other values
 * survive.
 */
#include "platform/run_key.hpp"

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/u8path.hpp"

namespace platform {

namespace {

class FileRunKey : public RunKey {
 public:
  explicit FileRunKey(std::filesystem::path file) : file_(std::move(file)) {}

  std::optional<std::string> query(const std::string& name) override {
    if (!key_exists()) return std::nullopt;
    core::Json values = read();
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // A value that is not a string comes back as its JSON text, so the number 5 gives "5".
    return it->is_string() ? it->get<std::string>() : it->dump();
  }

  void set(const std::string& name, const std::string& data) override {
    if (!key_exists()) throw RunKeyError("[WinError 2] Не удается найти указанный файл", true);
    core::Json values = read();
    values[name] = data;
    core::atomic_write(file_, core::dumps(values));
  }

  void remove(const std::string& name) override {
    if (!key_exists()) throw RunKeyError("[WinError 2] Не удается найти указанный файл", true);
    core::Json values = read();
    if (values.erase(name) == 0) throw RunKeyError("[WinError 2] Не удается найти указанный файл", true);
    core::atomic_write(file_, core::dumps(values));
  }

 private:
  bool key_exists() const { return std::filesystem::is_directory(file_.parent_path()); }
  core::Json read() const {
    // A folder without the file is a key with no values yet, so the first set creates the file.
    if (!std::filesystem::exists(file_)) return core::Json::object();
    core::Json j = core::loads(core::read_file(file_));
    if (!j.is_object()) throw RunKeyError("run key file is not an object: " + core::path_utf8(file_), false);
    return j;
  }
  std::filesystem::path file_;
};

}  // namespace

std::shared_ptr<RunKey> file_run_key(std::filesystem::path file) { return std::make_shared<FileRunKey>(std::move(file)); }

std::shared_ptr<RunKey> system_run_key() { return nullptr; }  // no registry here

}  // namespace platform
