// snippets.cpp: the exact lookup is one hash probe; the fuzzy pass scores each distinct
// trigger key once, in store order, with exact (integer) comparisons of the ratios.
#include "core/cleanup/snippets.hpp"

#include <unordered_map>

#include "base/fsutil.hpp"
#include "base/fuzzy.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/foundation/user_layer.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Stores trigger phrases with their texts and finds the text for a spoken phrase. Stored and
// spoken phrases are both reduced by normalize_trigger(), so case and punctuation do not matter.
// items_ is the editable list; publish_locked() derives from it a snapshot with a hash index and
// the fuzzy candidates, which the read methods use without taking the lock. add() and remove()
// change items_ under the lock, publish, then save, so a failed save leaves the change in force in
// memory.
log::Logger& logger() { return log::get("orvel.snippets"); }


// A missing or null member becomes empty text, which makes load() skip the entry; other non-string
// values are converted.
std::string text_form(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return py_str(*value);
}

std::string text_form(std::optional<std::string_view> value) { return value ? std::string(*value) : std::string(); }

}  // namespace

std::string normalize_trigger(std::string_view text) {
  // Every non-word character becomes white space and runs fold into one blank, so the key
  // is the word runs of the lower-cased text joined by single blanks.
  const std::u32string cps = text::decode_utf8_replace(text::lower(text));
  std::u32string out;
  bool gap = false;
  for (char32_t c : cps) {
    if (!text::is_word_char(c)) {
      // Set only once something has been written, and the blank is emitted only before the next
      // word character, so none can lead or trail: "Мой, адрес!" gives "мой адрес", and bare
      // punctuation gives an empty key.
      gap = !out.empty();
      continue;
    }
    if (gap) out += U' ';
    gap = false;
    out += c;
  }
  return text::encode_utf8(out);
}

struct Snippets::Snapshot {
  std::vector<Snippet> items;
  std::unordered_map<std::string, std::string> index;
  // Distinct keys of fuzzy length in store order (first occurrence), with the body the
  // index holds for them.
  struct Candidate {
    std::u32string key;
    std::string body;
  };
  std::vector<Candidate> fuzzy;
};

Snippets::Snippets(std::optional<fs::path> path)
    : path_(path && !path->empty() ? std::move(path) : std::nullopt) {
  load();
  std::lock_guard guard(lock_);
  publish_locked();
}

Snippets::~Snippets() = default;

void Snippets::publish_locked() {
  auto snap = std::make_shared<Snapshot>();
  snap->items = items_;
  std::vector<std::string> order;
  for (const auto& item : items_) {
    std::string key = normalize_trigger(item.trigger);
    // For triggers that share a key the last text wins, while the key keeps its first place in the
    // order: "Адрес" with A and then "адрес!" with B give one key holding B.
    auto [it, fresh] = snap->index.insert_or_assign(key, item.text);
    if (fresh) order.push_back(std::move(key));
  }
  // A second pass, because a later duplicate can still change a key's text until the index is
  // complete.
  for (const auto& key : order) {
    std::u32string k = text::decode_utf8_replace(key);
    if (k.size() >= kFuzzyMinChars) snap->fuzzy.push_back({std::move(k), snap->index.at(key)});
  }
  snapshot_.store(std::move(snap));
}

void Snippets::load() {
  if (!path_) return;
  std::error_code ec;
  if (!fs::exists(*path_, ec)) return;
  try {
    const Json doc = loads(read_file(*path_));
    const Json* value = &doc;
    if (doc.is_object()) {
      auto it = doc.find("snippets");
      // Both an object with a "snippets" member and a bare list are accepted.
      value = it == doc.end() ? nullptr : &*it;
    }
    // An absent, null or empty list counts as an empty store: no warning, and the file is not set
    // aside.
    if (value == nullptr || !truthy(*value)) return;
    if (!value->is_array()) throw std::runtime_error("ожидался список сниппетов");
    std::vector<Snippet> kept;
    for (const auto& element : *value) {
      // One element that is not an object rejects the whole file; entries with a blank trigger or
      // text are merely skipped. Collecting into a local list keeps a partial result out of
      // items_.
      if (!element.is_object()) throw std::runtime_error("элемент списка сниппетов — не объект");
      auto member = [&](const char* name) {
        auto it = element.find(name);
        return text_form(it == element.end() ? nullptr : &*it);
      };
      Snippet s{member("trigger"), member("text")};
      if (text::strip(s.trigger).empty() || text::strip(s.text).empty()) continue;
      kept.push_back(std::move(s));
    }
    items_ = std::move(kept);
  } catch (const std::exception& e) {
    logger().warning("snippets: не удалось прочитать %s: %s", path_utf8(*path_), e.what());
    items_.clear();
    set_aside_pending_ = true;
  }
}

