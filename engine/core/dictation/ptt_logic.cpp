/*
 * Runs the push-to-talk key through a small state machine in which on_down and on_up return what
 * the caller must do with the recording. A long hold starts and stops one recording; a tap
 * discards its recording and waits for a second press, which starts a hands-free recording that
 * outlives its release and ends on the next press. No timer runs here, so TAP_WAIT lasts until
 * another press or a reset.
 */
#include "core/dictation/ptt_logic.hpp"

namespace core {

std::string_view to_string(PttAction a) {
  switch (a) {
    case PttAction::NONE: return "none";
    case PttAction::START: return "start";
    case PttAction::STOP: return "stop";
    case PttAction::DISCARD: return "discard";
  }
  return "?";
}

std::string_view to_string(PttLogic::Inner s) {
  using I = PttLogic::Inner;
  switch (s) {
    case I::IDLE: return "idle";
    case I::HELD: return "held";
    case I::TAP_WAIT: return "tap_wait";
    case I::HF_PRESS2: return "hf_press2";
    case I::HANDSFREE: return "handsfree";
    case I::HF_STOPPING: return "hf_stopping";
  }
  return "?";
}

PttAction PttLogic::on_down(double now) {
  switch (state_) {
    case Inner::IDLE:
      state_ = Inner::HELD;
      down_ts_ = now;
      return PttAction::START;
    case Inner::TAP_WAIT:
      // With the default 0.4 s window and a tap released at 10.0, a press at 10.3 goes hands-free
      // and one at 10.5 is a new hold.
      if (now - tap_ts_ <= cfg.double_window_s) {
        state_ = Inner::HF_PRESS2;
        return PttAction::START;
      }
      // The window has passed: an ordinary new hold, which may itself be a tap.
      state_ = Inner::HELD;
      down_ts_ = now;
      return PttAction::START;
    case Inner::HANDSFREE:
      state_ = Inner::HF_STOPPING;
      return PttAction::STOP;
    case Inner::HELD:
    case Inner::HF_PRESS2:
    case Inner::HF_STOPPING:
      return PttAction::NONE;  // auto-repeat
  }
  return PttAction::NONE;
}

PttAction PttLogic::on_up(double now) {
  switch (state_) {
    case Inner::HELD:
      // With handsfree off, even a very short press ends in STOP and its recording is kept.
      if (cfg.handsfree && now - down_ts_ < cfg.tap_threshold_s) {
        state_ = Inner::TAP_WAIT;
        tap_ts_ = now;
        return PttAction::DISCARD;
      }
      state_ = Inner::IDLE;
      return PttAction::STOP;
    case Inner::HF_PRESS2:
      state_ = Inner::HANDSFREE;
      return PttAction::NONE;
    // Release of the press that ended the recording: STOP was already returned on the way down.
    case Inner::HF_STOPPING:
      state_ = Inner::IDLE;
      return PttAction::NONE;
    case Inner::IDLE:
    case Inner::TAP_WAIT:
    case Inner::HANDSFREE:
      return PttAction::NONE;
  }
  return PttAction::NONE;
}

void PttLogic::reset() {
  state_ = Inner::IDLE;
  down_ts_ = 0.0;
  tap_ts_ = 0.0;
}

}  // namespace core
