// history.cpp: the history file's line format, its readers and its rewrites.
// Queries read the whole file anew (no cache), but parse only the lines they need: the
// newest ones for tail and last_text, lines that can hold the query for search, lines that
// can carry the id for get. Rewrites parse everything, since each kept line is written again
// in the writer's form.
#include "core/history/history.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/foundation/paths.hpp"
#include "core/history/detail/line_facts.hpp"
#include "core/history/detail/lines.hpp"
#include "core/history/tally.hpp"
#include "platform/crypto.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

namespace core {

namespace fs = std::filesystem;
using history_detail::LineSpan;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kIdDigits = 12;       // generated ids: 12 hex digits of a random UUID
constexpr std::size_t kDerivedDigits = 11;  // derived ids: "h" + 11 hex digits of SHA-1

log::Logger& _log() { return log::get("orvel.history"); }

std::string _hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

}  // namespace

// The first 12 hex digits of a version-4 UUID are all random: 6 random bytes.
std::string History::new_id() {
  unsigned char bytes[kIdDigits / 2];
  try {
    platform::secure_random(bytes);
  } catch (const platform::CryptoError&) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  return _hex(bytes, sizeof bytes);
}

namespace {

/// The text form of a member; missing, null, false, 0 and empty values give "".
std::string _text_of(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto it = entry.find(key);
  if (it == entry.end() || !truthy(*it)) return {};
  if (it->is_string()) return it->get<std::string>();
  return py_str(*it);
}

bool _is_blank_text(std::string_view s) { return s.empty() || text::strip(s).empty(); }

/// The file's bytes; absent (logged) when it exists but cannot be read, empty when missing.
std::optional<std::string> _read_bytes(const fs::path& path) {
  try {
    return read_file(path);
  } catch (const FsError& e) {
    if (e.error_code == ENOENT) return std::string();
    _log().error("history: не удалось прочитать %s: %s", path_utf8(path), e.what());
    return std::nullopt;
  }
}

/// Counts the lines skipped as undecodable; one warning per read names how many.
struct BadLines {
  std::size_t count = 0;

  std::optional<Json> parse(std::string_view line) {
    bool bad = false;
    auto v = history_detail::parse_line(line, bad);
    if (bad) ++count;
    return v;
  }
  void warn(const fs::path& path) const {
    if (count == 0) return;
    _log().warning("history: пропущено повреждённых строк в %s: %d", path_utf8(path), static_cast<long long>(count));
  }
};

/// The whole file split into lines; a byte-order mark at the start is not part of a line.
struct Lines {
  std::string bytes;
  std::vector<LineSpan> spans;
  BadLines bad;

  std::string_view line(std::size_t i) const { return std::string_view(bytes).substr(spans[i].begin, spans[i].size); }
  std::optional<Json> parse(std::size_t i) { return bad.parse(line(i)); }

};

std::optional<Lines> _load(const fs::path& path) {
  auto bytes = _read_bytes(path);
  if (!bytes) return std::nullopt;
  Lines out;
  out.bytes = std::move(*bytes);
  const std::size_t start = std::string_view(out.bytes).substr(0, 3) == kBom ? 3 : 0;
  out.spans = history_detail::split_lines(std::string_view(out.bytes).substr(start));
  for (auto& s : out.spans) s.begin += start;
  return out;
}

/// Whether `line` may be the entry with id `target` without parsing it: a stored id appears
/// in its line as it is (unless the line uses escapes); a derived one ("h…") can only belong
/// to a line without a non-empty stored id.
bool _may_have_id(std::string_view line, std::string_view target) {
  if (history_detail::contains(line, target)) return true;
  if (line.find("\\u") != std::string_view::npos) return true;
  if (target.front() != 'h') return false;
  // In a JSON line this byte sequence only occurs as the key "id" with a text value.
  constexpr std::string_view kKey = "\"id\": \"";
  std::size_t at = 0;
  while ((at = line.find(kKey, at)) != std::string_view::npos) {
    at += kKey.size();
    if (at < line.size() && line[at] != '"') return false;
  }
  return true;
}

/// The first and the last line break (CR or LF) of `s`, or npos: a search for one byte at a
/// time, which scans a long line several times faster than a search for either of two.
std::size_t _first_break(std::string_view s) {
  const void* lf = std::memchr(s.data(), '\n', s.size());
  const std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - s.data()) : s.size();
  const void* cr = std::memchr(s.data(), '\r', n);
  if (cr) return static_cast<std::size_t>(static_cast<const char*>(cr) - s.data());
  return lf ? n : std::string_view::npos;
}

