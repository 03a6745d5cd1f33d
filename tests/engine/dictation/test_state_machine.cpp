/*
 * Checks the dictation state machine: which changes of state it accepts, what it tells its
 * callback and how it handles the current job. begin_job starts a recording and interrupts a job
 * still running, to moves along the transition table, and cancel, fail and reset are the shortcuts
 * that do nothing where they do not apply. The helpers record notifications and bring a machine
 * into a wanted state through permitted changes only. Later tests cover re-entry from the
 * callback, a throwing callback, many threads at once and the variants that return a refusal
 * instead of throwing.
 */
#include "core/dictation/state_machine.hpp"

#include <random>
#include <sstream>
#include <thread>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

using core::InvalidTransition;
using core::JobPtr;
using core::State;
using core::StateMachine;

namespace {

// The stress test picks an index from 0 to 9 into this array, so its range must follow if the
// length changes.
constexpr State kAll[] = {State::IDLE,  State::RECORDING, State::STOPPING,  State::TRANSCRIBING, State::CLEANING,
                          State::INSERTING, State::DONE,  State::ERROR,     State::CANCELLED,    State::INTERRUPTED};

struct Change {
  State old_state;
  State new_state;
  long long job_id;  // -1: no job
};

// The callback points back at this object, so a Recorder has to outlive the machine it is attached
// to and must not be moved meanwhile.
struct Recorder {
  std::vector<Change> changes;
  core::OnChange callback() {
    // Stores the id and not the job pointer, so recording a change does not keep the job alive.
    return [this](State o, State n, const JobPtr& j) { changes.push_back({o, n, j ? j->id : -1}); };
  }
};

// Drives a fresh machine into `target` through allowed changes.
void drive_to(StateMachine& sm, State target) {
  using S = State;
  if (target == S::IDLE) return;
  sm.begin_job();
  // Each state on this road is reached by passing through those before it, as the table allows no
  // jump from RECORDING to, say, INSERTING.
  const std::vector<S> road = {S::STOPPING, S::TRANSCRIBING, S::CLEANING, S::INSERTING};
  if (target == S::RECORDING) return;
  if (target == S::ERROR || target == S::CANCELLED || target == S::INTERRUPTED) {
    // Goes through to, not through cancel or a second begin_job, so reaching INTERRUPTED this way
    // leaves the job's interrupted flag unset.
    sm.to(target);
    return;
  }
  if (target == S::DONE) {
    // Takes the shortest way to DONE, leaving out CLEANING and INSERTING.
    for (S s : {S::STOPPING, S::TRANSCRIBING, S::DONE}) sm.to(s);
    return;
  }
  for (S s : road) {
    sm.to(s);
    if (s == target) return;
  }
}

}  // namespace

TEST(StateMachine, StateTextIsItsValue) {
  const std::vector<std::pair<State, std::string>> cases = {
      {State::IDLE, "idle"},         {State::RECORDING, "recording"}, {State::STOPPING, "stopping"},
      {State::TRANSCRIBING, "transcribing"}, {State::CLEANING, "cleaning"}, {State::INSERTING, "inserting"},
      {State::DONE, "done"},         {State::ERROR, "error"},         {State::CANCELLED, "cancelled"},
      {State::INTERRUPTED, "interrupted"}};
  for (const auto& [s, text] : cases) {
    EXPECT_EQ(core::to_string(s), text);
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), text);
  }
}

