// live_config.cpp: copy, change, publish.
#include "core/foundation/live_config.hpp"

namespace core {

// Builds each new configuration aside and swaps it in as a shared pointer, so a snapshot already
// handed out stays alive and unchanged.
LiveConfig::LiveConfig(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

void LiveConfig::update(const std::function<void(Config&)>& change) {
  std::lock_guard writer(write_mu_);
  auto next = std::make_shared<Config>(*current_.load(std::memory_order_acquire));
  change(*next);
  current_.store(std::move(next), std::memory_order_release);
}

}  // namespace core
