// bridge_link.hpp: the application's one link to the window bridge, which the jobs hold from
// their construction on. The bridge's callbacks refer to the jobs, so it is attached after
// them, once, at the end of the application's construction; when the pages are not served
// nothing is ever attached and every call below does nothing.
//
// Threading: attached before any thread of the application runs and never changed after, so
// the calls need no lock; each may come from any thread, as the bridge's own do.
// Failure: forwards the bridge's own; without a bridge nothing fails.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "main/ports.hpp"

namespace orvel {

class Orvel;

class BridgeLink {
 public:
  BridgeLink() = default;
  BridgeLink(const BridgeLink&) = delete;
  BridgeLink& operator=(const BridgeLink&) = delete;

  bool attached() const { return bridge_ != nullptr; }

  void set_last_transform(const std::string& name, const std::string& before, const std::string& after) const {
    if (bridge_) bridge_->set_last_transform(name, before, after);
  }
  void broadcast(const Json& message) const {
    if (bridge_) bridge_->broadcast(message);
  }
  void set_runtime_status(const Json& record) const {
    if (bridge_) bridge_->set_runtime_status(record);
  }
  void set_update_status(const Json& status) const {
    if (bridge_) bridge_->set_update_status(status);
  }
  /// The bridge's contributed pairs; an empty list without a bridge.
  Json contrib_pairs() const { return bridge_ ? bridge_->contrib_pairs() : Json::array(); }

 private:
  friend class Orvel;  // attaches it, once, while it is being built
  void attach(std::shared_ptr<PageBridgePort> bridge) { bridge_ = std::move(bridge); }

  std::shared_ptr<PageBridgePort> bridge_;
};

}  // namespace orvel
