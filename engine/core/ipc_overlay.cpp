/*
 * Turns dictation state changes and direct overlay calls into pill pushes over a send function
 * that is attached later. Each push ends in the private send, which reads that function under the
 * mutex and calls it after unlocking. While no function is attached, pushes are dropped, not
 * queued for later.
 */
#include "core/ipc_overlay.hpp"

namespace core {

std::optional<std::string> pill_for_state(State s) {
  switch (s) {
    case State::RECORDING: return "listen";
    case State::TRANSCRIBING: return "recognize";
    case State::CLEANING: return "clean";
    case State::INSERTING: return "insert";
    case State::DONE: return "done";
    case State::ERROR: return "error";
    case State::CANCELLED: return "cancel";
    case State::INTERRUPTED:
    case State::IDLE: return "idle";
    case State::STOPPING: return std::nullopt;
  }
  return std::nullopt;
}

IpcOverlay::IpcOverlay(int port, std::string token, const std::string& variant)
    : port_(port), token_(std::move(token)), variant_(variant == "A" || variant == "A2" ? variant : "A") {}

void IpcOverlay::attach(SendState send) {
  std::lock_guard g(mu_);
  send_ = send ? std::make_shared<const SendState>(std::move(send)) : nullptr;
}

void IpcOverlay::on_state(State, State new_state, const JobPtr&) {
  if (auto pill = pill_for_state(new_state)) send(*pill);
}

void IpcOverlay::command_backend(bool is_cloud) {
  if (is_cloud) send("cmdCloud", "cloud");
  else send("cmdLocal", "local");
}

void IpcOverlay::send(const std::string& state, const std::string& privacy, const std::optional<std::string>& label) {
  std::shared_ptr<const SendState> fn;
  {
    std::lock_guard g(mu_);
    // The copied pointer keeps the function alive after the lock is released, so attach can
    // replace it during a push; a push already under way still finishes through the old one.
    fn = send_;
  }
  if (!fn) return;
  try {
    (*fn)(state, variant_, privacy, label);
  } catch (...) {
    // A push that cannot be sent must not reach the dictation path.
  }
}

}  // namespace core
