// glossary.cpp: the term dictionary, its files, correction, management and learning.
#include "core/glossary/glossary.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/fuzzy.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/seqmatch.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/user_layer.hpp"
#include "platform/process.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

log::Logger& logger() { return log::get("orvel.glossary"); }

constexpr int kUserFileVersion = 1;
constexpr double kStatsSaveInterval = 2.0;

/// Insertion-ordered map: a new key appends, an existing key keeps its place.
template <class V>
class OrderedMap {
 public:
  const V* find(const std::string& key) const {
    auto it = pos_.find(key);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const std::string& key) {
    auto it = pos_.find(key);
    return it == pos_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return pos_.count(key) != 0; }
  void set(const std::string& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return;
    }
    pos_.emplace(key, items_.size());
    items_.emplace_back(key, std::move(value));
  }
  /// Position of the key before erasing it, or none.
  std::optional<std::size_t> erase(const std::string& key) {
    auto it = pos_.find(key);
    if (it == pos_.end()) return std::nullopt;
    const std::size_t at = it->second;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(at));
    reindex_();
    return at;
  }
  void insert_at(std::size_t at, const std::string& key, V value) {
    at = std::min(at, items_.size());
    items_.emplace(items_.begin() + static_cast<std::ptrdiff_t>(at), key, std::move(value));
    reindex_();
  }
  void assign(std::vector<std::pair<std::string, V>> items) {
    items_ = std::move(items);
    reindex_();
  }
  void clear() {
    items_.clear();
    pos_.clear();
  }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::pair<std::string, V>>& items() const { return items_; }

 private:
  void reindex_() {
    pos_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i) pos_[items_[i].first] = i;
  }
  std::vector<std::pair<std::string, V>> items_;
  std::unordered_map<std::string, std::size_t> pos_;
};

struct Candidate {
  std::string canonical;
  int count = 1;
};

enum class Source { learned = 0, user = 1, builtin = 2 };

std::string_view source_name(Source s) {
  switch (s) {
    case Source::learned: return "learned";
    case Source::user: return "user";
    case Source::builtin: break;
  }
  return "builtin";
}

/// The keys of one word count, in effective order.
struct Bucket {
  std::vector<std::string> canonicals;
  std::unordered_map<std::string, std::size_t> exact;  // key -> first position
  /// The keys by length in code points, each group in effective order, with their positions.
  struct Group {
    std::vector<std::u32string> keys;
    std::vector<std::size_t> positions;
    std::vector<fuzzy::CharBag> bags;  // each key's, to rule most keys out before the ratio
  };
  std::map<std::size_t, Group> by_length;
};

std::string quote_path(const fs::path& p) { return path_utf8(p); }

std::string json_text(const Json& v) { return v.is_string() ? v.get<std::string>() : to_text(v); }

std::string dump_file(const Json& doc) { return dumps(doc, DumpOptions::indented(2)); }

fs::path tmp_sibling(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension(".tmp");
  return tmp;
}

std::vector<std::string> sorted(const std::set<std::string>& s) { return {s.begin(), s.end()}; }

const std::vector<std::pair<std::string_view, std::string_view>>& lat2cyr_digraphs() {
  static const std::vector<std::pair<std::string_view, std::string_view>> t{
      {"shch", "щ"}, {"sch", "щ"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"},
      {"kh", "х"},   {"ts", "ц"},  {"yu", "ю"}, {"ya", "я"}, {"yo", "ё"}};
  return t;
}

const char* lat2cyr(char c) {
  static const char* const t[26] = {"а", "б", "к", "д", "е", "ф", "г", "х", "и", "дж", "к", "л", "м",
                                    "н", "о", "п", "к", "р", "с", "т", "у", "в", "в", "кс", "й", "з"};
  return (c >= 'a' && c <= 'z') ? t[c - 'a'] : nullptr;
}

GlossaryValueError refused_pair() { return GlossaryValueError("нужны и вариант, и каноничный термин"); }

}  // namespace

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

