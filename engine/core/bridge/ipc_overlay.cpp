/*
 * Turns dictation events into pill pushes on the shared server. State changes go through the
 * mapping below, while explicit calls name their pill directly. Both end in emit_, which holds the
 * on/off check and the comparison with the last pill.
 */
#include "core/bridge/ipc_overlay.hpp"

#include "base/log.hpp"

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
  // Keeps a value outside the cases above from producing a push.
  return std::nullopt;
}

IpcOverlay::IpcOverlay(std::shared_ptr<IpcServer> server, const std::string& variant)
    : variant_(variant == "A" || variant == "A2" ? variant : "A"), server_(std::move(server)) {}

void IpcOverlay::start() {
  // The server is asked once, here; one that comes up later stays unnoticed until another start.
  ok_ = server_->serving();
  if (!ok_) log::get("orvel.ipc_overlay").warning("ipc-overlay: IPC не поднялся — пилюля не будет обновляться");
}

void IpcOverlay::stop() { ok_ = false; }

void IpcOverlay::on_state(State, State new_state, const JobPtr&) {
  if (auto pill = pill_for_state(new_state)) emit_(*pill);
}

void IpcOverlay::command_backend(bool is_cloud) {
  if (is_cloud)
    emit_("cmdCloud", "cloud");
  else
    emit_("cmdLocal", "local");
}

void IpcOverlay::error(const std::string& reason) {
  emit_("error", "local", reason.empty() ? std::nullopt : std::optional<std::string>(reason));
}

void IpcOverlay::emit_(const std::string& state, const std::string& privacy, const std::optional<std::string>& label) {
  // Leaves last_ untouched, so a dropped pill is not mistaken for one already shown.
  if (!ok_) return;
  Pill pill{state, privacy, label};
  std::lock_guard lock(last_mu_);
  // State, privacy and label all count: a second error with another reason is still sent.
  if (last_ == pill) return;
  // Sent under the lock so that two threads' pushes reach the server in the order recorded.
  server_->send_state(state, variant_, privacy, label);
  last_ = std::move(pill);
}

}  // namespace core
