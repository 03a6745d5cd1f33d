/*
 * Tracks the state of the current dictation and its job. Each change is checked against the
 * transition table or a set of states, made under lock_ and reported through notify. The observer
 * runs while the lock is held, so it sees changes in order, and other threads wait until it
 * returns. to and begin_job are the throwing forms of try_to and try_begin_job.
 */
#include "core/dictation/state_machine.hpp"

namespace core {

namespace {

std::array<StateSet, kStateCount> build_transitions() {
  using S = State;
  // Indexed by the enum's numeric value, so State values must stay below kStateCount.
  std::array<StateSet, kStateCount> table{};
  auto set = [&](S from, StateSet to) { table[static_cast<std::size_t>(from)] = to; };
  set(S::IDLE, {S::RECORDING});
  set(S::RECORDING, {S::STOPPING});
  set(S::STOPPING, {S::TRANSCRIBING});
  set(S::TRANSCRIBING, {S::CLEANING, S::INSERTING, S::DONE});
  set(S::CLEANING, {S::INSERTING, S::DONE});
  set(S::INSERTING, {S::DONE});
  // A finished dictation may go straight to the next recording, with no reset to IDLE between.
  for (S t : {S::DONE, S::ERROR, S::CANCELLED, S::INTERRUPTED}) set(t, {S::IDLE, S::RECORDING});
  // Every active state may end abnormally.
  for (std::size_t i = 0; i < kStateCount; ++i) {
    if (ACTIVE_STATES.contains(static_cast<S>(i)))
      table[i] = table[i].with({S::ERROR, S::CANCELLED, S::INTERRUPTED});
  }
  return table;
}

}  // namespace

const std::array<StateSet, kStateCount> TRANSITIONS = build_transitions();

std::string_view to_string(State s) {
  switch (s) {
    case State::IDLE: return "idle";
    case State::RECORDING: return "recording";
    case State::STOPPING: return "stopping";
    case State::TRANSCRIBING: return "transcribing";
    case State::CLEANING: return "cleaning";
    case State::INSERTING: return "inserting";
    case State::DONE: return "done";
    case State::ERROR: return "error";
    case State::CANCELLED: return "cancelled";
    case State::INTERRUPTED: return "interrupted";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, State s) { return os << to_string(s); }

std::string Refusal::message() const {
  return "Недопустимый переход: " + std::string(to_string(src)) + " \u2192 " + std::string(to_string(dst));
}

InvalidTransition::InvalidTransition(State from, State to_state)
    : std::runtime_error(Refusal{from, to_state}.message()), src(from), dst(to_state) {}

StateMachine::StateMachine(OnChange on_change) : on_change_(std::move(on_change)) {}

State StateMachine::state() const {
  std::lock_guard g(lock_);
  return state_;
}

JobPtr StateMachine::job() const {
  std::lock_guard g(lock_);
  return job_;
}

bool StateMachine::is_active() const {
  std::lock_guard g(lock_);
  return ACTIVE_STATES.contains(state_);
}

// The answer can be out of date as soon as the lock is released. To make a move, call try_to and
// look at the refusal, since it checks and changes under one lock.
bool StateMachine::can(State dst) const {
  std::lock_guard g(lock_);
  return transitions_from(state_).contains(dst);
}

State StateMachine::to(State dst) {
  if (const auto refused = try_to(dst)) throw InvalidTransition(refused->src, refused->dst);
  return dst;
}

std::optional<Refusal> StateMachine::try_to(State dst) {
  std::lock_guard g(lock_);
  if (!transitions_from(state_).contains(dst)) return Refusal{state_, dst};
  State old_state = state_;
  state_ = dst;
  notify(old_state, dst);
  return std::nullopt;
}

JobPtr StateMachine::begin_job() {
  std::optional<Refusal> refused;
  JobPtr job = try_begin_job(&refused);
  // A null job comes only from the refusal branch, which fills refused, so the dereference holds.
  if (!job) throw InvalidTransition(refused->src, refused->dst);
  return job;
}

JobPtr StateMachine::try_begin_job(std::optional<Refusal>* refused) {
  std::lock_guard g(lock_);
  // A new job pushes out a running one. If job 3 is in TRANSCRIBING, it is flagged, INTERRUPTED is
  // reported with job 3, and then RECORDING is reported with job 4. The flags are set first, so an
  // observer of the interruption already finds them on the old job.
  if (ACTIVE_STATES.contains(state_) && job_) {
    job_->set_cancel();
    job_->set_interrupted();
    State old_state = state_;
    state_ = State::INTERRUPTED;
    notify(old_state, State::INTERRUPTED);
  }
  ++job_counter_;
  job_ = std::make_shared<Job>(job_counter_);
  State old_state = state_;
  // Refuses, for example, when RECORDING was entered through try_to with no job: nothing was
  // interrupted above, and the table has no step from RECORDING to itself.
  if (!transitions_from(state_).contains(State::RECORDING)) {
    if (refused) *refused = Refusal{state_, State::RECORDING};
    return nullptr;
  }
  state_ = State::RECORDING;
  notify(old_state, State::RECORDING);
  return job_;
}

// Returns the job that was told to cancel. Null means that nothing was cancelled, or that the
// active state had no job.
JobPtr StateMachine::cancel() {
  std::lock_guard g(lock_);
  // The text is already on its way into the window: cancelling is not guaranteed there.
  if (state_ == State::INSERTING) return nullptr;
  if (!ACTIVE_STATES.contains(state_)) return nullptr;
  if (job_) job_->set_cancel();
  State old_state = state_;
  state_ = State::CANCELLED;
  notify(old_state, State::CANCELLED);
  return job_;
}

// Does nothing outside an active state, so a late failure cannot overwrite DONE or CANCELLED. The
// job stays in place and its flags are not touched.
void StateMachine::fail() {
  std::lock_guard g(lock_);
  if (!ACTIVE_STATES.contains(state_)) return;
  State old_state = state_;
  state_ = State::ERROR;
  notify(old_state, State::ERROR);
}

void StateMachine::reset() {
  std::lock_guard g(lock_);
  if (!TERMINAL_STATES.contains(state_) && state_ != State::IDLE) return;
  State old_state = state_;
  state_ = State::IDLE;
  // Dropped before notify, so the observer gets IDLE with a null job. Other holders of the shared
  // pointer keep theirs.
  job_.reset();
  if (old_state != State::IDLE) notify(old_state, State::IDLE);
}

// Call with lock_ held and state_ already updated, as it reads job_.
void StateMachine::notify(State old_state, State new_state) {
  if (on_change_) on_change_(old_state, new_state, job_);
}

}  // namespace core