std::vector<StarterSet> starter_sets() {
  std::vector<StarterSet> out;
  for (const StarterSetDef& s : STARTER_SETS()) out.push_back({s.id, s.label, static_cast<int>(s.terms.size())});
  return out;
}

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

GlossaryMapping _load_mapping(const fs::path& path) {
  if (!path.empty()) {
    auto m = _read_json_mapping(path);
    return m && !m->empty() ? *m : DEFAULT_GLOSSARY;
  }
  const auto exe = platform::current_executable();
  if (exe) {
    const fs::path shipped = exe->parent_path() / "assets" / "glossary.json";
    std::error_code ec;
    if (fs::exists(shipped, ec)) {
      auto m = _read_json_mapping(shipped);
      if (m && !m->empty()) return *m;
    }
  }
  return DEFAULT_GLOSSARY;
}

std::string _translit_lat_to_cyr(std::string_view s) {
  std::string low = text::lower(s);
  if (std::none_of(low.begin(), low.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return low;
  for (const auto& [lat, cyr] : lat2cyr_digraphs()) low = text::replace_all(low, lat, cyr);
  std::string out;
  out.reserve(low.size() * 2);
  for (char c : low) {
    if (const char* cyr = lat2cyr(c)) out += cyr;
    else out += c;  // bytes of other characters pass through whole
  }
  return out;
}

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

// ---------------------------------------------------------------------------------------------

/// What readers see: published whole by every rebuild, never changed afterwards.
struct Snapshot {
  std::vector<std::pair<std::string, std::string>> effective;
  std::unordered_map<std::string, std::size_t> position;  // key -> index in `effective`
  std::unordered_map<std::string, Source> user_sources;    // keys of the user layer
  std::map<std::size_t, Bucket> by_count;
  std::size_t user_count = 0;

  Source source(const std::string& key) const {
    auto it = user_sources.find(key);
    return it == user_sources.end() ? Source::builtin : it->second;
  }
};

struct Glossary::State {
  std::optional<fs::path> user_path, candidates_path, stats_path;
  std::function<double()> time;
  bool fuzzy_loaded = false;

  mutable std::mutex lock;  // every change; not re-entrant
  OrderedMap<std::string> builtin;
  OrderedMap<std::string> added;
  std::set<std::string> removed, learned;
  OrderedMap<Candidate> queue;
  std::set<std::string> dismissed;
  bool user_bad = false, candidates_bad = false;  // set the unreadable file aside at the next save

  std::atomic<long long> hits{0};
  double hits_saved_at = -1000000000.0;
  std::mutex stats_io;                  // one counter write at a time, and none across a wipe
  std::atomic<unsigned> clear_epoch{0};  // bumped by each wipe

  std::atomic<std::shared_ptr<const Snapshot>> snap;

  void load_user();
  void save_user();
  void load_candidates();
  void save_candidates();
  void load_stats();
  void rebuild(int max_window);
};

namespace {

/// The file's JSON, or none (logged with `message`) when it cannot be read or parsed.
std::optional<Json> read_store(const fs::path& path, const char* message, bool& bad) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    return loads(read_file(path));
  } catch (const std::exception& e) {
    logger().warning(message, quote_path(path), e.what());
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
      bad = false;
    }
    user_layer::write(path, tmp_sibling(path), dump_file(doc));
  } catch (const std::exception& e) {
    logger().warning(message, quote_path(path), e.what());
  }
}

}  // namespace

void Glossary::State::load_user() {
  if (!user_path) return;
  const auto doc = read_store(*user_path, "glossary: не прочитать пользовательский словарь %s: %s", user_bad);
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("added"); it != doc->end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      const std::string canonical = json_text(m.value());
      if (text::strip(canonical).empty()) continue;
      added.set(normalize_variant(m.key()), canonical);
    }
  }
  if (auto it = doc->find("removed"); it != doc->end() && it->is_array()) {
    for (const Json& v : *it) {
      const std::string key = normalize_variant(json_text(v));
      if (builtin.contains(key)) removed.insert(key);
    }
  }
  if (auto it = doc->find("learned"); it != doc->end() && it->is_array()) {
    for (const Json& v : *it) {
      const std::string key = normalize_variant(json_text(v));
      if (added.contains(key)) learned.insert(key);
    }
  }
}

