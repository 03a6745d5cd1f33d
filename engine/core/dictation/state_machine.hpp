// state_machine.hpp: the dictation state machine. It keeps the current state and job and
// validates every change against one fixed table; there is never more than one job at a
// time, and a new job interrupts the active one.
//
// Threading: every operation holds one re-entrant lock for its whole body, and the change
// callback runs on the calling thread with that lock held (it may call back into the
// machine). A job's cancel flag is the only thing read without the lock.
// Failure: a refused change throws InvalidTransition and changes nothing; try_to and
// try_begin_job report the refusal instead, for callers to whom a refusal is an expected
// outcome (a key released after the job moved on). The machine does no I/O and logs nothing.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/dictation/records.hpp"

namespace core {

enum class State {
  IDLE,
  RECORDING,
  STOPPING,
  TRANSCRIBING,
  CLEANING,
  INSERTING,
  DONE,
  ERROR,
  CANCELLED,
  INTERRUPTED,
};

inline constexpr std::size_t kStateCount = 10;

/// The state's value: "idle", "recording" …
std::string_view to_string(State s);
std::ostream& operator<<(std::ostream& os, State s);

/// A set of states, one bit per state.
class StateSet {
 public:
  constexpr StateSet() = default;
  constexpr StateSet(std::initializer_list<State> states) {
    for (State s : states) bits_ |= bit(s);
  }
  constexpr bool contains(State s) const { return (bits_ & bit(s)) != 0; }
  constexpr StateSet with(StateSet other) const { StateSet r; r.bits_ = bits_ | other.bits_; return r; }
  constexpr bool operator==(const StateSet&) const = default;

 private:
  static constexpr unsigned bit(State s) { return 1u << static_cast<unsigned>(s); }
  unsigned bits_ = 0;
};

inline constexpr StateSet ACTIVE_STATES{State::RECORDING, State::STOPPING, State::TRANSCRIBING, State::CLEANING,
                                        State::INSERTING};
inline constexpr StateSet TERMINAL_STATES{State::DONE, State::ERROR, State::CANCELLED, State::INTERRUPTED};

/// The allowed changes: TRANSITIONS[from] is the set of states `from` may change to.
extern const std::array<StateSet, kStateCount> TRANSITIONS;
inline StateSet transitions_from(State s) { return TRANSITIONS[static_cast<std::size_t>(s)]; }

/// One dictation job. Shared by the machine and the threads that serve it; jobs are told
/// apart by identity. The machine only creates a job and sets `cancel`/`interrupted`.
struct Job {
  explicit Job(long long job_id) : id(job_id) {}

  const long long id;
  /// True once the job was cancelled or interrupted; never cleared.
  bool cancelled() const { return cancel_.load(std::memory_order_acquire); }
  void set_cancel() { cancel_.store(true, std::memory_order_release); }
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  void set_interrupted() { interrupted_.store(true, std::memory_order_release); }

  // Filled by the thread that began the job, before it hands the job to a worker; the
  // machine never touches them. No target window: the text goes wherever the focus is.
  std::optional<TargetWindow> target_window;
  bool is_command = false;
  // Filled by the Command Mode worker itself.
  std::optional<std::string> selection;

 private:
  std::atomic<bool> cancel_{false};
  std::atomic<bool> interrupted_{false};
};

using JobPtr = std::shared_ptr<Job>;
using OnChange = std::function<void(State old_state, State new_state, const JobPtr& job)>;

/// A change the table refuses.
struct Refusal {
  State src;
  State dst;
  /// "Недопустимый переход: idle → done", the text InvalidTransition carries.
  std::string message() const;
};

class InvalidTransition : public std::runtime_error {
 public:
  InvalidTransition(State src, State dst);
  State src;
  State dst;
};

class StateMachine {
 public:
  explicit StateMachine(OnChange on_change = nullptr);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  State state() const;
  JobPtr job() const;
  bool is_active() const;
  bool can(State dst) const;
  /// Validated change to `dst`; returns `dst`. Throws InvalidTransition.
  State to(State dst);
  /// The same change without throwing: absent when made, else the refusal (nothing changed).
  [[nodiscard]] std::optional<Refusal> try_to(State dst);
  /// Interrupts an active job, creates the next job and enters RECORDING. Throws
  /// InvalidTransition when RECORDING cannot follow.
  JobPtr begin_job();
  /// begin_job without throwing: the new job, or null with the refusal in `refused`.
  [[nodiscard]] JobPtr try_begin_job(std::optional<Refusal>* refused = nullptr);
  /// Cancels the active job (not while INSERTING); returns it, or null.
  JobPtr cancel();
  /// An active state becomes ERROR; otherwise nothing.
  void fail();
  /// From IDLE or a terminal state back to IDLE, forgetting the job; nothing while active.
  void reset();

  /// Holds the machine's lock for the caller, so that a check of a job and the change or
  /// signal it guards happen as one step. The lock is re-entrant: operations still work.
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(lock_); }

 private:
  void notify(State old_state, State new_state);

  mutable std::recursive_mutex lock_;
  State state_ = State::IDLE;
  JobPtr job_;
  long long job_counter_ = 0;
  OnChange on_change_;
};

}  // namespace core