std::size_t _last_break(std::string_view s) {
  const std::size_t lf = s.rfind('\n');
  const std::size_t from = lf == std::string_view::npos ? 0 : lf + 1;
  const std::size_t cr = s.substr(from).rfind('\r');
  if (cr != std::string_view::npos) return from + cr;
  return lf;
}

/// A block of the file being read: grown without zero-filling, as every byte is written
/// before it is read (a tail read starts with a 64 KB block that is filled at once).
class BlockBuffer {
public:
  /// The first `n` bytes, their contents undefined until written.
  void resize_for_overwrite(std::size_t n) {
    if (n > capacity_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    size_ = n;
  }
  /// Keeps the first `n` bytes (n ≤ size()).
  void shrink(std::size_t n) { size_ = n; }
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// Hands the file to `visit` from its end to its start in regions of whole lines (a region
/// starts at the start of a line and ends at the end of the region after it, the newest region
/// first) until it returns false. The file is read backwards in growing blocks, so the newest
/// entries cost the same in any file. A line longer than kMaxLineBytes is left out of the
/// regions and counted in `overlong`; only its last block is held at a time, so every byte is
/// read and copied a bounded number of times. Returns false when the file cannot be read
/// (logged); a missing file has no lines.
template <typename Visit>
bool _walk_back_regions(const fs::path& path, std::size_t& overlong, Visit&& visit) {
  using history_detail::kMaxLineBytes;
  std::optional<FileReader> f;
  try {
    f.emplace(path);
  } catch (const FsError& e) {
    if (e.error_code == ENOENT) return true;
    // Not a plain file, or not opened: the whole-file read reports what is wrong.
    auto bytes = _read_bytes(path);
    if (!bytes) return false;
    std::string_view all = *bytes;
    if (all.substr(0, 3) == kBom) all.remove_prefix(3);
    visit(all);
    return true;
  }
  BlockBuffer buf;    // this round's block, followed by the carry
  std::string carry;  // bytes after the block not visited yet: the start of the oldest line seen
  bool in_long = false;  // the line after the block is too long: its bytes are not carried
  std::size_t pos = static_cast<std::size_t>(f->size());
  // The first block holds the newest few dozen entries (a --history's ten): a larger one would
  // cost that command a fresh page of buffer for every 4 KiB read.
  std::size_t step = 16 * 1024;
  constexpr std::size_t kMaxStep = 1024 * 1024;  // blocks stay small enough for the cache
  while (pos > 0) {
    const std::size_t from = pos > step ? pos - step : 0;
    const std::size_t len = pos - from;
    if (in_long) carry.clear();
    buf.resize_for_overwrite(len + carry.size());
    std::memcpy(buf.data() + len, carry.data(), carry.size());
    std::size_t got = 0;
    try {
      got = f->read_at(from, buf.data(), len);  // short when the file shrank meanwhile
    } catch (const FsError& e) {
      _log().error("history: не удалось прочитать %s: %s", path_utf8(path), e.what());
      return false;
    }
    if (got < len) {
      std::memmove(buf.data() + got, buf.data() + len, carry.size());
      buf.shrink(got + carry.size());
    }
    pos = from;
    step = std::min(step * 2, kMaxStep);
    std::string_view region = buf.view();
    if (in_long) {
      // The long line began after the block's last line break.
      const std::size_t last = _last_break(region);
      if (last == std::string_view::npos) {
        if (pos == 0) ++overlong;  // it is the file's first line
        continue;
      }
      ++overlong;
      in_long = false;
      region = region.substr(0, last + 1);
    }
    std::size_t start = 0, partial_end = 0;
    if (pos == 0) {
      start = region.substr(0, 3) == kBom ? 3 : 0;
    } else {
      // The first line of the block may have begun before it: it is finished next round.
      partial_end = _first_break(region);
      if (partial_end == std::string_view::npos) {
        in_long = buf.size() > kMaxLineBytes;
        if (!in_long) carry = buf.view();
        continue;
      }
      start = partial_end + 1;
      if (region[partial_end] == '\r' && start < region.size() && region[start] == '\n') ++start;
    }
    if (!visit(region.substr(std::min(start, region.size())))) return true;
    in_long = partial_end > kMaxLineBytes;
    if (!in_long) carry.assign(buf.data(), partial_end);
  }
  return true;
}

/// Hands the lines to `visit` from the newest to the oldest until it returns false; lines too
/// long to read are counted in `overlong` instead.
template <typename Visit>
bool _walk_back(const fs::path& path, std::size_t& overlong, Visit&& visit) {
  return _walk_back_regions(path, overlong, [&](std::string_view region) {
    const auto spans = history_detail::split_lines(region);
    for (std::size_t i = spans.size(); i-- > 0;) {
      if (!visit(region.substr(spans[i].begin, spans[i].size))) return false;
    }
    return true;
  });
}

void _append_bytes(const fs::path& path, std::string_view line) {
  std::string data;
  // A line torn by a crash has no line break; the new entry must not be glued to it. The
  // history has one writer, so the last byte cannot change between this read and the append.
  try {
    FileReader f(path);
    char last = '\n';
    if (f.size() > 0 && f.read_at(f.size() - 1, &last, 1) == 1 && last != '\n' && last != '\r') data = kLineEnd;
  } catch (const FsError&) {
    // Missing or unreadable: the append below creates the file or reports the error.
  }
  data += line;
  append_file(path, data);
}

}  // namespace

// --- History -------------------------------------------------------------------------------

struct History::TallyCache {
  bool valid = false;
  std::uint64_t consumed = 0;  // bytes read up to the last line break
  std::uint64_t size = 0;      // the file's size when last read
  fs::file_time_type mtime{};
  std::string fingerprint;  // the bytes just before `consumed`: tells an append from a rewrite
  stats::Tally tally;
};

History::History(const fs::path& path, const Clock* clock)
    : path_(path.empty() ? app_data_dir() / kHistoryFileName : path),
      clock_(clock),
      tally_cache_(std::make_shared<TallyCache>()) {
  if (path_.has_parent_path()) fs::create_directories(path_.parent_path());
}

void History::append(HistoryEntry& entry) {
  if (entry.ts.empty()) entry.ts = (clock_ ? *clock_ : system_clock()).now_iso();
  if (entry.id.empty()) entry.id = new_id();
  std::string line = entry.to_json_line();
  line += kLineEnd;
  std::lock_guard lock(mu_);
  try {
    _append_bytes(path_, line);
  } catch (const FsError& e) {
    _log().error("history: не удалось записать в %s: %s", path_utf8(path_), e.what());
  }
}

std::vector<Json> History::_read_all() const {
  auto lines = _load(path_);
  if (!lines) return {};
  std::vector<Json> out;
  out.reserve(lines->spans.size());
  for (std::size_t i = 0; i < lines->spans.size(); ++i) {
    if (auto e = lines->parse(i)) out.push_back(std::move(*e));
  }
  lines->bad.warn(path_);
  return out;
}

std::vector<Json> History::all_entries() const { return _read_all(); }

std::vector<Json> History::tail(long long n) const {
  if (n <= 0) {
    auto all = _read_all();
    const auto skip = static_cast<std::size_t>(-n);
    if (skip >= all.size()) return {};
    all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(skip));
    return all;
  }
  std::vector<Json> out;
  BadLines bad;
  _walk_back(path_, bad.count, [&](std::string_view line) {
    if (auto e = bad.parse(line)) out.push_back(std::move(*e));
    return out.size() < static_cast<std::size_t>(n);
  });
  bad.warn(path_);
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> History::search(std::string_view query, long long limit) const {
  const std::string q = text::lower(text::strip(query));
  if (q.empty()) return {};
  // Only lines that hold the query's longest safe piece (folded), or texts written with
  // escapes, are parsed and matched exactly; the newest first, until the limit. The filter
  // finds those lines in a whole region at a time.
  const history_detail::QueryFilter filter(q);
  std::vector<Json> out;
  BadLines bad;
  const auto match = [&](std::string_view line) {
    auto e = bad.parse(line);
    if (!e) return true;
    std::string hay = _text_of(*e, key_of(EntryKey::RawText));
    hay += ' ';
    hay += _text_of(*e, key_of(EntryKey::CleanedText));
    hay += ' ';
    hay += _text_of(*e, key_of(EntryKey::TargetWindowTitle));
    if (text::lower(hay).find(q) == std::string::npos) return true;
    out.push_back(std::move(*e));
    return static_cast<long long>(out.size()) < limit;
  };
  if (filter.needle().empty()) {
    _walk_back(path_, bad.count, match);
  } else {
    std::vector<LineSpan> lines;
    _walk_back_regions(path_, bad.count, [&](std::string_view region) {
      lines.clear();
      filter.matching_lines(region, lines);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!match(region.substr(it->begin, it->size))) return false;
      }
      return true;
    });
  }
  bad.warn(path_);
  return out;
}