void Glossary::State::save_user() {
  if (!user_path) return;
  Json added_json = Json::object();
  for (const auto& [k, v] : added.items()) added_json[k] = v;
  const Json doc{{"version", kUserFileVersion},
                 {"added", added_json},
                 {"removed", sorted(removed)},
                 {"learned", sorted(learned)}};
  write_store(*user_path, doc, user_bad, "glossary: не сохранить пользовательский словарь %s: %s");
}

void Glossary::State::load_candidates() {
  if (!candidates_path) return;
  const auto doc = read_store(*candidates_path, "glossary: не прочитать кандидатов %s: %s", candidates_bad);
  if (!doc || !doc->is_object()) return;
  if (auto it = doc->find("candidates"); it != doc->end() && it->is_object()) {
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m.value().is_object()) continue;
      auto c = m.value().find("canonical");
      if (c == m.value().end()) continue;
      const std::string canonical = json_text(*c);
      if (text::strip(canonical).empty()) continue;
      long long count = 1;
      if (auto n = m.value().find("count"); n != m.value().end()) count = try_to_int(*n).value_or(1);
      queue.set(normalize_variant(m.key()), Candidate{canonical, static_cast<int>(std::clamp<long long>(count, 1, 1 << 30))});
    }
  }
  if (auto it = doc->find("dismissed"); it != doc->end() && it->is_array())
    for (const Json& v : *it) dismissed.insert(normalize_variant(json_text(v)));
}

void Glossary::State::save_candidates() {
  if (!candidates_path) return;
  Json items = Json::object();
  for (const auto& [k, c] : queue.items()) items[k] = Json{{"canonical", c.canonical}, {"count", c.count}};
  const Json doc{{"version", kUserFileVersion}, {"candidates", items}, {"dismissed", sorted(dismissed)}};
  write_store(*candidates_path, doc, candidates_bad, "glossary: не сохранить кандидатов %s: %s");
}

void Glossary::State::load_stats() {
  std::error_code ec;
  if (!stats_path || !fs::exists(*stats_path, ec)) return;
  try {
    const Json doc = loads(read_file(*stats_path));
    if (!doc.is_object()) throw std::runtime_error("ожидался объект");
    auto it = doc.find("hits");
    const long long n = it == doc.end() ? 0 : to_int(*it);
    hits = std::max(0LL, n);
  } catch (const std::exception& e) {
    logger().warning("glossary: не прочитал stats (%s) — счётчик с нуля", e.what());
    hits = 0;
  }
}

void Glossary::State::rebuild(int max_window) {
  auto next = std::make_shared<Snapshot>();
  OrderedMap<std::string> eff;
  for (const auto& [k, v] : builtin.items())
    if (!removed.count(k)) eff.set(k, v);
  for (const auto& [k, v] : added.items()) eff.set(k, v);
  next->effective = eff.items();
  for (std::size_t i = 0; i < next->effective.size(); ++i) {
    const auto& [key, canonical] = next->effective[i];
    next->position.emplace(key, i);
    const std::size_t words = text::count_words(key);
    if (words < 1 || words > static_cast<std::size_t>(max_window)) continue;
    Bucket& b = next->by_count[words];
    b.exact.emplace(key, b.canonicals.size());
    Bucket::Group& group = b.by_length[text::length(key)];
    group.keys.push_back(text::decode_utf8_replace(key));
    group.bags.push_back(fuzzy::CharBag::of(group.keys.back()));
    group.positions.push_back(b.canonicals.size());
    b.canonicals.push_back(canonical);
  }
  for (const auto& [k, v] : added.items()) next->user_sources.emplace(k, learned.count(k) ? Source::learned : Source::user);
  next->user_count = added.size();
  snap.store(std::move(next));
}

