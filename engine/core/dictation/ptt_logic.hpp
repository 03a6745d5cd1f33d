// ptt_logic.hpp: the push-to-talk key logic. Turns key-down/key-up events (each with a time
// in seconds on the caller's clock) into actions: hold, tap, double tap (hands-free) and the
// press that stops a hands-free recording.
//
// Threading: not thread-safe and takes no lock; the caller serialises every call.
// Failure: none; every call returns at once.
#pragma once

#include <string_view>

namespace core {

enum class PttAction { NONE, START, STOP, DISCARD };

/// "none", "start", "stop", "discard".
std::string_view to_string(PttAction a);

struct PttLogicCfg {
  bool handsfree = true;
  double tap_threshold_s = 0.35;  // a hold strictly shorter than this is a tap
  double double_window_s = 0.4;   // tap release to next press, inclusive
};

class PttLogic {
 public:
  enum class Inner { IDLE, HELD, TAP_WAIT, HF_PRESS2, HANDSFREE, HF_STOPPING };

  explicit PttLogic(PttLogicCfg cfg = {}) : cfg(cfg) {}

  PttAction on_down(double now);
  PttAction on_up(double now);
  /// True while a hands-free recording is under way (the second press of a double tap is
  /// down, or was released and the recording goes on).
  bool handsfree_active() const { return state_ == Inner::HF_PRESS2 || state_ == Inner::HANDSFREE; }
  void reset();

  Inner inner_state() const { return state_; }

  PttLogicCfg cfg;

 private:
  Inner state_ = Inner::IDLE;
  double down_ts_ = 0.0;
  double tap_ts_ = 0.0;
};

std::string_view to_string(PttLogic::Inner s);

}  // namespace core