int History::clear() {
  std::lock_guard lock(mu_);
  const auto count = static_cast<int>(_read_all().size());
  _forget_tally();
  try {
    atomic_write(path_, "");
  } catch (const FsError& e) {
    const std::string msg = pyfmt("history: не удалось очистить %s: %s", path_utf8(path_), e.what());
    _log().error("%s", msg);
    throw HistoryError(msg);
  }
  _log().info("history: очищено записей: %d", count);
  return count;
}

namespace {

template <typename Pick>
std::optional<std::string> _last_of(const fs::path& path, Pick pick) {
  std::optional<std::string> found;
  BadLines bad;
  _walk_back(path, bad.count, [&](std::string_view line) {
    auto e = bad.parse(line);
    if (!e) return true;
    std::string t = pick(*e);
    if (_is_blank_text(t)) return true;
    found = std::move(t);
    return false;
  });
  bad.warn(path);
  return found;
}

}  // namespace

std::optional<std::string> History::last_text() const {
  return _last_of(path_, [](const Json& e) {
    std::string cleaned = _text_of(e, key_of(EntryKey::CleanedText));
    // A cleaned text of blanks only passes the entry over, without its raw text.
    return cleaned.empty() ? _text_of(e, key_of(EntryKey::RawText)) : cleaned;
  });
}

