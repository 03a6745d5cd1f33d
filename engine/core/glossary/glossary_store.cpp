// glossary_store.cpp: the layers, the built-in mapping's sources and the three stored files.
#include "core/glossary/glossary_store.hpp"

#include <algorithm>
#include <fstream>

#include "base/fsutil.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/user_layer.hpp"
#include "core/glossary/detail/glossary_detail.hpp"
#include "core/glossary/glossary_match.hpp"
#include "platform/process.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("orvel.glossary"); }

// Goes into the user dictionary and the candidates file; the stats file has no version.
constexpr int kUserFileVersion = 1;

std::string quote_path(const fs::path& p) { return path_utf8(p); }

// Lets a hand-edited file use a number or another JSON value where text is expected; strings are
// taken without their quotes.
std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : to_text(v); }

std::string dump_file(const Json& doc) { return dumps(doc, DumpOptions::indented(2)); }

// A std::set iterates in order already, so the same content gives the same list in each save.
std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

/// A JSON object of `map`'s members in its order. The keys are unique already, so they are
/// appended as they are: the object's own insert looks each key up from the start, which
/// made a save quadratic in the glossary's size.
template <class V, class ToJson>
Json object_of(const detail::OrderedMap<V>& map, ToJson to_json) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(map.size());
  for (const auto& [k, v] : map.items()) members.emplace_back(k, to_json(v));
  return out;
}

// Turns an empty path into none, so the store's methods need just one test for a file that is not
// kept.
std::optional<fs::path> non_empty(const std::optional<fs::path>& p) {
  return p && !p->empty() ? p : std::nullopt;
}

/// Writes `bytes` over the start of an existing file, padded with blanks to its old length, or
/// creates it. Neither truncating nor renaming: on a busy disk either can wait on the file
/// system's journal for tens of milliseconds, while this only changes cached pages. A crash of
/// the program keeps the old text or the new; JSON readers skip the blanks. Throws on failure.
void overwrite_in_place(const fs::path& path, std::string bytes) {
  std::error_code ec;
  const auto old_size = fs::file_size(path, ec);
  // The size cannot be read, usually because there is no file yet, so it is created together with
  // its folder.
  if (ec) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_file(path, bytes);
    return;
  }
  // Going from {"hits":100} to {"hits":7} adds two blanks; without them the old ending would
  // follow the new text and spoil the JSON. Longer text simply extends the file.
  if (old_size > bytes.size()) bytes.append(static_cast<std::size_t>(old_size) - bytes.size(), ' ');
  // Opening for both reading and writing keeps the content; `out` alone would truncate it.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) throw std::runtime_error("не открыть " + quote_path(path));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the check, because an error met while the destructor closes the stream would go
  // unnoticed.
  f.flush();
  if (!f) throw std::runtime_error("не записать " + quote_path(path));
}

/// The file's JSON, or none (logged with `message`) when it cannot be read or parsed.
std::optional<Json> read_store(const fs::path& path, const char* message, bool& bad) {
  std::error_code ec;
  // A missing file is the normal first start: nothing is logged and `bad` stays as it was.
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return loads(read_file(path));
  } catch (const std::exception& e) {
    logger().warning(message, quote_path(path), e.what());
    // Remembered so that write_store moves the unreadable file away before the next save instead
    // of overwriting what the user might still recover.
    bad = true;
    return std::nullopt;
  }
}

/// Writes a store, first setting an unreadable earlier file aside; logs failures.
void write_store(const fs::path& path, const Json& doc, bool& bad, const char* message) {
  try {
    if (bad) {
      const fs::path aside = user_layer::set_aside(path);
      if (!aside.empty()) logger().warning("glossary: нечитаемый %s отложен как %s", quote_path(path), quote_path(aside));
      // Cleared after the move has returned. If the move throws, the write below is skipped, the
      // old file stays in place and the next save tries again.
      bad = false;
    }
    user_layer::write(path, dump_file(doc));
  } catch (const std::exception& e) {
    logger().warning(message, quote_path(path), e.what());
  }
}

}  // namespace