TEST(StateMachine, TransitionTableIsExact) {
  using S = State;
  const std::vector<std::pair<S, std::vector<S>>> table = {
      {S::IDLE, {S::RECORDING}},
      {S::RECORDING, {S::STOPPING, S::ERROR, S::CANCELLED, S::INTERRUPTED}},
      {S::STOPPING, {S::TRANSCRIBING, S::ERROR, S::CANCELLED, S::INTERRUPTED}},
      {S::TRANSCRIBING, {S::CLEANING, S::INSERTING, S::DONE, S::ERROR, S::CANCELLED, S::INTERRUPTED}},
      {S::CLEANING, {S::INSERTING, S::DONE, S::ERROR, S::CANCELLED, S::INTERRUPTED}},
      {S::INSERTING, {S::DONE, S::ERROR, S::CANCELLED, S::INTERRUPTED}},
      {S::DONE, {S::IDLE, S::RECORDING}},
      {S::ERROR, {S::IDLE, S::RECORDING}},
      {S::CANCELLED, {S::IDLE, S::RECORDING}},
      {S::INTERRUPTED, {S::IDLE, S::RECORDING}},
  };
  for (const auto& [from, allowed] : table) {
    // Tries each pair, not only the permitted ones, so an extra entry in the real table fails as
    // surely as a missing one.
    for (S to : kAll) {
      bool expected = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
      EXPECT_EQ(core::transitions_from(from).contains(to), expected) << from << " -> " << to;
      // `can` and `to` agree with the table from a machine really in that state.
      StateMachine sm;
      drive_to(sm, from);
      // Stops the test here if the set-up went wrong, since the checks below would otherwise judge
      // a different starting state.
      ASSERT_EQ(sm.state(), from);
      EXPECT_EQ(sm.can(to), expected) << from << " -> " << to;
      if (expected) {
        EXPECT_EQ(sm.to(to), to);
        EXPECT_EQ(sm.state(), to);
      } else {
        EXPECT_THROW(sm.to(to), InvalidTransition) << from << " -> " << to;
        // A refused change must leave the machine where it was.
        EXPECT_EQ(sm.state(), from);
      }
    }
  }
}

TEST(StateMachine, InvalidTransitionMessageAndFields) {
  Recorder rec;
  StateMachine sm(rec.callback());
  sm.begin_job();
  // Drops the notification from begin_job, so the later check for an empty list concerns the
  // refused change alone.
  rec.changes.clear();
  try {
    sm.to(State::RECORDING);
    FAIL() << "no throw";
  } catch (const InvalidTransition& e) {
    EXPECT_EQ(e.src, State::RECORDING);
    EXPECT_EQ(e.dst, State::RECORDING);
    EXPECT_STREQ(e.what(), "Недопустимый переход: recording \u2192 recording");
  }
  EXPECT_TRUE(rec.changes.empty());
  try {
    // Works only because the refusal above left the machine in RECORDING. The next step then
    // fails, as STOPPING has no direct way to DONE.
    sm.to(State::STOPPING);
    sm.to(State::DONE);
    FAIL() << "no throw";
  } catch (const InvalidTransition& e) {
    EXPECT_STREQ(e.what(), "Недопустимый переход: stopping → done");
  }
  // Callers that catch std::runtime_error therefore catch a refused change too.
  static_assert(std::is_base_of_v<std::runtime_error, InvalidTransition>);
}

TEST(StateMachine, FreshMachine) {
  StateMachine sm;
  EXPECT_EQ(sm.state(), State::IDLE);
  EXPECT_EQ(sm.job(), nullptr);
  EXPECT_FALSE(sm.is_active());
  for (State s : kAll) EXPECT_EQ(sm.can(s), s == State::RECORDING) << s;
  EXPECT_EQ(sm.cancel(), nullptr);
  // fail is silent when nothing is running, whereas asking for ERROR through to throws from the
  // same state.
  sm.fail();
  EXPECT_EQ(sm.state(), State::IDLE);
  EXPECT_THROW(sm.to(State::ERROR), InvalidTransition);
  EXPECT_THROW(sm.to(State::CANCELLED), InvalidTransition);
}