std::optional<std::string> History::last_raw() const {
  return _last_of(path_, [](const Json& e) { return _text_of(e, key_of(EntryKey::RawText)); });
}

std::string History::entry_id(const Json& entry) {
  std::string id = _text_of(entry, key_of(EntryKey::Id));
  if (!id.empty()) return id;
  std::string material = _text_of(entry, key_of(EntryKey::Ts));
  material.push_back('\0');
  material += _text_of(entry, key_of(EntryKey::RawText));
  const platform::Sha1Digest digest = platform::sha1(material);
  return "h" + _hex(digest.data(), digest.size()).substr(0, kDerivedDigits);
}

std::optional<Json> History::get(std::string_view id) const {
  if (id.empty()) return std::nullopt;  // neither stored nor derived ids are empty
  // Walks every line from the newest; the oldest match is the last one met. Only lines that
  // can carry the id are parsed.
  std::optional<Json> found;
  BadLines bad;
  _walk_back(path_, bad.count, [&](std::string_view line) {
    if (!_may_have_id(line, id)) return true;
    auto e = bad.parse(line);
    if (e && entry_id(*e) == id) found = std::move(e);
    return true;
  });
  bad.warn(path_);
  return found;
}

/// One line a rewrite writes back: an entry in the writer's form, or a line too long to read,
/// byte for byte (it is the user's, and nothing here can tell what it holds).
struct History::KeptLine {
  std::optional<Json> entry;
  std::string_view verbatim;  // into the bytes read
};