// The last resort of _load_mapping. The position of an entry counts: it becomes the term's order
// and so decides between equal fuzzy scores.
const GlossaryMapping DEFAULT_GLOSSARY = {
    {"серп", "SERP"},
    {"сёрп", "SERP"},
    {"нав буст", "NavBoost"},
    {"контент эффорт", "contentEffort"},
    {"кью би эс ти", "QBST"},
    {"энтити анкор", "entity anchor"},
    {"клейм сорс", "Claim+Source"},
    {"сео", "SEO"},
    {"бэклог", "backlog"},
    {"бэклок", "backlog"},
    {"кейстон", "keystone"},
    {"интент", "intent"},
    {"джорни", "journey"},
    {"ретеншн", "retention"},
    {"фасет", "facet"},
    {"фасеты", "facets"},
    {"топвизор", "Topvisor"},
};

// Each set has an id, a label to show and its terms. The static is built on the first call, so it
// does not depend on the initialisation order of other globals.
const std::vector<StarterSetDef>& STARTER_SETS() {
  static const std::vector<StarterSetDef> sets{
      {"seo",
       "SEO / GEO",
       {{"серп", "SERP"}, {"нав буст", "NavBoost"}, {"контент эффорт", "contentEffort"},
        {"энтити анкор", "entity anchor"}, {"клейм сорс", "Claim+Source"}, {"гео", "GEO"},
        {"перплексити", "Perplexity"}, {"джипити", "GPT"}, {"эл эл эм", "LLM"}, {"каноникал", "canonical"},
        {"сайтмап", "sitemap"}, {"роботс", "robots.txt"}, {"бэклинк", "backlink"}, {"краулинг", "crawling"},
        {"сниппет", "snippet"}, {"шингл", "shingle"}, {"ранкинг", "ranking"}, {"анкор", "anchor"}}},
      {"dev",
       "Разработка",
       {{"гит", "git"}, {"гитхаб", "GitHub"}, {"пайтон", "Python"}, {"джейсон", "JSON"}, {"эй пи ай", "API"},
        {"си ай", "CI"}, {"реакт", "React"}, {"докер", "Docker"}, {"кубернетес", "Kubernetes"}, {"нпм", "npm"},
        {"эс ку эль", "SQL"}, {"коммит", "commit"}, {"пул реквест", "pull request"}, {"линтер", "linter"},
        {"вебхук", "webhook"}, {"эндпоинт", "endpoint"}, {"бэкенд", "backend"}, {"фронтенд", "frontend"}}},
      {"marketing",
       "Маркетинг",
       {{"сиэрэм", "CRM"}, {"си ти ар", "CTR"}, {"си пи эй", "CPA"}, {"си пи си", "CPC"}, {"ю ти эм", "UTM"},
        {"эй би тест", "A/B-тест"}, {"лендинг", "landing"}, {"перформанс", "performance"},
        {"ретеншн", "retention"}, {"имейл", "email"}, {"офер", "offer"}, {"лид", "lead"}}},
      {"design",
       "Дизайн / UX",
       {{"юикс", "UX"}, {"юай", "UI"}, {"фигма", "Figma"}, {"вайрфрейм", "wireframe"}, {"юзабилити", "usability"},
        {"гайдлайн", "guideline"}, {"респонсив", "responsive"}, {"ховер", "hover"}, {"тултип", "tooltip"},
        {"ассет", "asset"}}},
  };
  return sets;
}

// Gives the number of terms in place of the terms themselves, enough to list the sets.
std::vector<StarterSet> starter_sets() {
  std::vector<StarterSet> out;
  for (const StarterSetDef& s : STARTER_SETS()) out.push_back({s.id, s.label, static_cast<int>(s.terms.size())});
  return out;
}

