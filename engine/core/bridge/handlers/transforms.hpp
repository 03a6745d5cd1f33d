// transforms.hpp: the bridge's transforms group: the text the user has the engine rewrite or
// write: the transform presets (listed, edited, and a "transforms" push to every page after
// each change), the last transform run with its diff, and the snippets.
//
// Threading: the last transform is replaced by the transform worker while handlers read it;
// it is swapped and copied whole under a small lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.hpp"
#include "core/bridge/ipc_app.hpp"

namespace core {

class Snippets;
class Transforms;

struct TransformOptions {
  std::shared_ptr<Transforms> transforms;  // the preset store (none: edits refused)
  std::shared_ptr<Snippets> snippets;      // none: the snippet requests say so
};

class TransformHandlers {
 public:
  TransformHandlers(BridgeContext& ctx, TransformOptions options) : ctx_(ctx), opt_(std::move(options)) {}

  /// get:transforms get:last_transform cmd:transform_add cmd:transform_update
  /// cmd:transform_remove get:snippets cmd:snippet_add cmd:snippet_remove
  void register_keys(AppBridge& router);

  Json transforms_view() const;
  /// Preset edits; the store's ValueError reaches the page and nothing is pushed. Without a
  /// store: ValueError "трансформы недоступны (ядро без IPC-оверлея)".
  Json transform_add(const std::string& name, const std::string& prompt, const std::string& hotkey);
  Json transform_update(const std::string& tid, const std::string& name, const std::string& prompt,
                        const std::string& hotkey);
  Json transform_remove(const std::string& tid);
  /// Any thread: keeps `name`, `before` and `after` of `info` and pushes "transform" with the name.
  void set_last_transform(const Json& info);
  Json last_transform_view() const;

  Json snippets_view() const;
  Json snippet_add(const std::string& trigger, const std::string& text);
  Json snippet_remove(const std::string& trigger);

 private:
  Transforms& _require_transforms() const;
  void _after_transforms_change() const;

  BridgeContext& ctx_;
  const TransformOptions opt_;
  mutable std::mutex last_mu_;  // held only to swap or copy the record
  Json last_transform_ = {{"name", ""}, {"before", ""}, {"after", ""}};
};

}  // namespace core
