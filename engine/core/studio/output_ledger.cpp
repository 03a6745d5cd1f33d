// output_ledger.cpp: size and modification time stand for the content, as make and rsync
// take them: a user's edit changes one of them, so the edited file is the user's.
#include "core/studio/output_ledger.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/u8path.hpp"
#include "core/studio/detail/studio_detail.hpp"

namespace core::studio {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntries = 2000;  // a few hundred KiB of record at most
// Two paths of up to 4096 bytes (PATH_MAX) and the numbers per entry: a record this program
// wrote never reaches it, so a larger file is no record of ours.
constexpr std::uint64_t kMaxRecordBytes = kMaxEntries * (2 * 4096 + 256);
constexpr int kMaxNumber = 9999;          // "<stem> (9999).srt" is the last name tried

struct Stamp {
  std::uintmax_t size = 0;
  long long mtime_ns = 0;
};

/// Size and modification time of a regular file that is not a link; none otherwise.
std::optional<Stamp> _stamp(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  Stamp s;
  s.size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  const auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  s.mtime_ns = static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  return s;
}

/// Anything at `p`, a dangling link or an entry that cannot be looked at included.
bool _taken(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

}  // namespace

OutputLedger::OutputLedger(fs::path record) : record_(std::move(record)) {}

void OutputLedger::_load_locked() const {
  if (loaded_) return;
  loaded_ = true;
  if (record_.empty()) return;
  std::error_code ec;
  if (fs::symlink_status(record_, ec).type() == fs::file_type::not_found) return;
  try {
    // Only a regular file of a bounded size is read: a link to a device, a FIFO or a huge
    // file is a damaged record, not a wait or an allocation without end.
    const std::string text = read_regular_file(record_, kMaxRecordBytes);
    const Json doc = loads(text);
    const Json& files = doc.at("files");
    if (!files.is_array()) throw std::runtime_error("files не список");
    if (files.size() > kMaxEntries) throw std::runtime_error("записей больше " + std::to_string(kMaxEntries));
    for (const Json& e : files) {
      Entry entry;
      entry.source = e.at("source").get<std::string>();
      entry.size = e.at("size").get<std::uintmax_t>();
      entry.mtime_ns = e.at("mtime_ns").get<long long>();
      entry.seq = ++seq_;
      entries_[e.at("path").get<std::string>()] = std::move(entry);
    }
  } catch (const std::exception& e) {
    entries_.clear();
    _log().warning("studio: запись о сохранённых файлах повреждена (%s) — начинаю заново", std::string(e.what()));
  }
}

void OutputLedger::_save_locked() const {
  if (record_.empty()) return;
  std::vector<std::pair<const std::string*, const Entry*>> order;
  for (const auto& [path, e] : entries_) order.emplace_back(&path, &e);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second->seq < b.second->seq; });
  Json files = Json::array();
  for (const auto& [path, e] : order)
    files.push_back(Json{{"path", *path}, {"source", e->source}, {"size", e->size}, {"mtime_ns", e->mtime_ns}});
  try {
    if (record_.has_parent_path()) fs::create_directories(record_.parent_path());
    atomic_write(record_, dumps(Json{{"files", std::move(files)}}));
  } catch (const std::exception& e) {
    _log().warning("studio: не удалось сохранить запись о сохранённых файлах (%s)", std::string(e.what()));
  }
}

bool OutputLedger::_ours_locked(const fs::path& p, const std::string& source) const {
  const auto it = entries_.find(path_utf8(p));
  if (it == entries_.end() || it->second.source != source) return false;
  const std::optional<Stamp> now = _stamp(p);
  return now && now->size == it->second.size && now->mtime_ns == it->second.mtime_ns;
}

fs::path OutputLedger::choose(const fs::path& wanted, const std::string& source) const {
  std::lock_guard lock(mu_);
  _load_locked();
  if (!_taken(wanted) || _ours_locked(wanted, source)) return wanted;
  const std::string stem = path_utf8(wanted.stem());
  const std::string ext = path_utf8(wanted.extension());
  for (int n = 2; n <= kMaxNumber; ++n) {
    const fs::path p = wanted.parent_path() / path_from_utf8(stem + " (" + std::to_string(n) + ")" + ext);
    if (!_taken(p) || _ours_locked(p, source)) return p;
  }
  throw StudioError("не найдено свободное имя для файла рядом с источником: " + path_utf8(wanted));
}

void OutputLedger::note(const fs::path& written, const std::string& source) {
  std::lock_guard lock(mu_);
  _load_locked();
  const std::optional<Stamp> now = _stamp(written);
  if (!now) return;
  entries_[path_utf8(written)] = Entry{source, now->size, now->mtime_ns, ++seq_};
  while (entries_.size() > kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    entries_.erase(oldest);
  }
  _save_locked();
}

}  // namespace core::studio