TEST(StateMachine, BeginJobNumbersJobsAcrossReset) {
  Recorder rec;
  StateMachine sm(rec.callback());
  JobPtr j1 = sm.begin_job();
  EXPECT_EQ(j1->id, 1);
  EXPECT_FALSE(j1->cancelled());
  EXPECT_FALSE(j1->interrupted());
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].old_state, State::IDLE);
  EXPECT_EQ(rec.changes[0].new_state, State::RECORDING);
  EXPECT_EQ(rec.changes[0].job_id, 1);
  sm.to(State::STOPPING);
  sm.to(State::TRANSCRIBING);
  sm.to(State::DONE);
  sm.reset();
  // reset forgets the job but not the counter, so ids are not reused within one machine.
  EXPECT_EQ(sm.begin_job()->id, 2);
  sm.cancel();
  // A new job may start straight from CANCELLED; no reset is needed in between.
  EXPECT_EQ(sm.begin_job()->id, 3);
}

TEST(StateMachine, BeginJobInterruptsActiveJob) {
  Recorder rec;
  StateMachine sm(rec.callback());
  JobPtr j1 = sm.begin_job();
  sm.to(State::STOPPING);
  sm.to(State::TRANSCRIBING);
  rec.changes.clear();
  JobPtr j2 = sm.begin_job();
  // An interrupted job carries both flags, so a worker that looks only at cancelled() also learns
  // that it must stop.
  EXPECT_TRUE(j1->cancelled());
  EXPECT_TRUE(j1->interrupted());
  EXPECT_FALSE(j2->cancelled());
  EXPECT_EQ(sm.job(), j2);
  // One call gives two notifications. The first still names the old job and the second the new
  // one, so a listener can close job 1 before it shows job 2.
  ASSERT_EQ(rec.changes.size(), 2u);
  EXPECT_EQ(rec.changes[0].old_state, State::TRANSCRIBING);
  EXPECT_EQ(rec.changes[0].new_state, State::INTERRUPTED);
  EXPECT_EQ(rec.changes[0].job_id, 1);
  EXPECT_EQ(rec.changes[1].old_state, State::INTERRUPTED);
  EXPECT_EQ(rec.changes[1].new_state, State::RECORDING);
  EXPECT_EQ(rec.changes[1].job_id, 2);
}

TEST(StateMachine, BeginJobFromTerminalStatesDoesNotInterrupt) {
  for (State terminal : {State::DONE, State::ERROR, State::CANCELLED, State::INTERRUPTED}) {
    Recorder rec;
    StateMachine sm(rec.callback());
    drive_to(sm, terminal);
    JobPtr j1 = sm.job();
    // Read beforehand because the flag's value depends on how the terminal state was reached; the
    // test only asks that begin_job leaves it alone.
    bool was_cancelled = j1->cancelled();
    rec.changes.clear();
    JobPtr j2 = sm.begin_job();
    EXPECT_EQ(j1->cancelled(), was_cancelled);
    EXPECT_FALSE(j1->interrupted());
    ASSERT_EQ(rec.changes.size(), 1u) << terminal;
    EXPECT_EQ(rec.changes[0].old_state, terminal);
    EXPECT_EQ(rec.changes[0].job_id, j2->id);
  }
}

TEST(StateMachine, BeginJobInActiveStateWithoutJobThrowsAfterCounting) {
  StateMachine sm;
  sm.begin_job();
  sm.to(State::CANCELLED);
  sm.reset();                    // job cleared
  sm.to(State::RECORDING);       // active, but no job
  // With no job to interrupt, the machine goes straight for RECORDING to RECORDING, which the
  // table refuses. By then the new job has its number and is stored, hence id 2 below.
  EXPECT_THROW(sm.begin_job(), InvalidTransition);
  ASSERT_NE(sm.job(), nullptr);
  EXPECT_EQ(sm.job()->id, 2);
  EXPECT_EQ(sm.state(), State::RECORDING);
}

