// live_config.hpp: the running engine's configuration as every thread sees it: an immutable
// snapshot that a writer replaces whole. A reader takes the current snapshot and may keep
// it as long as it likes; a writer (the window bridge saving a setting) copies the current
// configuration, changes the copy and publishes it in one step, so no thread ever sees a
// section change under it and no section is written while another thread reads it.
//
// Threading: any thread. Writers are serialised by the object's writer lock, held through
// the copy, the change and the publication; `change` must not call update() itself. Readers
// never wait for a writer's change, only for the pointer they load.
// Failure: an exception from `change` publishes nothing and reaches the caller.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/foundation/config.hpp"

namespace core {

class LiveConfig {
 public:
  explicit LiveConfig(Config initial = Config::defaults());
  LiveConfig(const LiveConfig&) = delete;
  LiveConfig& operator=(const LiveConfig&) = delete;

  /// The configuration as it is now; the snapshot itself never changes.
  std::shared_ptr<const Config> get() const { return current_.load(std::memory_order_acquire); }

  /// Applies `change` to a copy of the current configuration and publishes the copy.
  void update(const std::function<void(Config&)>& change);

 private:
  std::mutex write_mu_;  // serialises writers; nothing else is locked while it is held
  std::atomic<std::shared_ptr<const Config>> current_;
};

}  // namespace core
