// studio_detail.hpp: helpers the studio's modules share, and the engine's steps that tests
// check on their own. Private to core/studio (and its tests). No state, no lock. _push
// swallows what the broadcast throws; the others throw what the path conversions throw.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/u8path.hpp"
#include "core/studio/studio.hpp"

namespace core::studio {

/// The studio's logger, shared by its modules.
inline log::Logger& _log() {
  static auto& logger = log::get("orvel.studio");
  return logger;
}

/// Surrounding blanks go, then one pair of enclosing double quotes (and blanks inside them).
std::string _clean_path(std::string_view path);

/// The metadata line under a document's title: "214 сегментов · 62:05 аудио · model".
std::string _doc_subtitle(const StudioTranscript& t);

/// The model as a document names it: a model given as a path (a folder of the user's) by its
/// last element, a model name unchanged.
std::string _model_label(const std::string& model);

/// The last part of a UTF-8 path: what the pages show as a job's or a result's name.
inline std::string _file_name(const std::string& path) { return path_utf8(path_from_utf8(path).filename()); }

/// Sends `message` to the pages, if anyone listens; a page that cannot be reached changes
/// nothing the job did.
inline void _push(const Broadcast& broadcast, const Json& message) {
  if (!broadcast) return;
  try {
    broadcast(message);
  } catch (...) {
  }
}

}  // namespace core::studio
