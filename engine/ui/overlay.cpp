#include "ui/overlay.hpp"

#include "base/log.hpp"

namespace ui {

Overlay::Overlay(bool enabled, std::string corner) : enabled_(enabled), corner_(std::move(corner)) {}

void Overlay::start() {
  core::log::get("orvel.overlay").warning("overlay: окно недоступно — сборка без оконной библиотеки");
}

std::vector<std::string> Overlay::pending() const {
  std::lock_guard g(mu_);
  return {queue_.begin(), queue_.end()};
}

void Overlay::queue(const char* status) {
  std::lock_guard g(mu_);
  queue_.emplace_back(status);
  while (queue_.size() > kMaxQueued) queue_.pop_front();
}

}  // namespace ui