std::vector<History::KeptLine> History::_read_kept(std::string& bytes) const {
  auto lines = _load(path_);
  if (!lines) return {};
  bytes = std::move(lines->bytes);
  std::vector<KeptLine> out;
  out.reserve(lines->spans.size());
  for (const LineSpan& span : lines->spans) {
    const std::string_view line = std::string_view(bytes).substr(span.begin, span.size);
    if (line.size() > history_detail::kMaxLineBytes) {
      ++lines->bad.count;
      out.push_back({std::nullopt, line});
    } else if (auto e = lines->bad.parse(line)) {
      out.push_back({std::move(*e), {}});
    }
  }
  lines->bad.warn(path_);
  return out;
}

namespace {

template <typename Lines>
auto _find_entry(Lines& lines, std::string_view id) {
  return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.entry && History::entry_id(*l.entry) == id; });
}

}  // namespace

std::optional<Json> History::delete_entry(std::string_view id) {
  std::lock_guard lock(mu_);
  std::string bytes;
  auto lines = _read_kept(bytes);
  const auto it = _find_entry(lines, id);
  if (it == lines.end()) return std::nullopt;
  Json removed = std::move(*it->entry);
  lines.erase(it);
  _rewrite(lines);
  return removed;
}

bool History::update(std::string_view id, const Json& fields) {
  std::lock_guard lock(mu_);
  std::string bytes;
  auto lines = _read_kept(bytes);
  const auto it = _find_entry(lines, id);
  if (it == lines.end()) return false;
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) (*it->entry)[key] = value;
  }
  _rewrite(lines);
  return true;
}

void History::_rewrite(const std::vector<KeptLine>& lines) {
  std::string data;
  for (const auto& l : lines) {
    if (l.entry) {
      data += dumps(*l.entry);
    } else {
      data += l.verbatim;
    }
    data += kLineEnd;
  }
  _forget_tally();
  try {
    atomic_write(path_, data);
  } catch (const FsError& e) {
    const std::string msg = pyfmt("history: не удалось переписать %s: %s", path_utf8(path_), e.what());
    _log().error("%s", msg);
    throw HistoryError(msg);
  }
}

// --- The tally ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kFingerprint = 64;

/// The bytes after the last line break read: the start of a line that may still grow. Of a
/// line longer than kMaxLineBytes only the first kMaxLineBytes + 1 bytes are kept, which every
/// reader refuses as too long; `size` is its whole length.
struct OpenLine {
  std::string bytes;
  std::uint64_t size = 0;

  bool empty() const { return size == 0; }
  void clear() {
    bytes.clear();
    size = 0;
  }
};

/// Hands the lines of [from, to) that end with a line break to `visit`, in file order, reading
/// blocks of 256 KiB; what follows the last line break is left in `rest`. A line longer than
/// kMaxLineBytes is not visited but counted in `overlong`, and not held whole, so the read is
/// linear in the bytes however long a line is. Returns the end of the bytes read (short of `to`
/// when the file shrank meanwhile). Throws FsError.
template <typename Visit>
std::uint64_t _read_lines(FileReader& f, std::uint64_t from, std::uint64_t to, OpenLine& rest,
                          std::atomic<std::uint64_t>& counted, std::size_t& overlong, Visit&& visit) {
  using history_detail::kMaxLineBytes;
  constexpr std::size_t kBlock = 256 * 1024;
  std::string buf;
  buf.reserve(kBlock + 4096);  // with room for the start of a line left from the block before
  rest.clear();
  std::uint64_t pos = from;
  while (pos < to) {
    const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - pos));
    const bool in_long = rest.size > kMaxLineBytes;
    if (in_long) {
      buf.clear();
    } else {
      buf.assign(rest.bytes);
    }
    const std::size_t keep = buf.size();
    buf.resize(keep + len);
    const std::size_t got = f.read_at(pos, buf.data() + keep, len);
    counted += got;
    buf.resize(keep + got);
    pos += got;
    if (got == 0) break;
    std::string_view region = buf;
    if (in_long) {
      const std::size_t brk = _first_break(region);
      if (brk == std::string_view::npos) {
        rest.size += got;
        continue;
      }
      ++overlong;
      rest.clear();
      region.remove_prefix(brk);  // from its line break on: an empty line, then whole ones
    }
    const std::size_t last = _last_break(region);
    if (last == std::string_view::npos) {
      rest.size = region.size();
      rest.bytes.assign(region.substr(0, kMaxLineBytes + 1));
      continue;
    }
    const std::string_view whole = region.substr(0, last + 1);
    for (const LineSpan& span : history_detail::split_lines(whole)) visit(whole.substr(span.begin, span.size));
    rest.bytes.assign(region.substr(last + 1));
    rest.size = rest.bytes.size();
  }
  return pos;
}

