// pipeline_context.hpp: what one recorded job needs on its road, and nothing of the
// application around it: the components the pipeline and its stages use, the inference and
// clipboard locks, the state machine, the context carry, the clock and the configuration of
// the run. The application object fills it once; the pipeline holds it.
//
// Threading: the references outlive every job (the application joins its workers before
// its members go). The components guard themselves; the locks below order their use.
// Locks, always taken in this order and never the other way round:
//   the state machine's lock → the overlay's and the cues' own locks
//   infer_lock → the recogniser's, the cleanup chain's, the glossary's, the carry's locks
//   clipboard_lock → the inserter's lock
// infer_lock and clipboard_lock are never held together.
// Failure: a record, no operations of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "core/asr/asr.hpp"
#include "core/audio/cues.hpp"
#include "core/audio/recorder.hpp"
#include "core/cleanup/cleanup.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/dictation/context_carry.hpp"
#include "core/dictation/state_machine.hpp"
#include "core/dictation/status_overlay.hpp"
#include "core/foundation/config.hpp"
#include "core/glossary/glossary.hpp"
#include "core/history/history.hpp"
#include "core/input/inserter.hpp"
#include "main/ports.hpp"

namespace orvel {

struct PipelineContext {
  const core::Config& cfg;  // the run's copy: the windows' changes take effect on restart
  core::StateMachine& sm;
  core::ContextCarry& carry;
  const core::Clock& clock;
  /// Serialises every recognition and cleanup-chain call.
  std::mutex& infer_lock;
  /// Serialises every use of the clipboard (selection copy, insertion).
  std::mutex& clipboard_lock;
  std::filesystem::path audio_dir;  // the kept recordings' folder

  std::shared_ptr<core::Recorder> recorder;
  std::shared_ptr<core::ASR> asr;
  std::shared_ptr<core::Inserter> inserter;
  std::shared_ptr<core::Cues> feedback;
  std::shared_ptr<core::StatusOverlay> overlay;
  std::shared_ptr<core::Cleanup> cleanup;
  std::shared_ptr<core::History> history;     // optional
  std::shared_ptr<core::Glossary> glossary;   // optional
  std::shared_ptr<core::Snippets> snippets;   // optional
  std::shared_ptr<AudioStore> audio_store;    // optional
  std::shared_ptr<EvalCapture> eval;          // optional: only with the evaluation channel on

  double perf_now() const { return clock.perf_counter(); }
};

}  // namespace orvel
