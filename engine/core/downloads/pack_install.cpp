/*
 * Downloads a zip pack into memory, checks its digest and unpacks it through a staging folder.
 * fetch_and_unpack runs the steps in that order and stops at the first one that fails;
 * download_whole is its first step. Callers supply the log texts and the test for completeness.
 */
#include "core/downloads/detail/pack_install.hpp"

#include "core/downloads/model_fetch.hpp"

namespace core::downloads_detail {

// bytes is meaningful only when this returns true; on false, error is set. cancel reaches the
// default download alone, as a custom downloader has no parameter for it.
bool download_whole(const std::string& url, const runtime_fetch::Downloader& downloader,
                    const runtime_fetch::ProgressCb& on_progress, double timeout_s, log::Logger& logger,
                    const char* failed_log, std::string& bytes, std::string& error, runtime_fetch::CancelFlag cancel) {
  try {
    bytes = downloader ? downloader(url, timeout_s, on_progress)
                       : runtime_fetch::http_get_bytes(url, timeout_s, on_progress, cancel);
    return true;
  } catch (const std::bad_alloc&) {
    error = "загрузка не удалась: не хватило памяти";
    logger.info(failed_log, std::string("не хватило памяти"));
  } catch (const std::exception& e) {
    error = std::string("загрузка не удалась: ") + e.what();
    logger.info(failed_log, std::string(e.what()));
  }
  return false;
}

PackOutcome fetch_and_unpack(const std::string& url, const std::string& sha256, const std::filesystem::path& dir,
                             const runtime_fetch::Downloader& downloader, const runtime_fetch::ProgressCb& on_progress,
                             double timeout_s, const PackSteps& steps,
                             const std::function<bool(const std::filesystem::path&)>& complete,
                             const std::string& version, runtime_fetch::CancelFlag cancel) {
  PackOutcome out;
  // Nothing to check the bytes against: a pack is never unpacked unchecked.
  if (sha256.empty()) {
    out.error = model_fetch::digest_missing(url);
    return out;
  }
  std::string bytes;
  if (!download_whole(url, downloader, on_progress, timeout_s, *steps.logger, steps.download_failed_log, bytes, out.error,
                      cancel))
    return out;
  const std::string got = runtime_fetch::sha256_of_bytes(bytes);
  // A plain text comparison, so sha256 must come in as lower-case hex.
  if (got != sha256) {
    out.error = model_fetch::digest_mismatch(sha256, got);
    return out;
  }
  runtime_fetch::StagedUnpack staged;
  try {
    staged = runtime_fetch::unpack_staged(
        dir, [&](const std::filesystem::path& into) { return runtime_fetch::extract_zip_bytes(bytes, into); }, complete,
        {version, sha256});
  } catch (const std::exception& e) {
    steps.logger->info(steps.unpack_failed_log, std::string(e.what()));
    out.error = std::string("распаковка не удалась: ") + e.what();
    return out;
  }
  out.files = staged.files;
  // An unpack that lacks files is no exception: error stays empty and incomplete is set, so the
  // caller words the message. The target folder is then untouched.
  out.incomplete = !staged.complete;
  out.ok = staged.complete;
  return out;
}

}  // namespace core::downloads_detail