namespace detail {

// None means unreadable or not an object, and both are logged; an empty object gives an empty
// mapping. Keys stay as written, since the GlossaryStore constructor normalises them.
std::optional<GlossaryMapping> _read_json_mapping(const fs::path& path) {
  Json doc;
  try {
    doc = loads(read_file(path));
  } catch (const std::exception& e) {
    logger().warning("glossary: не удалось прочитать %s: %s — беру встроенный словарь", quote_path(path), e.what());
    return std::nullopt;
  }
  if (!doc.is_object()) {
    logger().warning("glossary: %s должен содержать объект {фраза: термин}", quote_path(path));
    return std::nullopt;
  }
  GlossaryMapping out;
  for (auto it = doc.begin(); it != doc.end(); ++it) out.emplace_back(it.key(), json_text(it.value()));
  return out;
}

// A given path is final: if it yields nothing, the compiled-in list is used and the shipped file
// is not tried. Without a path, the file in the assets folder beside the executable comes first.
GlossaryMapping _load_mapping(const fs::path& path) {
  if (!path.empty()) {
    auto m = _read_json_mapping(path);
    return m && !m->empty() ? *m : DEFAULT_GLOSSARY;
  }
  const auto exe = platform::current_executable();
  if (exe) {
    const fs::path shipped = exe->parent_path() / "assets" / "glossary.json";
    std::error_code ec;
    // Tested first so that an installation without the file does not log a read failure.
    if (fs::exists(shipped, ec)) {
      auto m = _read_json_mapping(shipped);
      if (m && !m->empty()) return *m;
    }
  }
  return DEFAULT_GLOSSARY;
}

// Accepts either a JSON object or lines of "variant separator term". Lines that are blank, start
// with # or hold no separator are skipped; a side may come out empty, as in "сео=".
GlossaryMapping _parse_pairs(std::string_view raw) {
  const std::string textv = text::strip(raw);
  GlossaryMapping out;
  if (textv.empty()) return out;
  if (textv.front() == '{') {
    try {
      const Json doc = loads(textv);
      if (doc.is_object()) {
        for (auto it = doc.begin(); it != doc.end(); ++it) out.emplace_back(it.key(), json_text(it.value()));
        return out;
      }
    } catch (const JsonError&) {
      // Not JSON after all: read it as lines.
    }
  }
  // Tried in this order, whatever their order in the line: "тест = A/B: test" splits at "="
  // because it stands before ":" here, giving "тест" and "A/B: test".
  static const std::string_view seps[] = {",", "=", "\t", ";", "→", ":"};
  for (const std::string& raw_line : text::splitlines(textv)) {
    const std::string line = text::strip(raw_line);
    if (line.empty() || line.front() == '#') continue;
    for (std::string_view sep : seps) {
      const std::size_t at = line.find(sep);
      if (at == std::string::npos) continue;
      out.emplace_back(text::strip(std::string_view(line).substr(0, at)),
                       text::strip(std::string_view(line).substr(at + sep.size())));
      break;
    }
  }
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::string_view GlossaryView::source_name(Source s) {
  switch (s) {
    case Source::learned: return "learned";
    case Source::user: return "user";
    // Shares the return below, so the function has a result on every path while the switch still
    // names each source.
    case Source::builtin: break;
  }
  return "builtin";
}

// Built-in keys are normalised here once, so the other methods can compare them directly with the
// normalised keys they are given.
GlossaryStore::GlossaryStore(const GlossaryMapping& builtin, Paths paths)
    : paths_{non_empty(paths.user), non_empty(paths.candidates), non_empty(paths.stats)} {
  for (const auto& [variant, canonical] : builtin) builtin_.set(normalize_variant(variant), canonical);
}

// Trims, joins words by single blanks and lower-cases: "  Нав   Буст " becomes "нав буст". This is
// the one key form of the layers, the candidate queue and the index; put, merge and remove expect
// it and do not normalise themselves.
std::string GlossaryStore::normalize_variant(std::string_view variant) {
  return text::lower(text::join(text::split(variant), " "));
}

// Needs the built-in layer, set by the constructor, and reads "added" before "learned", because
// the later lists are checked against those two. Malformed parts are skipped and the rest still
// loads.
void GlossaryStore::load_user() {
  if (!paths_.user) return;
  const auto doc = read_store(*paths_.user, "glossary: не прочитать пользовательский словарь %s: %s", user_bad_);
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("added"); it != doc->end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      const std::string canonical = json_text(m.value());
      // A blank canonical would erase the words it matched.
      if (text::strip(canonical).empty()) continue;
      set_added_(normalize_variant(m.key()), canonical);
    }
  }
  if (auto it = doc->find("removed"); it != doc->end() && it->is_array()) {
    for (const Json& v : *it) {
      const std::string key = normalize_variant(json_text(v));
      // A removal of a key that the current built-in mapping lacks has nothing to hide and is
      // dropped.
      if (builtin_.contains(key)) removed_.insert(key);
    }
  }
  if (auto it = doc->find("learned"); it != doc->end() && it->is_array()) {
    for (const Json& v : *it) {
      const std::string key = normalize_variant(json_text(v));
      // The learned mark is a property of an added entry, so a mark without its entry is ignored.
      if (added_.contains(key)) learned_.insert(key);
    }
  }
}