/// Adds the lines of [from, to) that end with a line break to `into`, in file order; what
/// follows the last line break is left in `rest`. A long range is read in up to eight stretches
/// at once, each starting after a line break, and their tallies merged in order. Returns the
/// end of the bytes read. Throws FsError.
std::uint64_t _tally_lines(const fs::path& path, FileReader& f, std::uint64_t from, std::uint64_t to,
                           stats::Tally& into, OpenLine& rest, std::atomic<std::uint64_t>& counted,
                           std::size_t& bad) {
  constexpr std::uint64_t kMaxParts = 8;
  const std::uint64_t per_part = std::max<std::uint64_t>(1, history_detail::bytes_per_read_part.load());
  const std::uint64_t cores = cores_for_parts();
  const std::uint64_t parts = std::clamp<std::uint64_t>((to - from) / per_part, 1, std::min(kMaxParts, cores));
  const auto read_part = [&](FileReader& reader, std::uint64_t begin, std::uint64_t end, stats::Tally& tally,
                             OpenLine& left, std::size_t& bad_lines) {
    history_detail::LineFacts read_facts;
    return _read_lines(reader, begin, end, left, counted, bad_lines, [&](std::string_view line) {
      bool is_bad = false;
      if (auto e = read_facts(line, is_bad)) tally.add(*e);
      if (is_bad) ++bad_lines;
    });
  };
  if (parts == 1) return read_part(f, from, to, into, rest, bad);
  // Each stretch but the first starts after the first line break at or after its share.
  std::vector<std::uint64_t> starts{from};
  std::string probe(64 * 1024, '\0');
  for (std::uint64_t k = 1; k < parts; ++k) {
    const std::uint64_t at = std::max(starts.back(), from + (to - from) * k / parts);
    const std::size_t got = f.read_at(at, probe.data(), static_cast<std::size_t>(std::min<std::uint64_t>(probe.size(), to - at)));
    counted += got;
    const std::size_t brk = std::string_view(probe.data(), got).find_first_of("\r\n");
    starts.push_back(brk == std::string_view::npos ? starts.back() : at + brk + 1);
  }
  starts.push_back(to);
  struct Part {
    stats::Tally tally = stats::Tally::later_part();
    OpenLine rest;
    std::size_t bad = 0;
    std::uint64_t end = 0;
    std::exception_ptr error;
  };
  std::vector<Part> later(parts - 1);
  {
    std::vector<NamedThread> threads;
    threads.reserve(later.size());
    for (std::size_t k = 0; k < later.size(); ++k) {
      threads.emplace_back("orvel-history", [&, k] {
        lower_thread_priority();
        Part& part = later[k];
        try {
          FileReader reader(path);
          part.end = read_part(reader, starts[k + 1], starts[k + 2], part.tally, part.rest, part.bad);
        } catch (...) {
          part.error = std::current_exception();
        }
      });
    }
    OpenLine first_rest;
    read_part(f, starts[0], starts[1], into, first_rest, bad);
    for (auto& t : threads) t.join();
    for (const Part& part : later) {
      if (part.error) std::rethrow_exception(part.error);
    }
    // A stretch ends at a line break, unless the file shrank meanwhile: then what is left is a
    // line of its own, and the next read, seeing the file changed, reads it all again.
    if (!first_rest.empty()) {
      bool is_bad = false;
      history_detail::LineFacts read_facts;
      if (auto e = read_facts(first_rest.bytes, is_bad)) into.add(*e);
      bad += is_bad;
    }
  }
  for (std::size_t k = 0; k < later.size(); ++k) {
    Part& part = later[k];
    const bool last = k + 1 == later.size();
    if (!last && !part.rest.empty()) {
      bool is_bad = false;
      history_detail::LineFacts read_facts;
      if (auto e = read_facts(part.rest.bytes, is_bad)) part.tally.add(*e);
      part.bad += is_bad;
    }
    into.merge(std::move(part.tally));
    bad += part.bad;
  }
  rest = std::move(later.back().rest);
  return later.back().end;
}

}  // namespace