TEST(StateMachine, CancelRules) {
  Recorder rec;
  StateMachine sm(rec.callback());
  JobPtr j = sm.begin_job();
  JobPtr c = sm.cancel();
  // cancel returns the job it cancelled, and that job stays current until reset or a new
  // begin_job.
  EXPECT_EQ(c, j);
  EXPECT_TRUE(j->cancelled());
  EXPECT_FALSE(j->interrupted());
  EXPECT_EQ(sm.state(), State::CANCELLED);
  EXPECT_EQ(sm.job(), j);
  EXPECT_EQ(sm.cancel(), nullptr);  // nothing active any more

  // INSERTING refuses cancel but accepts fail.
  StateMachine sm2(rec.callback());
  JobPtr k = sm2.begin_job();
  // Goes from TRANSCRIBING straight to INSERTING, which is permitted when there is no cleaning
  // step.
  for (State s : {State::STOPPING, State::TRANSCRIBING, State::INSERTING}) sm2.to(s);
  rec.changes.clear();
  EXPECT_EQ(sm2.cancel(), nullptr);
  EXPECT_EQ(sm2.state(), State::INSERTING);
  EXPECT_FALSE(k->cancelled());
  EXPECT_TRUE(rec.changes.empty());
  sm2.fail();
  EXPECT_EQ(sm2.state(), State::ERROR);
  // fail changes the state but does not mark the job as cancelled.
  EXPECT_FALSE(k->cancelled());
}

TEST(StateMachine, ResetRules) {
  Recorder rec;
  StateMachine sm(rec.callback());
  sm.begin_job();
  sm.cancel();
  rec.changes.clear();
  sm.reset();
  EXPECT_EQ(sm.state(), State::IDLE);
  EXPECT_EQ(sm.job(), nullptr);
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ(rec.changes[0].old_state, State::CANCELLED);
  EXPECT_EQ(rec.changes[0].job_id, -1);  // the job is cleared before the notification

  rec.changes.clear();
  sm.reset();  // IDLE: no notification
  EXPECT_TRUE(rec.changes.empty());

  sm.begin_job();
  sm.to(State::STOPPING);
  rec.changes.clear();
  // The ban on reset in an active state keeps a running job from losing its machine state
  // underneath it.
  sm.reset();  // active: nothing at all
  EXPECT_EQ(sm.state(), State::STOPPING);
  EXPECT_NE(sm.job(), nullptr);
  EXPECT_TRUE(rec.changes.empty());
}

TEST(StateMachine, CallbackSeesNewStateAndMayReenter) {
  // The callback needs the machine before its constructor has finished, so it goes through this
  // pointer, which must be set before the first change of state.
  StateMachine* self = nullptr;
  std::vector<State> seen;
  StateMachine sm([&](State, State n, const JobPtr&) {
    seen.push_back(self->state());
    if (n == State::DONE) self->reset();  // re-entrant use on the same thread
  });
  self = &sm;
  sm.begin_job();
  sm.to(State::STOPPING);
  sm.to(State::TRANSCRIBING);
  sm.to(State::DONE);
  EXPECT_EQ(sm.state(), State::IDLE);
  // The state is already the new one when the callback runs. The reset made inside the DONE
  // callback sends its own notification, which adds IDLE last.
  EXPECT_EQ(seen, (std::vector<State>{State::RECORDING, State::STOPPING, State::TRANSCRIBING, State::DONE, State::IDLE}));
}

TEST(StateMachine, ThrowingCallbackLeavesNewState) {
  bool armed = false;
  StateMachine sm([&](State, State n, const JobPtr&) {
    if (armed && n == State::INTERRUPTED) throw std::runtime_error("overlay down");
  });
  JobPtr j1 = sm.begin_job();
  armed = true;
  // The exception escapes from the first of the two steps in begin_job. The new job is never
  // installed, so the old one stays current, already marked cancelled.
  EXPECT_THROW(sm.begin_job(), std::runtime_error);
  EXPECT_EQ(sm.state(), State::INTERRUPTED);
  EXPECT_EQ(sm.job(), j1);
  EXPECT_TRUE(j1->cancelled());
}