// Rewrites the whole user layer. The added terms keep their insertion order in the file, and
// load_user numbers them in that order again.
void GlossaryStore::save_user() {
  if (!paths_.user) return;
  const Json doc{{"version", kUserFileVersion},
                 {"added", object_of(added_, [](const std::string& canonical) { return Json(canonical); })},
                 {"removed", sorted(removed_)},
                 {"learned", sorted(learned_)}};
  write_store(*paths_.user, doc, user_bad_, "glossary: не сохранить пользовательский словарь %s: %s");
}

void GlossaryStore::set_added_(const std::string& key, std::string canonical) {
  // Only a new key takes a number. Changing the canonical of an existing one keeps its place, so
  // ties between fuzzy scores are decided as before.
  if (!added_.contains(key)) added_order_[key] = next_order_++;
  added_.set(key, std::move(canonical));
}

void GlossaryStore::put(const std::string& key, std::string canonical, bool learned) {
  // Lifts an earlier removal; otherwise the built-in entry would stay hidden once the added one is
  // deleted.
  removed_.erase(key);
  set_added_(key, std::move(canonical));
  if (learned) learned_.insert(key);
  else learned_.erase(key);
}

// Returns whether the added layer changed. An identical pair keeps its learned mark, while a
// different canonical replaces the old one and clears the mark.
bool GlossaryStore::merge(const std::string& key, const std::string& canonical) {
  removed_.erase(key);
  const std::string* have = added_.find(key);
  if (have && *have == canonical) return false;
  set_added_(key, canonical);
  learned_.erase(key);
  return true;
}

// Peels off one layer per call. For a built-in key with an override, the first call deletes the
// override and the built-in term shows again; a second call hides that too. False means the key is
// in neither layer.
bool GlossaryStore::remove(const std::string& key) {
  if (added_.erase(key)) {
    added_order_.erase(key);
    learned_.erase(key);
    return true;
  }
  if (builtin_.contains(key)) {
    removed_.insert(key);
    return true;
  }
  return false;
}

// Hidden built-in terms come back as well. The order counter runs on, which is harmless because
// numbers are compared, never used as positions.
void GlossaryStore::clear_user() {
  added_.clear();
  added_order_.clear();
  removed_.clear();
  learned_.clear();
}

// Builds the effective dictionary for the keys of one index part, so a change to one key needs one
// part rebuilt. Built-in entries go first and the user's are laid over them.
GlossaryView GlossaryStore::view(std::size_t part) const {
  GlossaryView v;
  const auto& builtin = builtin_.items();
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    const auto& [k, c] = builtin[i];
    if (GlossaryIndex::part_of(k) != part || removed_.count(k)) continue;
    v.position.emplace(k, v.effective.size());
    v.effective.emplace_back(k, c);
    // The place in the full built-in list, not in this view, so hiding one entry does not renumber
    // the others.
    v.order.push_back(i);
  }
  for (const auto& [k, c] : added_.items()) {
    if (GlossaryIndex::part_of(k) != part) continue;
    const auto [at, fresh] = v.position.try_emplace(k, v.effective.size());
    if (fresh) {
      v.effective.emplace_back(k, c);
      // Places user terms after the built-in ones: with 17 built-in entries, added order 4 gives
      // 21.
      v.order.push_back(builtin.size() + added_order_.at(k));
    } else {
      v.effective[at->second].second = c;  // an override keeps the built-in place
    }
    v.user_sources.emplace(k, learned_.count(k) ? GlossaryView::Source::learned : GlossaryView::Source::user);
  }
  // Counts the whole user layer, not just this part.
  v.user_count = added_.size();
  return v;
}