// ---------------------------------------------------------------------------------------------

namespace {
bool fuzzy_loads(const GlossaryOptions& o) {
  if (!o.enabled) return false;
  if (o.load_fuzzy && !o.load_fuzzy()) {
    logger().warning("glossary: rapidfuzz не установлен — пост-коррекция отключена");
    return false;
  }
  return true;
}

std::optional<fs::path> non_empty(const std::optional<fs::path>& p) {
  return p && !p->empty() ? p : std::nullopt;
}
}  // namespace

std::shared_ptr<Glossary> Glossary::from_config(std::optional<fs::path> path, int fuzzy_threshold, int max_window,
                                                bool enabled, std::optional<fs::path> user_path,
                                                std::optional<fs::path> candidates_path,
                                                std::optional<fs::path> stats_path) {
  GlossaryOptions o;
  o.fuzzy_threshold = fuzzy_threshold;
  o.max_window = max_window;
  o.enabled = enabled;
  o.user_path = std::move(user_path);
  o.candidates_path = std::move(candidates_path);
  o.stats_path = std::move(stats_path);
  return std::make_shared<Glossary>(_load_mapping(path.value_or(fs::path())), std::move(o));
}

Glossary::Glossary(std::optional<GlossaryMapping> mapping, GlossaryOptions o)
    : fuzzy_threshold(o.fuzzy_threshold),
      max_window(std::max(1, o.max_window)),
      enabled(fuzzy_loads(o)),
      st_(std::make_unique<State>()) {
  State& s = *st_;
  s.user_path = non_empty(o.user_path);
  s.candidates_path = non_empty(o.candidates_path);
  s.stats_path = non_empty(o.stats_path);
  s.time = o.time_fn ? std::move(o.time_fn) : [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  s.load_stats();
  s.fuzzy_loaded = enabled;
  for (const auto& [variant, canonical] : mapping ? *mapping : DEFAULT_GLOSSARY)
    s.builtin.set(normalize_variant(variant), canonical);
  s.load_user();
  s.load_candidates();
  s.rebuild(max_window);
}

Glossary::~Glossary() = default;

std::string Glossary::normalize_variant(std::string_view variant) {
  return text::lower(text::join(text::split(variant), " "));
}

// ---------------------------------------------------------------------------------------------
// Correction

namespace {
struct Word {
  std::size_t start, end;  // code points, end exclusive
};

std::vector<Word> split_words(const std::u32string& t) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < t.size()) {
    if (!text::is_word_char(t[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < t.size() && text::is_word_char(t[i])) ++i;
    out.push_back({start, i});
  }
  return out;
}

/// The widest window from word `i` (1..requested) whose gaps are white space only.
std::size_t max_adjacent_window(const std::u32string& t, const std::vector<Word>& words, std::size_t i,
                                std::size_t requested) {
  std::size_t size = 1;
  for (std::size_t k = 1; k < requested; ++k) {
    for (std::size_t p = words[i + k - 1].end; p < words[i + k].start; ++p)
      if (!text::is_space(t[p])) return size;
    size = k + 1;
  }
  return size;
}

/// Whether two lengths can reach the threshold at all: the ratio is at most
/// 200 * min / (n1 + n2).
bool reachable(std::size_t n1, std::size_t n2, int threshold) {
  return 200 * std::min(n1, n2) >= static_cast<std::size_t>(std::max(threshold, 0)) * (n1 + n2);
}

/// Exact, else the best fuzzy key (earliest of equal scores) among the lengths that can
/// reach the threshold. Within a length, a key whose character bag rules the threshold out
/// is never scored: the bound is exact, so the choice is extract-one's over all keys.
const std::string* lookup(const Bucket& b, const std::string& phrase, int threshold) {
  if (auto it = b.exact.find(phrase); it != b.exact.end()) return &b.canonicals[it->second];
  const std::u32string query = text::decode_utf8_replace(phrase);
  const fuzzy::CharBag query_bag = fuzzy::CharBag::of(query);
  const fuzzy::Ratio perfect{1, 1};
  std::optional<fuzzy::Ratio> best;
  std::size_t best_pos = 0;
  for (const auto& [length, group] : b.by_length) {
    if (!reachable(query.size(), length, threshold)) continue;
    for (std::size_t i = 0; i < group.keys.size(); ++i) {
      if (!fuzzy::may_reach(query_bag, query.size(), group.bags[i], length, threshold)) continue;
      const fuzzy::Ratio r = fuzzy::ratio_exact(std::u32string_view(query), std::u32string_view(group.keys[i]));
      if (!r.at_least(threshold)) continue;
      const std::size_t pos = group.positions[i];
      const int order = best ? r.compare(*best) : 1;
      if (order > 0 || (order == 0 && pos < best_pos)) {
        best = r;
        best_pos = pos;
      }
      if (r.compare(perfect) == 0) break;  // nothing in this length beats it, and later ones come later
    }
  }
  return best ? &b.canonicals[best_pos] : nullptr;
}

const std::string* best_match(const Snapshot& snap, const std::string& phrase, std::size_t size, int threshold) {
  auto it = snap.by_count.find(size);
  if (it == snap.by_count.end() || it->second.canonicals.empty()) return nullptr;
  if (const std::string* c = lookup(it->second, phrase, threshold)) return c;
  const std::string cyr = _translit_lat_to_cyr(phrase);
  if (cyr == phrase) return nullptr;
  return lookup(it->second, cyr, threshold);
}
}  // namespace

std::string Glossary::correct(std::string_view input) {
  if (!enabled || input.empty() || !st_->fuzzy_loaded) return std::string(input);
  const auto snap = st_->snap.load();
  const std::u32string t = text::decode_utf8_replace(input);
  const std::vector<Word> words = split_words(t);
  if (words.empty()) return std::string(input);
  auto piece = [&](std::size_t a, std::size_t b) { return text::encode_utf8(std::u32string_view(t).substr(a, b - a)); };
  std::string out;
  std::size_t last_end = 0, i = 0;
  const std::size_t n = words.size();
  long long hits = 0;
  while (i < n) {
    const std::size_t max_size =
        max_adjacent_window(t, words, i, std::min(static_cast<std::size_t>(max_window), n - i));
    const std::string* term = nullptr;
    std::size_t span = 0;
    for (std::size_t size = max_size; size >= 1 && !term; --size) {
      std::vector<std::string> parts;
      for (std::size_t k = i; k < i + size; ++k) parts.push_back(piece(words[k].start, words[k].end));
      term = best_match(*snap, text::lower(text::join(parts, " ")), size, fuzzy_threshold);
      span = size;
    }
    if (!term) {
      ++i;
      continue;
    }
    std::string replacement = *term;
    const std::u32string head = text::decode_utf8_replace(replacement);
    if (text::is_upper_char(t[words[i].start]) && !head.empty() && text::is_lower_char(head[0]))
      replacement = text::upper_first(replacement);
    const std::size_t start = words[i].start, end = words[i + span - 1].end;
    if (piece(start, end) != replacement) ++hits;
    out += piece(last_end, start);
    out += replacement;
    last_end = end;
    i += span;
  }
  out += piece(last_end, t.size());
  if (hits > 0) bump_hits_(hits);
  return out;
}

void Glossary::bump_hits_(long long n) {
  State& s = *st_;
  long long snapshot = 0;
  unsigned epoch = 0;
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.hits += n;
    if (!s.stats_path) return;
    const double now = s.time();
    if (now - s.hits_saved_at < kStatsSaveInterval) return;
    s.hits_saved_at = now;
    snapshot = s.hits;
    epoch = s.clear_epoch;
  }
  std::lock_guard<std::mutex> io(s.stats_io);
  if (epoch != s.clear_epoch) return;  // a wipe came in between: its zero stands
  try {
    user_layer::write(*s.stats_path, tmp_sibling(*s.stats_path), dumps(Json{{"hits", snapshot}}));
  } catch (const std::exception& e) {
    logger().debug("glossary: stats не записался: %s", e.what());
  }
}

