// studio_service.hpp: the studio as the application builds it: the queue with its link
// fetcher (yt-dlp provisioned on demand), its diarization-model fetcher and the diarizer of
// the [studio] settings (those three in detail/studio_service_detail.hpp), and the headless
// --transcribe command.
// Threading: the fetchers run on the studio's worker thread; run_transcribe on the caller's.
// Failures: the fetchers report in their results (an exception of the downloaders passes to
// the queue, which logs it); run_transcribe returns 1 for every handled failure.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/asr/asr.hpp"
#include "core/foundation/config.hpp"
#include "core/foundation/live_config.hpp"
#include "core/downloads/runtime_fetch.hpp"
#include "core/studio/studio_jobs.hpp"
#include "core/transcript/diarize.hpp"
#include "main/studio_fetch.hpp"

namespace core {
class Glossary;
class LLMBackend;
}  // namespace core

namespace orvel {

struct StudioDeps {
  std::shared_ptr<core::ASR> asr;
  std::shared_ptr<core::Glossary> glossary;
  std::shared_ptr<core::LLMBackend> local_llm;  // none: no protocols
  core::studio::Broadcast broadcast;
};

/// The studio's queue for the running configuration.
std::shared_ptr<core::studio::StudioJobs> make_studio_jobs(std::shared_ptr<core::LiveConfig> live,
                                                          const std::filesystem::path& data_dir, StudioDeps deps,
                                                          StudioNet net = {});

/// What run_transcribe builds around the engine, replaceable for tests.
struct TranscribeSeams {
  /// Makes the recogniser's backend when it loads (none: the real backends); throws core::ASRError.
  core::AsrBackendFactory asr_backends;
  std::optional<std::filesystem::path> data_dir;  // none: the per-user data folder
  StudioNet net;
};

/// The --transcribe command: one file or link to a subtitle, text or document file. The
/// exit status (0 written, 1 for a handled failure).
int run_transcribe(std::ostream& out, const core::Config& cfg, const std::string& path,
                   const std::optional<std::string>& fmt, const std::optional<std::string>& out_path,
                   const TranscribeSeams& seams = {});

}  // namespace orvel