void Snippets::save_locked() {
  if (!path_) return;
  Json list = Json::array();
  for (const auto& item : items_) list.push_back(item.to_json());
  std::string body = dumps(Json{{"snippets", list}}, DumpOptions::indented(2));
  body = with_line_ends(std::move(body));  // the store is a text file: the platform's line ends
  try {
    // Moving the unreadable file waits for the first save, so reading alone never touches it. The
    // flag stays set if the move throws.
    if (set_aside_pending_) {
      const fs::path bad = user_layer::set_aside(*path_);
      if (!bad.empty()) logger().warning("snippets: нечитаемый %s отложен как %s", *path_, bad);
      set_aside_pending_ = false;
    }
    user_layer::write(*path_, body);
  } catch (const std::exception& e) {
    logger().error("snippets: не удалось записать %s: %s", path_utf8(*path_), e.what());
    throw SnippetSaveError("не удалось сохранить " + path_utf8(*path_) + ": " + e.what());
  }
}

std::optional<std::string> Snippets::match(std::string_view spoken, int fuzzy_threshold) const {
  const std::string key = normalize_trigger(spoken);
  // load() drops only blank triggers, so a stored "!!!" has an empty key; this test keeps speech
  // without words from matching it.
  if (key.empty()) return std::nullopt;
  const auto snap = snapshot_.load();
  // An exact hit is returned whatever the threshold; zero or less switches off only the fuzzy
  // pass.
  if (auto it = snap->index.find(key); it != snap->index.end()) return it->second;
  if (fuzzy_threshold <= 0) return std::nullopt;
  const std::u32string k = text::decode_utf8_replace(key);
  if (k.size() < kFuzzyMinChars) return std::nullopt;
  const Snapshot::Candidate* best = nullptr;
  fuzzy::Ratio best_score{0, 1};  // a score of 0 never becomes the best
  for (const auto& c : snap->fuzzy) {
    const fuzzy::Ratio score = fuzzy::ratio_exact(k, c.key);
    // Strictly greater, so on a tie the earlier trigger in store order stays the best.
    if (score.compare(best_score) > 0) {
      best = &c;
      best_score = score;
    }
  }
  // The threshold is inclusive and needs testing on the best score only: if that falls short, so
  // do the others.
  if (best != nullptr && best_score.at_least(fuzzy_threshold)) return best->body;
  return std::nullopt;
}

std::vector<Snippet> Snippets::all() const { return snapshot_.load()->items; }

bool Snippets::is_empty() const { return snapshot_.load()->items.empty(); }

Snippet Snippets::add(std::optional<std::string_view> trigger, std::optional<std::string_view> text) {
  // The trigger is stored trimmed, but the body keeps its outer white space; trimming serves only
  // to test it for emptiness.
  const std::string trig = text::strip(text_form(trigger));
  const std::string body = text_form(text);
  const std::string key = normalize_trigger(trig);
  if (key.empty()) throw SnippetValueError("пустой триггер");
  if (text::strip(body).empty()) throw SnippetValueError("пустой текст сниппета");
  std::lock_guard guard(lock_);
  bool updated = false;
  for (auto& item : items_) {
    // Compared by key, so adding "Мой адрес!" overwrites "мой адрес" in its place, including the
    // spelling of the trigger.
    if (normalize_trigger(item.trigger) == key) {
      item = {trig, body};
      updated = true;
      break;
    }
  }
  if (!updated) items_.push_back({trig, body});
  publish_locked();
  save_locked();
  return {trig, body};
}

bool Snippets::remove(std::optional<std::string_view> trigger) {
  const std::string key = normalize_trigger(text_form(trigger));
  std::lock_guard guard(lock_);
  std::vector<Snippet> kept;
  for (const auto& item : items_) {
    // Drops every entry with this key, since a loaded file may hold several.
    if (normalize_trigger(item.trigger) != key) kept.push_back(item);
  }
  // Equal sizes mean nothing matched, so there is no publishing and no write.
  if (kept.size() == items_.size()) return false;
  items_ = std::move(kept);
  publish_locked();
  save_locked();
  return true;
}

}  // namespace core