long long Glossary::hits_total() const { return st_->hits; }

std::string Glossary::asr_hint(std::size_t max_terms) const {
  if (!enabled) return {};
  const auto snap = st_->snap.load();
  std::vector<const std::string*> user, builtin;
  for (const auto& [k, v] : snap->effective) (snap->source(k) == Source::builtin ? builtin : user).push_back(&v);
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (const auto* list : {&user, &builtin})
    for (const std::string* term : *list) {
      if (kept.size() >= max_terms) break;
      if (term->empty() || !seen.insert(*term).second) continue;
      kept.push_back(*term);
    }
  return text::join(kept, " ");
}

std::vector<std::string> Glossary::canonical_terms() const {
  const auto snap = st_->snap.load();
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& [k, v] : snap->effective)
    if (seen.insert(v).second) out.push_back(v);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading and managing the layers

std::size_t Glossary::size() const { return st_->snap.load()->effective.size(); }

std::size_t Glossary::user_count() const { return st_->snap.load()->user_count; }

std::string Glossary::_source(std::string_view key) const {
  return std::string(source_name(st_->snap.load()->source(std::string(key))));
}

std::vector<GlossaryEntry> Glossary::entries() const {
  const auto snap = st_->snap.load();
  std::vector<std::pair<Source, const std::pair<std::string, std::string>*>> rows;
  for (const auto& e : snap->effective) rows.emplace_back(snap->source(e.first), &e);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  std::vector<GlossaryEntry> out;
  for (const auto& [src, e] : rows) out.push_back({e->first, e->second, std::string(source_name(src))});
  return out;
}

