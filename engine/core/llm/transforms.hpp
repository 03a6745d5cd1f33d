// transforms.hpp: transform presets (a stored prompt applied to the selected text on a
// hotkey), their store, and the engine that runs a prompt through the language models,
// local first, the hosted service only as fallback.
//
// The store merges the four built-in presets with the user's layer in transforms.user.json
// (own presets, hidden built-ins, overrides). Each change rewrites the layer through a
// temporary file, so after a crash the old or the new file is there; a layer that failed to
// load is set aside as transforms.user.json.bad before the first save replaces it.
//
// Threading: one lock per store guards every read and change (the bridge edits on its server
// thread while a hotkey looks a preset up). The engine has no mutable state; runs may overlap.
// Failure: bad edits raise ValueError with the Russian message and change nothing; a failed
// save is logged and the change stays in memory. `run` raises nothing of its own: a
// language-model failure becomes a result, any other error passes to the caller.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace core {

class Clock;
class LLMBackend;

struct Transform {
  std::string id;
  std::string name;
  std::string prompt;
  std::string hotkey;  // "win+alt+1"; empty: none
  bool builtin = false;

  /// {"id", "name", "prompt", "hotkey", "source": "builtin" | "custom"}
  Json as_dict() const;
};

/// The built-in presets, in their order.
const std::vector<Transform>& default_transforms();

inline constexpr std::size_t kMaxPresetName = 60;
inline constexpr std::size_t kMaxPresetPrompt = 2000;

/// A preset id from a name: lower case, runs outside a-z0-9 as one "-", "t" when nothing is left.
std::string transform_slug(std::string_view name);

class Transforms {
 public:
  /// Loads the user layer at `user_path` (absent or empty: memory only). Never fails for the
  /// file's content.
  explicit Transforms(std::optional<std::filesystem::path> user_path = std::nullopt, bool enabled = false);
  virtual ~Transforms() = default;
  Transforms(const Transforms&) = delete;
  Transforms& operator=(const Transforms&) = delete;

  /// The merged list in the as_dict shape.
  std::vector<Json> items();
  /// The preset with exactly this id, or none.
  virtual std::optional<Transform> get(const std::string& tid);
  /// (preset id, hotkey as stored) of the presets whose hotkey is not blank.
  virtual std::vector<std::pair<std::string, std::string>> hotkey_bindings();

  /// A custom preset; returns its as_dict map. Throws ValueError.
  Json add(std::optional<std::string> name, std::optional<std::string> prompt, std::optional<std::string> hotkey = "");
  /// Changes a visible preset (a built-in through an override). Throws ValueError
  /// ("пресет <tid> не найден" for an unknown or hidden id).
  Json update(const std::string& tid, std::optional<std::string> name, std::optional<std::string> prompt,
              std::optional<std::string> hotkey = "");
  /// Deletes a custom preset, hides a built-in one; always true.
  bool remove(const std::string& tid);

  const std::optional<std::filesystem::path>& user_path() const { return user_path_; }
  bool enabled() const { return enabled_; }

 private:
  std::vector<Transform> _effective() const;
  void _load();
  void _save();

  std::optional<std::filesystem::path> user_path_;
  bool enabled_;
  std::mutex lock_;
  std::vector<Json> user_;
  std::set<std::string> removed_;
  bool set_aside_pending_ = false;  // the file failed to load: keep it before overwriting
};

struct TransformResult {
  bool ok = false;
  std::string before;
  std::string after;
  std::string backend;
  bool used_cloud = false;
  /// "ok", "empty_prompt", "no_selection", "no_backends", "too_long", "empty_answer", "error"
  std::string reason;
  double latency_ms = 0.0;
};

using TransformOnBackend = std::function<void(const std::string& name, bool is_cloud)>;

struct TransformSettings {
  bool enabled = true;
  double local_timeout = 30.0;
  double cloud_timeout = 20.0;
  /// Longest selection in characters; a longer one is refused ("too_long"), not cut. 0: no limit.
  int max_chars = 8000;
  /// Strict local operation, read at every run: while it is on the hosted backend is never
  /// called (none: off).
  std::function<bool()> strict_local;
};

class TransformEngine {
 public:
  /// `clock` (null: the system clock) must outlive the engine.
  explicit TransformEngine(std::shared_ptr<LLMBackend> local, std::shared_ptr<LLMBackend> cloud = nullptr,
                           TransformSettings settings = {}, const Clock* clock = nullptr);
  virtual ~TransformEngine() = default;

  /// Enabled and a usable backend (the hosted one does not count under strict local).
  virtual bool is_active();
  /// Runs `prompt` over `text`; `on_backend` hears of each attempt just before it.
  virtual TransformResult run(const std::string& prompt, const std::string& text, TransformOnBackend on_backend);

  const std::shared_ptr<LLMBackend> local;
  const std::shared_ptr<LLMBackend> cloud;
  const TransformSettings settings;

 private:
  std::shared_ptr<LLMBackend> usable_cloud() const;
  const Clock& clock_;
};

}  // namespace core
