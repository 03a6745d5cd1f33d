// studio_session.cpp: the results, the editor and the export of the active result.
#include "core/studio/studio_session.hpp"

#include <algorithm>

#include "base/outcome.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/value_error.hpp"
#include "core/foundation/paths.hpp"
#include "core/studio/detail/studio_detail.hpp"
#include "core/studio/media_fetch.hpp"

namespace core::studio {

namespace fs = std::filesystem;

namespace {

/// Whole-number conversion of the editor's values (int() of a number, bool or decimal text).
std::optional<std::int64_t> _whole(const Json& v) {
  // Null, lists and objects have no whole-number reading and give none; each caller decides
  // whether that skips the edit or fails the call.
  if (v.is_array() || v.is_object() || v.is_null()) return std::nullopt;
  return try_to_int(v);
}

/// A text value of the editor: empty for the false values, else its text.
std::string _text_value(const Json& v) {
  if (!truthy(v)) return "";
  return v.is_string() ? v.get<std::string>() : to_text(v);
}

/// Element by element, without letter case where the file system ignores it.
bool _same_element(const fs::path& a, const fs::path& b, bool ignore_case) {
  if (!ignore_case) return a == b;
  return text::lower(path_utf8(a)) == text::lower(path_utf8(b));
}

// Compares whole path elements, not text: /home/u/a lies inside /home/u, while /home/user does
// not, because "user" differs from "u". A path also counts as inside itself.
bool _inside(const fs::path& child, const fs::path& parent, bool ignore_case) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || !_same_element(*c, *p, ignore_case)) return false;
  }
  return true;
}

// Containment both ways leaves neither path with an extra element, so the two name the same place.
bool _same_path(const fs::path& a, const fs::path& b, bool ignore_case) {
  return _inside(a, b, ignore_case) && _inside(b, a, ignore_case);
}

bool _has_dot_elements(const fs::path& p) {
  for (const fs::path& e : p)
    if (e == "." || e == "..") return true;
  return false;
}

constexpr int kMaxResolveRounds = 16;  // each round takes one ".." past a folder still to be made