std::string Glossary::export_text() const {
  const auto snap = st_->snap.load();
  std::vector<std::pair<std::string, std::string>> rows = snap->effective;
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> lines;
  for (const auto& [k, v] : rows) lines.push_back(k + "," + v);
  return text::join(lines, "\n");
}

namespace {
/// The stored form of a pair, or the refusal message.
std::pair<std::string, std::string> checked_pair(std::string_view variant, std::string_view canonical, int max_window) {
  std::string key = Glossary::normalize_variant(variant);
  std::string canon = text::strip(canonical);
  if (key.empty() || canon.empty()) throw refused_pair();
  if (text::count_words(key) > static_cast<std::size_t>(max_window))
    throw GlossaryValueError("вариант длиннее " + std::to_string(max_window) +
                             " слов — не сматчится при распознавании");
  return {std::move(key), std::move(canon)};
}
}  // namespace

GlossaryEntry Glossary::add_locked_(std::string_view variant, std::string_view canonical, bool learned) {
  auto [key, canon] = checked_pair(variant, canonical, max_window);
  {
    std::lock_guard<std::mutex> g(st_->lock);
    st_->removed.erase(key);
    st_->added.set(key, canon);
    if (learned) st_->learned.insert(key);
    else st_->learned.erase(key);
    st_->rebuild(max_window);
    st_->save_user();
  }
  return {key, canon, _source(key)};
}

GlossaryEntry Glossary::add_term(std::string_view variant, std::string_view canonical) {
  return add_locked_(variant, canonical, false);
}

GlossaryEntry Glossary::learn(std::string_view variant, std::string_view canonical) {
  return add_locked_(variant, canonical, true);
}

