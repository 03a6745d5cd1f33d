// logsetup.cpp: the engine's three outputs on the root logger, each masking secrets.
#include "core/foundation/logsetup.hpp"

#include <algorithm>
#include <mutex>

#include "core/foundation/paths.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

// Routes the root logger's records to a console handler, an optional rotating file and a ring,
// masking registered secrets in each record on the way. The secret list is a vector that is not
// changed once shared: registering or clearing swaps in a new one under the mutex, and readers
// take the pointer and scan without the lock. Set-up first removes its own earlier handlers, then
// attaches console, file and ring in that order.
std::mutex g_secrets_mutex;
std::shared_ptr<const std::vector<std::string>> g_secrets = std::make_shared<std::vector<std::string>>();

std::shared_ptr<const std::vector<std::string>> _secrets() {
  std::lock_guard lock(g_secrets_mutex);
  return g_secrets;
}

// Wraps one of the facility's handlers so that a record's texts are masked before it is
// formatted; the wrapped handler's lock is already held around emit.
template <class Base>
class Masking : public Base {
 public:
  using Base::Base;

 protected:
  void emit(const log::Record& r) override {
    auto secrets = _secrets();
    if (secrets->empty()) return Base::emit(r);
    // The record arrives const, so masking works on a copy; with no secrets registered the copy is
    // skipped.
    log::Record copy = r;
    copy.message = redact(copy.message);
    copy.exc_text = redact(copy.exc_text);
    Base::emit(copy);
  }
};

std::mutex g_ring_mutex;
std::shared_ptr<log::RingBufferHandler> g_ring;

}  // namespace

void register_secret(std::string_view secret) {
  constexpr std::size_t kMinSecretBytes = 4;
  if (secret.size() < kMinSecretBytes) return;
  std::lock_guard lock(g_secrets_mutex);
  if (std::find(g_secrets->begin(), g_secrets->end(), secret) != g_secrets->end()) return;
  // Copies the list instead of appending in place, because a redact() on another thread may still
  // be walking the old vector.
  auto next = std::make_shared<std::vector<std::string>>(*g_secrets);
  next->emplace_back(secret);
  // Longer first, so a secret that contains another is masked whole.
  std::stable_sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  g_secrets = std::move(next);
}

void clear_secrets() {
  std::lock_guard lock(g_secrets_mutex);
  g_secrets = std::make_shared<std::vector<std::string>>();
}

std::string redact(std::string_view text) {
  auto secrets = _secrets();
  std::string out(text);
  for (const auto& s : *secrets) {
    std::size_t pos = 0;
    while ((pos = out.find(s, pos)) != std::string::npos) {
      out.replace(pos, s.size(), "***");
      // Resumes after the mask, so its asterisks cannot join the following text into a new match.
      // With the secret "abcd", "key=abcd;" becomes "key=***;" and the search goes on from
      // position 7.
      pos += 3;
    }
  }
  return out;
}

fs::path log_file_path(const std::optional<fs::path>& log_dir) {
  return (log_dir ? *log_dir : app_data_dir()) / LOG_FILENAME;
}

void setup_logging(std::string_view level, bool to_file, const std::optional<fs::path>& log_dir, long long ring_size) {
  log::Logger& root = log::root();
  root.set_level(log::level_from_name(level).value_or(log::INFO));

  // Only handlers carrying this mark are removed; without this step a second call would write each
  // record twice.
  for (const auto& h : root.handlers())
    if (h->quillory) root.remove_handler(h);

  auto console = std::make_shared<Masking<log::StreamHandler>>(stderr);
  console->set_formatter(log::Formatter(log::kLineFormat, std::string(log::kConsoleDateFmt)));
  console->quillory = true;
  root.add_handler(console);

  if (to_file) {
    try {
      fs::path path = log_file_path(log_dir);
      fs::create_directories(path.parent_path());
      auto file = std::make_shared<Masking<log::RotatingFileHandler>>(path, log::kRotateAtBytes, log::kBackupCount);
      file->set_formatter(log::Formatter(log::kLineFormat, std::string(log::kFileDateFmt)));
      file->quillory = true;
      root.add_handler(file);
    } catch (const std::exception& e) {
      // Goes through the root logger, so the console handler must already be attached at this
      // point.
      root.warning("logsetup: файл-лог недоступен (%s) — пишу только в консоль", e.what());
    }
  }

  auto ring = std::make_shared<Masking<log::RingBufferHandler>>(ring_size, log::WARNING);
  ring->quillory = true;
  {
    // The lock covers only the pointer swap that get_ring() may be reading at the same time; it is
    // released before the handler is attached.
    std::lock_guard lock(g_ring_mutex);
    g_ring = ring;
  }
  root.add_handler(ring);
}

std::shared_ptr<log::RingBufferHandler> get_ring() {
  std::lock_guard lock(g_ring_mutex);
  return g_ring;
}

std::vector<std::string> read_recent_errors_from_file(const std::optional<fs::path>& log_dir, std::size_t n) {
  return log::read_recent_errors(log_file_path(log_dir), n);
}

}  // namespace core