TEST(StateMachine, ToDoesNotKnowWhichJobAsks) {
  StateMachine sm;
  sm.begin_job();
  sm.to(State::STOPPING);
  sm.begin_job();  // the old worker's job is superseded; the new one records
  // The new job is in RECORDING, and the old worker's next step does not fit there. Once the new
  // job reaches TRANSCRIBING, the same late call would be accepted.
  EXPECT_THROW(sm.to(State::TRANSCRIBING), InvalidTransition);
  sm.to(State::STOPPING);
  sm.to(State::TRANSCRIBING);
  EXPECT_EQ(sm.to(State::DONE), State::DONE);  // accepted from anyone: callers check their job
}

// Many threads hammer one machine; every notified change must be in the table and the
// notifications must form one unbroken chain.
TEST(StateMachine, ConcurrentStressSeesOnlyAllowedTransitions) {
  std::vector<Change> changes;
  // The vector has no lock of its own. The test relies on the machine running the callback for one
  // change at a time, in the order of the changes.
  StateMachine sm([&](State o, State n, const JobPtr& j) { changes.push_back({o, n, j ? j->id : -1}); });
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sm, t] {
      // Fixed seeds give each thread the same list of operations in each run; only the way the
      // threads interleave varies.
      std::mt19937 rng(1234 + t);
      std::uniform_int_distribution<int> pick(0, 9);
      for (int i = 0; i < kOps; ++i) {
        try {
          switch (pick(rng)) {
            case 0: sm.begin_job(); break;
            case 1: sm.cancel(); break;
            case 2: sm.fail(); break;
            case 3: sm.reset(); break;
            // Picks 4 to 9 end up here, so about six operations in ten ask for a random state, and
            // many of those are refused.
            default: sm.to(kAll[pick(rng)]); break;
          }
        } catch (const InvalidTransition&) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Must stop the test when empty, because front() and back() below need at least one element.
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.front().old_state, State::IDLE);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    EXPECT_TRUE(core::transitions_from(c.old_state).contains(c.new_state)) << c.old_state << " -> " << c.new_state;
    if (i > 0) {
      // Each change must start where the one before it ended; a lost, doubled or reordered
      // notification breaks the chain.
      EXPECT_EQ(changes[i - 1].new_state, c.old_state) << "chain broken at " << i;
    }
  }
  EXPECT_EQ(changes.back().new_state, sm.state());
}

TEST(StateMachine, TryToAnswersAsToDoesWithoutThrowing) {
  for (State from : kAll) {
    for (State to : kAll) {
      StateMachine sm;
      drive_to(sm, from);
      const std::optional<core::Refusal> refused = sm.try_to(to);
      // An empty optional means the change was made, so the result is negated before it is
      // compared with the table.
      EXPECT_EQ(!refused, core::transitions_from(from).contains(to)) << from << " -> " << to;
      if (refused) {
        EXPECT_EQ(refused->src, from);
        EXPECT_EQ(refused->dst, to);
        // Both ways of refusing must give the same text, so callers can switch between them
        // without changing what users see.
        EXPECT_EQ(refused->message(), InvalidTransition(from, to).what());
        EXPECT_EQ(sm.state(), from);
      } else {
        EXPECT_EQ(sm.state(), to);
      }
    }
  }
}

TEST(StateMachine, TryBeginJobRefusesWhereBeginJobThrows) {
  StateMachine sm;
  sm.begin_job();
  sm.to(State::CANCELLED);
  sm.reset();
  sm.to(State::RECORDING);  // active, but no job
  std::optional<core::Refusal> refused;
  // A null job signals the refusal, and the reason comes back through the optional argument.
  EXPECT_EQ(sm.try_begin_job(&refused), nullptr);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "Недопустимый переход: recording \u2192 recording");
  EXPECT_EQ(sm.state(), State::RECORDING);

  StateMachine fresh;
  // The argument for the reason may be left out by a caller who only needs the job.
  const core::JobPtr job = fresh.try_begin_job();
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(fresh.state(), State::RECORDING);
  EXPECT_EQ(fresh.job(), job);
}