bool Glossary::remove_term(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  std::lock_guard<std::mutex> g(st_->lock);
  bool changed = false;
  if (st_->added.erase(key)) {
    st_->learned.erase(key);
    changed = true;
  } else if (st_->builtin.contains(key)) {
    st_->removed.insert(key);
    changed = true;
  }
  if (changed) {
    st_->rebuild(max_window);
    st_->save_user();
  }
  return changed;
}

GlossaryEntry Glossary::update_term(std::string_view old_variant, std::string_view variant,
                                    std::string_view canonical) {
  checked_pair(variant, canonical, max_window);  // refuse before the old term goes
  remove_term(old_variant);
  return add_term(variant, canonical);
}

StarterAdded Glossary::add_starter_set(std::string_view set_id) {
  const StarterSetDef* set = nullptr;
  for (const StarterSetDef& s : STARTER_SETS())
    if (s.id == set_id) set = &s;
  if (!set) throw GlossaryValueError("стартовый набор " + text::repr(set_id) + " неизвестен");
  int added = 0;
  std::lock_guard<std::mutex> g(st_->lock);
  for (const auto& [variant, canonical] : set->terms) {
    const std::string key = normalize_variant(variant);
    if (text::count_words(key) > static_cast<std::size_t>(max_window)) continue;
    st_->removed.erase(key);
    const std::string* have = st_->added.find(key);
    if (!have || *have != canonical) {
      st_->added.set(key, canonical);
      st_->learned.erase(key);
      ++added;
    }
  }
  st_->rebuild(max_window);
  st_->save_user();
  return {added, set->label};
}

ImportResult Glossary::import_text(std::string_view raw) {
  const GlossaryMapping pairs = _parse_pairs(raw);
  ImportResult r;
  std::lock_guard<std::mutex> g(st_->lock);
  for (const auto& [left, right] : pairs) {
    const std::string key = normalize_variant(left);
    std::string canon = text::strip(right);
    if (key.empty() || canon.empty() || text::count_words(key) > static_cast<std::size_t>(max_window)) {
      ++r.skipped;
      continue;
    }
    st_->removed.erase(key);
    st_->added.set(key, std::move(canon));
    st_->learned.erase(key);
    ++r.added;
  }
  if (r.added > 0) {
    st_->rebuild(max_window);
    st_->save_user();
  }
  return r;
}

