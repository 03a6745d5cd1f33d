// history.cpp: the history feed and the requests that change one entry or all of them.
#include "core/bridge/handlers/history.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/audio/audio_store.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/history.hpp"

namespace core {

using ipc_app_detail::logger;
using ipc_app_detail::member_text;
using ipc_app_detail::stamp_hhmm;
using ipc_app_detail::stamp_ymd;
using ipc_app_detail::status_row;

namespace {

// The folder goes with everything in it; what cannot be removed is skipped so the rest still
// goes, and the first failure is returned for the caller to report.
std::optional<std::string> wipe_audio_dir(const BridgeContext& ctx) {
  const auto dir = ctx.audio_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove_all(*dir, ec);
  if (!ec) return std::nullopt;
  const std::string failure = ec.message();
  std::vector<std::filesystem::path> left;
  for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
    left.push_back(it->path());
  for (const auto& path : left) std::filesystem::remove_all(path, ec);
  std::filesystem::remove(*dir, ec);
  if (!std::filesystem::exists(*dir, ec) && !ec) return std::nullopt;  // the second pass took it all
  logger().debug("ipc_app: не удалось очистить каталог аудио: %s", failure);
  return failure;
}

Json run_retry(const std::function<Json(const std::string&)>& callback, const std::string& entry_id) {
  if (!callback) return reply::fail("недоступно");
  return callback(entry_id);
}

}  // namespace

namespace ipc_app_detail {

int erase_history(BridgeContext& ctx) {
  int removed = 0;
  try {
    removed = ctx.history->clear();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("не удалось очистить историю: ") + e.what());
  }
  if (auto failure = wipe_audio_dir(ctx)) throw std::runtime_error("не удалось удалить записи: " + *failure);
  return removed;
}

}  // namespace ipc_app_detail

void HistoryHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("cmd:clear_history", [this](const Json&) { return clear_history(); });
  router.route("get:history",
               [this](const Json& r) { return history_list(f::text(r, "query"), f::integer(r, "limit", 100)); });
  router.route("cmd:delete_history_entry", [this](const Json& r) { return delete_history_entry(f::text(r, "entry")); });
  router.route("cmd:retry_cleanup", [this](const Json& r) { return retry_cleanup(f::text(r, "entry")); });
  router.route("cmd:retry_transcript", [this](const Json& r) { return retry_transcript(f::text(r, "entry")); });
  router.route("cmd:download_history_audio",
               [this](const Json& r) { return download_history_audio(f::text(r, "entry")); });
}

Json HistoryHandlers::history_list(const std::string& query, long long limit) {
  std::vector<Json> entries;
  try {
    if (!text::strip(query).empty()) {
      entries = ctx_.history->search(query, limit);
    } else if (limit > 0) {
      // Only the tail the page shows is read, newest first.
      entries = ctx_.history->tail(limit);
      std::reverse(entries.begin(), entries.end());
    }
  } catch (const std::exception& e) {
    logger().warning("ipc_app: чтение истории не удалось: %s", std::string(e.what()));
    entries.clear();
  }
  auto dir = ctx_.audio_dir();
  Json rows = Json::array();
  for (const auto& e : entries) {
    std::string id = History::entry_id(e);
    std::string raw = member_text(e, EntryKey::RawText);
    std::string cleaned = member_text(e, EntryKey::CleanedText);
    bool has_audio = !member_text(e, EntryKey::AudioFile).empty() && dir && audio_store::exists(*dir, id);
    const Json* stamp = entry_member(e, EntryKey::Ts);
    Json ts = stamp ? *stamp : Json(nullptr);
    rows.push_back(Json{{"id", id},
                        {"time", stamp_hhmm(ts)},
                        {"date", stamp_ymd(ts)},
                        {"app", member_text(e, EntryKey::TargetWindowTitle)},
                        {"status", status_row(e)},
                        {"mode", member_text(e, EntryKey::Mode, std::string(EntryMode::kBlank))},
                        {"raw_text", raw},
                        {"cleaned_text", cleaned},
                        {"words", text::count_words(cleaned.empty() ? raw : cleaned)},
                        {"has_audio", has_audio}});
  }
  return Json{{"entries", rows}};
}

// Either failure is the request's error: the page is told.
Json HistoryHandlers::clear_history() { return Json{{"removed", ipc_app_detail::erase_history(ctx_)}}; }

Json HistoryHandlers::delete_history_entry(const std::string& entry_id) {
  if (entry_id.empty()) return reply::fail("нельзя удалить");
  std::optional<Json> removed;
  try {
    removed = ctx_.history->delete_entry(entry_id);
  } catch (const std::exception& e) {
    return reply::fail(e.what());
  }
  if (!removed) return reply::fail("запись не найдена");
  auto dir = ctx_.audio_dir();
  // The recording's path is built only from a well-formed id.
  if (dir && !member_text(*removed, EntryKey::AudioFile).empty() && audio_store::is_valid_entry_id(entry_id))
    audio_store::delete_wav(*dir, entry_id);
  return reply::ok({{"deleted", true}});
}

Json HistoryHandlers::retry_cleanup(const std::string& entry_id) { return run_retry(opt_.retry_cleanup, entry_id); }

Json HistoryHandlers::retry_transcript(const std::string& entry_id) {
  return run_retry(opt_.retry_transcript, entry_id);
}

Json HistoryHandlers::download_history_audio(const std::string& entry_id) {
  if (!audio_store::is_valid_entry_id(entry_id)) return reply::fail("некорректный id записи");
  auto entry = ctx_.history->get(entry_id);
  if (!entry || member_text(*entry, EntryKey::AudioFile).empty()) return reply::fail("нет сохранённого аудио для этой записи");
  auto dir = ctx_.audio_dir();
  if (!dir) return reply::fail("каталог аудио недоступен");
  try {
    auto source = audio_store::wav_path(*dir, entry_id);
    if (!source || !std::filesystem::exists(*source)) return reply::fail("файл аудио не найден");
    const auto& opt = ctx_.opt;
    std::filesystem::path downloads = opt.downloads_dir ? opt.downloads_dir() : core::downloads_dir();
    std::filesystem::create_directories(downloads);
    auto target = downloads / path_from_utf8("Quillory-диктовка-" + entry_id + ".wav");
    std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing);
    return reply::ok({{"path", path_utf8(target)}});
  } catch (const std::exception& e) {
    logger().warning("ipc_app: скачивание аудио не удалось: %s", std::string(e.what()));
    return reply::fail(e.what());
  }
}

}  // namespace core