// Merges the parts back into one list in dictionary order. The rows point into the views, so the
// views must outlive them and stay unchanged.
std::vector<GlossaryRow> rows_in_order(const std::vector<const GlossaryView*>& parts) {
  std::vector<std::pair<std::uint64_t, GlossaryRow>> placed;
  std::size_t n = 0;
  for (const GlossaryView* v : parts) n += v->effective.size();
  placed.reserve(n);
  for (const GlossaryView* v : parts)
    for (std::size_t i = 0; i < v->effective.size(); ++i)
      placed.push_back({v->order[i], {&v->effective[i], v->source(v->effective[i].first)}});
  // A key belongs to one part and has its own order number, so there are no ties for this unstable
  // sort to shuffle.
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GlossaryRow> out;
  out.reserve(n);
  for (const auto& p : placed) out.push_back(p.second);
  return out;
}

// Adds to the queue it is given without clearing it. Entries that are no object or lack a usable
// canonical are skipped one by one.
void GlossaryStore::load_candidates(CandidateQueue& queue) {
  if (!paths_.candidates) return;
  const auto doc = read_store(*paths_.candidates, "glossary: не прочитать кандидатов %s: %s", candidates_bad_);
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("candidates"); it != doc->end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m.value().is_object()) continue;
      auto c = m.value().find("canonical");
      if (c == m.value().end()) continue;
      const std::string canonical = json_text(*c);
      if (text::strip(canonical).empty()) continue;
      long long count = 1;
      // A missing or unusable count becomes 1, so the candidate itself is kept.
      if (auto n = m.value().find("count"); n != m.value().end()) count = try_to_int(*n).value_or(1);
      // The clamp to 1..2^30 makes the count fit an int and leaves room for the increments in
      // enqueue.
      queue.items.set(normalize_variant(m.key()),
                      CandidateQueue::Item{canonical, static_cast<int>(std::clamp<long long>(count, 1, 1 << 30))});
    }
  }
  if (auto it = doc->find("dismissed"); it != doc->end() && it->is_array())
    for (const Json& v : *it) queue.dismissed.insert(normalize_variant(json_text(v)));
}

void GlossaryStore::save_candidates(const CandidateQueue& queue) {
  if (!paths_.candidates) return;
  const Json items = object_of(queue.items, [](const CandidateQueue::Item& c) {
    return Json{{"canonical", c.canonical}, {"count", c.count}};
  });
  // Dismissals are stored beside the queue, so a refused variant is not proposed again after a
  // restart.
  const Json doc{{"version", kUserFileVersion}, {"candidates", items}, {"dismissed", sorted(queue.dismissed)}};
  write_store(*paths_.candidates, doc, candidates_bad_, "glossary: не сохранить кандидатов %s: %s");
}

// A missing, unreadable or malformed file and a negative count all start the counter at 0, so a
// damaged file never stops the start.
long long GlossaryStore::load_stats() const {
  std::error_code ec;
  if (!paths_.stats || !fs::exists(*paths_.stats, ec)) return 0;
  try {
    const Json doc = loads(read_file(*paths_.stats));
    // Thrown to reach the handler below, which logs it like a read failure.
    if (!doc.is_object()) throw std::runtime_error("ожидался объект");
    auto it = doc.find("hits");
    const long long n = it == doc.end() ? 0 : to_int(*it);
    return std::max(0LL, n);
  } catch (const std::exception& e) {
    logger().warning("glossary: не прочитал stats (%s) — счётчик с нуля", e.what());
    return 0;
  }
}

// The stats path must be set, as it is dereferenced unchecked; GlossaryLearner tests keeps_stats
// before it counts a save as due.
void GlossaryStore::save_stats(long long hits, bool synced) const {
  const fs::path& file = *paths_.stats;
  const std::string bytes = dumps(Json{{"hits", hits}});
  try {
    if (synced) {
      user_layer::write(file, bytes);
    } else {
      overwrite_in_place(file, bytes);
    }
  } catch (const std::exception& e) {
    // Logged at debug level, since a file that cannot be written could otherwise bring a warning
    // every few seconds.
    logger().debug("glossary: stats не записался: %s", e.what());
  }
}

void GlossaryStore::remove_stats() const {
  std::error_code ec;
  // The error code keeps a missing file from throwing. No file reads back as 0 in load_stats, so
  // removing it is a full reset.
  fs::remove(*paths_.stats, ec);
}

}  // namespace core