ClearedUser Glossary::clear_user() {
  State& s = *st_;
  std::lock_guard<std::mutex> g(s.lock);
  const ClearedUser r{static_cast<int>(s.added.size()), static_cast<int>(s.queue.size())};
  s.added.clear();
  s.removed.clear();
  s.learned.clear();
  s.queue.clear();
  s.dismissed.clear();
  s.rebuild(max_window);
  s.save_user();
  s.save_candidates();
  s.hits = 0;
  if (s.stats_path) {
    std::lock_guard<std::mutex> io(s.stats_io);
    ++s.clear_epoch;
    std::error_code ec;
    fs::remove(*s.stats_path, ec);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Learning

std::vector<GlossaryCandidate> Glossary::capture(std::string_view before, std::string_view after) {
  std::vector<std::string> known;
  for (const auto& e : st_->snap.load()->effective) known.push_back(e.first);
  const std::vector<Suggestion> suggestions = suggest_corrections(before, after, known, max_window);
  if (suggestions.empty()) return {};
  State& s = *st_;
  std::vector<GlossaryCandidate> out;
  std::lock_guard<std::mutex> g(s.lock);
  const auto snap = s.snap.load();
  std::set<std::string> reported;
  for (const Suggestion& sg : suggestions) {
    if (s.dismissed.count(sg.variant) || snap->position.count(sg.variant)) continue;
    int count = 1;
    if (Candidate* c = s.queue.find(sg.variant)) {
      c->count += 1;
      c->canonical = sg.canonical;
      count = c->count;
    } else {
      s.queue.set(sg.variant, Candidate{sg.canonical, 1});
    }
    reported.insert(sg.variant);
    out.push_back({sg.variant, sg.canonical, count});
  }
  if (s.queue.size() > kMaxCandidates) {
    // Most frequent first; what this capture reported always stays.
    auto items = s.queue.items();
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    const std::size_t others = kMaxCandidates > reported.size() ? kMaxCandidates - reported.size() : 0;
    std::vector<std::pair<std::string, Candidate>> kept;
    std::size_t taken = 0;
    for (auto& item : items) {
      if (reported.count(item.first)) kept.push_back(std::move(item));
      else if (taken < others) {
        kept.push_back(std::move(item));
        ++taken;
      }
    }
    s.queue.assign(std::move(kept));
  }
  if (!out.empty()) s.save_candidates();
  return out;
}

std::vector<GlossaryCandidate> Glossary::candidates() const {
  std::vector<GlossaryCandidate> out;
  {
    std::lock_guard<std::mutex> g(st_->lock);
    for (const auto& [k, c] : st_->queue.items()) out.push_back({k, c.canonical, c.count});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.count != b.count ? a.count > b.count : a.variant < b.variant;
  });
  return out;
}

std::size_t Glossary::candidate_count() const {
  std::lock_guard<std::mutex> g(st_->lock);
  return st_->queue.size();
}

GlossaryEntry Glossary::approve_candidate(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  State& s = *st_;
  Candidate taken;
  std::size_t at = 0;
  {
    std::lock_guard<std::mutex> g(s.lock);
    const Candidate* c = s.queue.find(key);
    if (!c) throw GlossaryValueError("кандидат не найден");
    taken = *c;
    at = *s.queue.erase(key);
    s.save_candidates();
  }
  try {
    return learn(key, taken.canonical);
  } catch (const GlossaryValueError&) {
    // A refused pair goes back to its place in the queue.
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.queue.contains(key)) s.queue.insert_at(at, key, taken);
    s.save_candidates();
    throw;
  }
}

bool Glossary::dismiss_candidate(std::string_view variant) {
  const std::string key = normalize_variant(variant);
  std::lock_guard<std::mutex> g(st_->lock);
  const bool queued = st_->queue.erase(key).has_value();
  st_->dismissed.insert(key);
  st_->save_candidates();
  return queued;
}

// ---------------------------------------------------------------------------------------------
// Suggestions

bool _looks_like_term(std::string_view text) {
  for (char32_t c : text::decode_utf8(text::lower(text)))
    if (c >= U'a' && c <= U'z') return true;
  return false;
}

std::vector<Suggestion> suggest_corrections(std::string_view before, std::string_view after,
                                            const std::vector<std::string>& known, int max_words) {
  std::set<std::string> known_keys;
  for (const std::string& k : known) known_keys.insert(Glossary::normalize_variant(k));
  const std::vector<std::string> a = text::split(before), b = text::split(after);
  if (a.empty() || b.empty()) return {};
  std::vector<std::string> la, lb;
  for (const auto& w : a) la.push_back(text::lower(w));
  for (const auto& w : b) lb.push_back(text::lower(w));
  std::vector<Suggestion> out;
  std::set<std::string> produced;
  const seqmatch::SequenceMatcher<std::string> matcher(la, lb, seqmatch::Options{.autojunk = false});
  for (const seqmatch::Opcode& op : matcher.get_opcodes()) {
    if (op.tag != seqmatch::Tag::replace) continue;
    const std::string variant = text::join(std::vector<std::string>(a.begin() + op.i1, a.begin() + op.i2), " ");
    const std::string canonical = text::join(std::vector<std::string>(b.begin() + op.j1, b.begin() + op.j2), " ");
    const std::string key = Glossary::normalize_variant(variant);
    if (key.empty() || canonical.empty()) continue;
    if (static_cast<int>(text::count_words(key)) > max_words) continue;
    if (!_looks_like_term(canonical) || key == text::lower(canonical)) continue;
    if (known_keys.count(key) || !produced.insert(key).second) continue;
    out.push_back({key, canonical});
  }
  return out;
}

}  // namespace core