/// The folder the system would write into for `dir`: every link and ".." of the part that
/// exists resolved, the part still to be created appended. None when an existing element is
/// not a folder, a link leads nowhere, or the path cannot be resolved.
std::optional<fs::path> _real_folder(fs::path dir) {
  // Example: in /home/u/new/../docs with "new" missing, the climb stops at /home/u with
  // new/../docs left over. That collapses to docs, and the next round resolves /home/u/docs, which
  // may itself be a link. A path that still has dots after the last round gives none.
  for (int round = 0; round < kMaxResolveRounds; ++round) {
    fs::path existing = dir;
    fs::path rest;
    std::error_code ec;
    // symlink_status does not follow the last element, so a dangling link counts as existing and
    // stops the climb here instead of being taken for a folder to create.
    while (fs::symlink_status(existing, ec).type() == fs::file_type::not_found) {
      // A missing root, such as an absent drive, is its own parent; without this exit the climb
      // would never end.
      if (!existing.has_relative_path()) return std::nullopt;
      rest = rest.empty() ? existing.filename() : existing.filename() / rest;
      existing = existing.parent_path();
    }
    const fs::path real = fs::canonical(existing, ec);  // fails for a dangling link
    if (ec || !fs::is_directory(real, ec)) return std::nullopt;
    // A ".." after a folder still to be made is that folder's parent: collapse it and
    // resolve again, since what it lands on may be a link.
    if (!_has_dot_elements(rest)) return rest.empty() ? real : real / rest;
    dir = real / rest.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

// Answers none when the path may be written, else the refusal text. The target has to be absolute,
// below the home folder, outside the application folders, different from the source and of an
// accepted suffix. The place checks use the resolved folder, since the path as typed may lead
// elsewhere through a link.
std::optional<std::string> check_out_path(const std::string& out, const std::string& source, const fs::path& home,
                                          const std::vector<fs::path>& app_dirs, bool ignore_case) {
  const fs::path p = path_from_utf8(out);
  if (!p.is_absolute() || home.empty() || !p.has_filename()) return kOutPathRefused;
  const fs::path name = p.filename();
  // These names stand for a folder, and the name is appended below without being resolved.
  if (name == "." || name == "..") return kOutPathRefused;
  std::error_code ec;
  // A link as the target would have the file land wherever it points.
  if (fs::is_symlink(fs::symlink_status(p, ec))) return kOutPathRefused;
  const std::optional<fs::path> folder = _real_folder(p.parent_path());
  if (!folder) return kOutPathRefused;
  const fs::path target = *folder / name;
  // Home and the application folders are resolved like the target, or a home reached through a
  // link would not match it. weakly_canonical accepts folders that do not exist yet; on an error
  // the path is only tidied as text.
  auto real = [](const fs::path& d) {
    std::error_code e;
    const fs::path r = fs::weakly_canonical(d, e);
    return e ? d.lexically_normal() : r;
  };
  const fs::path real_home = real(home);
  if (!_inside(target, real_home, ignore_case)) return kOutPathRefused;
  // An empty entry has to be skipped: it has no elements to compare, so _inside would hold for
  // every target and refuse them all.
  for (const fs::path& d : app_dirs)
    if (!d.empty() && _inside(target, real(d), ignore_case)) return kOutPathRefused;
  if (!source.empty()) {
    const fs::path src = path_from_utf8(source);
    // The path comparison works without the target existing; equivalent also catches another name
    // of the same file, such as a hard link.
    if (_same_path(target, real(src), ignore_case) || fs::equivalent(target, src, ec)) return kOutPathRefused;
  }
  // Lower-cased first, so "Notes.SRT" is looked up as ".srt"; the entries of the list have to be
  // lower-case to match.
  const std::string suffix = text::lower(path_utf8(target.extension()));
  const auto& ok = media_fetch::kOutputSuffixes;
  if (std::find(ok.begin(), ok.end(), suffix) == ok.end()) return kOutPathRefused;
  return std::nullopt;
}

// The folders are looked up at each check, not when the function is made. An unknown home needs no
// test here, because check_out_path refuses when it is empty.
OutPathCheck default_out_check() {
  return [](const std::string& out, const std::string& source) {
    const fs::path home = home_dir();
    std::vector<fs::path> dirs = {app_data_dir(), home / "AppData", home / ".config", home / ".local",
                                  home / ".cache", home / "Library"};
    return check_out_path(out, source, home, dirs, is_windows());
  };
}

// The mutex belongs to the caller and must outlive the session.
StudioSession::StudioSession(std::shared_ptr<const StudioEngine> engine, std::mutex& mu, std::string default_format,
                             OutPathCheck check_out)
    : engine_(std::move(engine)), mu_(mu), default_format_(std::move(default_format)), check_out_(std::move(check_out)) {}

// The caller holds mu_. The new result becomes the active one, and its index is returned: 0 for
// the first after a clear. The callback runs under the same plain mutex, so it must not lock it
// again.
long long StudioSession::add_locked(Transcript t) {
  results_.push_back(t);
  active_idx_ = static_cast<long long>(results_.size()) - 1;
  result_ = std::move(t);
  if (on_active_changed_) on_active_changed_();
  return active_idx_;
}

// The caller holds mu_. An index of -1 goes with an empty result_, and the callback hears of this
// change too.
void StudioSession::clear_locked() {
  results_.clear();
  active_idx_ = -1;
  result_.reset();
  if (on_active_changed_) on_active_changed_();
}

// Only indexes from 0 to the count less one are taken; a refused index leaves the active result as
// it was and does not run the callback.
Json StudioSession::select_result(const Json& index_value) {
  const std::optional<std::int64_t> index = _whole(index_value);
  if (!index) return reply::fail("неверный индекс");
  std::lock_guard lock(mu_);
  if (*index < 0 || *index >= static_cast<std::int64_t>(results_.size())) return reply::fail("нет такого результата");
  active_idx_ = *index;
  result_ = results_[static_cast<std::size_t>(*index)];
  if (on_active_changed_) on_active_changed_();
  return reply::ok({{"index", *index}, {"name", _file_name(result_->path)}});
}

Json StudioSession::result_full() const {
  Transcript t;
  {
    std::lock_guard lock(mu_);
    t = result_;
  }
  if (!t) return Json{{"available", false}};
  std::vector<int> speakers;
  for (const Segment& s : t->segments)
    if (s.speaker) speakers.push_back(*s.speaker);
  // unique drops only neighbouring repeats, hence the sort: segments with speakers 2, 0, 2 and
  // none give [0, 2].
  std::sort(speakers.begin(), speakers.end());
  speakers.erase(std::unique(speakers.begin(), speakers.end()), speakers.end());
  Json names = Json::object();
  // JSON keys are text, so speaker 0 goes out as "0"; apply_edits parses such keys back into
  // numbers.
  for (const auto& [k, v] : t->speaker_names) names[std::to_string(k)] = v;
  Json segs = Json::array();
  for (std::size_t i = 0; i < t->segments.size(); ++i) {
    const Segment& s = t->segments[i];
    // "i" is the position by which apply_edits finds the segment again, so it has to follow the
    // order of t->segments.
    segs.push_back(Json{{"i", i},
                        {"start", s.start},
                        {"end", s.end},
                        {"text", s.text},
                        {"speaker", s.speaker ? Json(*s.speaker) : Json(nullptr)}});
  }
  Json out{{"available", true},          {"name", _file_name(t->path)}, {"diarized", !speakers.empty()},
           {"speakers", speakers},       {"speaker_names", std::move(names)},
           {"segments", std::move(segs)}};
  if (!t->speakers_note.empty()) out["speakers_note"] = t->speakers_note;
  return out;
}

// Edits are applied in a fixed order: merges, then single segments, then names. A segment's own
// speaker therefore wins over a merge, and the names sent replace whatever the merges left.
Json StudioSession::apply_edits(const Json& edits) {
  std::lock_guard lock(mu_);
  if (!result_) return reply::fail("нет результата для правки");
  StudioTranscript& t = *result_;
  // A missing key or a false value means no edits of that kind; any other value that is not a list
  // throws.
  auto list_of = [&edits](const char* key) -> Json {
    if (!edits.is_object() || !edits.contains(key)) return Json::array();
    const Json& v = edits.at(key);
    if (!truthy(v)) return Json::array();
    if (!v.is_array()) throw ValueError(std::string("правки: ") + key + " должен быть списком");
    return v;
  };
  // Merges run one after another on the changed segments: 2 into 1, then 1 into 0, brings speaker
  // 2's segments to 0.
  for (const Json& m : list_of("merge")) {
    if (!m.is_object()) throw ValueError("правки: элемент merge должен быть объектом");
    const auto from = _whole(m.value("from", Json()));
    const auto into = _whole(m.value("into", Json()));
    // Merging a speaker into itself is skipped, since the erase below would drop its name.
    if (!from || !into || *from == *into) continue;
    for (Segment& s : t.segments)
      if (s.speaker && *s.speaker == *from) s.speaker = static_cast<int>(*into);
    t.speaker_names.erase(*from);
  }
  for (const Json& e : list_of("segments")) {
    if (!e.is_object()) throw ValueError("правки: элемент segments должен быть объектом");
    const auto i = _whole(e.value("i", Json()));
    // An index outside the transcript is passed over and the remaining edits still apply: with 3
    // segments, 3 is skipped.
    if (!i || *i < 0 || *i >= static_cast<std::int64_t>(t.segments.size())) continue;
    Segment& s = t.segments[static_cast<std::size_t>(*i)];
    if (e.contains("text")) s.text = text::strip(_text_value(e.at("text")));
    if (e.contains("speaker")) {
      const Json& sp = e.at("speaker");
      // Only null and empty text clear the speaker. A general test for false values would also
      // clear speaker 0, which is a valid number.
      if (sp.is_null() || (sp.is_string() && sp.get<std::string>().empty())) {
        s.speaker.reset();
      } else {
        const auto n = _whole(sp);
        if (!n) throw ValueError("правки: спикер " + py_repr(sp) + " — не целое число");
        s.speaker = static_cast<int>(*n);
      }
    }
  }
  if (edits.is_object() && edits.contains("speaker_names") && edits.at("speaker_names").is_object()) {
    // The map is built aside and replaces the old one whole, so a speaker left out or given a
    // blank name loses its name, and a bad key throws before the old names are touched.
    std::map<long long, std::string> names;
    for (auto it = edits.at("speaker_names").begin(); it != edits.at("speaker_names").end(); ++it) {
      const std::string value = text::strip(_text_value(it.value()));
      if (value.empty()) continue;
      const auto key = try_parse_int(it.key());
      if (!key) throw ValueError("правки: номер спикера " + text::repr(it.key()) + " — не целое число");
      names[*key] = value;
    }
    t.speaker_names = std::move(names);
  }
  return reply::ok({{"segments", t.segments.size()}});
}

Json StudioSession::export_result(const std::string& fmt_in, const std::string& out_path) {
  Transcript t;
  {
    std::lock_guard lock(mu_);
    // Only taking the result needs the lock; the check and the write run without it, so a slow
    // disk does not hold up the queue.
    t = result_;
  }
  if (!t) return reply::fail("нет результата — сначала транскрибируйте файл");
  const std::string fmt = text::lower(fmt_in.empty() ? default_format_ : fmt_in);
  // Only a path given by the caller is checked; with an empty one the engine picks the name beside
  // the source.
  if (!out_path.empty() && check_out_)
    if (auto refused = check_out_(out_path, t->path)) return reply::fail(*refused);
  // write() throws for an unknown format as well as for a failed write; both become a failed
  // answer carrying the exception's text.
  try {
    const fs::path out = engine_->write(
        *t, fmt, out_path.empty() ? std::nullopt : std::optional<fs::path>(path_from_utf8(out_path)));
    return reply::ok({{"out", path_utf8(out)}, {"fmt", fmt}});
  } catch (const std::exception& e) {
    return reply::fail(e.what());
  }
}

}  // namespace core::studio