void History::_forget_tally() {
  std::lock_guard lock(tally_mu_);
  *tally_cache_ = TallyCache{};
}

void History::with_tally(const std::function<void(const stats::Tally&)>& use) const {
  std::lock_guard lock(tally_mu_);
  TallyCache& c = *tally_cache_;
  history_detail::LineFacts read_facts;
  BadLines bad;
  OpenLine rest;
  try {
    FileReader f(path_);
    std::error_code ec;
    const fs::file_time_type mtime = fs::last_write_time(path_, ec);
    const std::uint64_t size = f.size();
    // What was read before is kept when the file has only grown: its bytes before the end of
    // what was read are still there, and a file of the same size was not touched.
    bool appended = c.valid && size >= c.consumed && (size != c.size || mtime == c.mtime);
    if (appended && !c.fingerprint.empty()) {
      std::string now(c.fingerprint.size(), '\0');
      now.resize(f.read_at(c.consumed - now.size(), now.data(), now.size()));
      tally_bytes_read_ += now.size();
      appended = now == c.fingerprint;
    }
    if (!appended) c = TallyCache{};
    std::uint64_t from = c.consumed;
    if (from == 0 && size >= kBom.size()) {
      char head[3] = {};
      tally_bytes_read_ += f.read_at(0, head, sizeof head);
      if (std::string_view(head, sizeof head) == kBom) from = kBom.size();
    }
    const std::uint64_t end = _tally_lines(path_, f, from, size, c.tally, rest, tally_bytes_read_, bad.count);
    c.consumed = std::max(from, end - rest.size);
    c.size = size;
    c.mtime = mtime;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kFingerprint, c.consumed));
    c.fingerprint.assign(n, '\0');
    c.fingerprint.resize(f.read_at(c.consumed - n, c.fingerprint.data(), n));
    tally_bytes_read_ += c.fingerprint.size();
    c.valid = true;
  } catch (const FsError& e) {
    c = TallyCache{};
    rest.clear();
    if (e.error_code != ENOENT) _log().error("history: не удалось прочитать %s: %s", path_utf8(path_), e.what());
  }
  // A last line without a line break (torn, or written by hand) counts, but is read again
  // next time: it may still grow.
  std::optional<stats::EntryFacts> last;
  if (!rest.empty()) {
    bool is_bad = false;
    last = read_facts(rest.bytes, is_bad);
    if (is_bad) ++bad.count;
  }
  bad.warn(path_);
  if (!last) {
    use(c.tally);
    return;
  }
  stats::Tally with_last = c.tally;
  with_last.add(*last);
  use(with_last);
}

UsageStats summarize_history(const History& history) {
  UsageStats out;
  history.with_tally([&](const stats::Tally& tally) { out = tally.summary(CivilDate::today()); });
  return out;
}

std::size_t count_entries(const History& history) {
  std::size_t n = 0;
  history.with_tally([&](const stats::Tally& tally) { n = tally.entries(); });
  return n;
}

}  // namespace core
