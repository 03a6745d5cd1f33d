// transforms.hpp: transform presets (a stored prompt applied to the selected text on a
// hotkey) and the engine that runs them through the language-model backends.
// This build carries the interface only: the preset store holds no presets and the engine
// has no backends, so it reports itself inactive and every run answers "no_backends".
//
// Threading: the store's reads are safe from any thread. Failure: `run` never throws.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

struct Transform {
  std::string id;
  std::string name;    // display name, at most 60 characters
  std::string prompt;  // at most 2000 characters
  std::string hotkey;
  bool builtin = false;
};

struct TransformResult {
  bool ok = false;
  std::string before;
  std::string after;
  std::string backend;
  bool used_cloud = false;
  std::string reason;
  double latency_ms = 0.0;
};

class Transforms {
 public:
  Transforms(std::string user_path, bool enabled) : user_path_(std::move(user_path)), enabled_(enabled) {}
  virtual ~Transforms() = default;
  /// The first effective preset with this id, or none.
  virtual std::optional<Transform> get(const std::string& tid);
  /// (preset id, hotkey) of the presets whose hotkey is set.
  virtual std::vector<std::pair<std::string, std::string>> hotkey_bindings();
  const std::string& user_path() const { return user_path_; }
  bool enabled() const { return enabled_; }

 private:
  std::string user_path_;
  bool enabled_;
};

using TransformOnBackend = std::function<void(const std::string& name, bool is_cloud)>;

class TransformEngine {
 public:
  explicit TransformEngine(bool enabled) : enabled_(enabled) {}
  virtual ~TransformEngine() = default;
  /// True when enabled and a backend exists (none in this build).
  virtual bool is_active();
  /// Never throws: empty prompt "empty_prompt", blank text "no_selection", inactive "no_backends".
  virtual TransformResult run(const std::string& prompt, const std::string& text, TransformOnBackend on_backend);

 private:
  bool enabled_;
};

}  // namespace core
