// transforms.cpp: the store computes the merged list afresh on every read (a handful of
// presets), so edits and reads never disagree; the engine tries the local model first,
// for privacy, and the hosted one only when it exists and strict local mode is off.
#include "core/llm/transforms.hpp"

#include <algorithm>

#include "base/clock.hpp"
#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "base/value_error.hpp"
#include "core/foundation/user_layer.hpp"
#include "core/llm/llm_backend.hpp"
#include "core/llm/messages.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// Keeps the user's text presets and runs one of them over a selection. The store holds only the
// differences from the built-in list: user entries and the ids of removed built-ins. Reads merge
// the two under the lock, while edits validate their input first, then change the differences and
// write them to the user file. The engine doesn't touch the store: it takes a prompt and a text,
// tries its backends in turn and reports the outcome as a result with a reason, also when a
// backend raises its own error.
log::Logger& logger() { return log::get("orvel.transforms"); }

/// The text form of a stored value: a text as it is, a number in decimal.
std::string text_form(const Json& v) { return v.is_string() ? v.get<std::string>() : to_text(v); }

std::string member_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  // Missing, null, empty and zero members all read as empty text, so a hand-edited file can leave
  // fields out.
  return it == entry.end() || !truthy(*it) ? std::string() : text_form(*it);
}

bool is_builtin_id(const std::string& id) {
  const auto& d = default_transforms();
  return std::any_of(d.begin(), d.end(), [&](const Transform& t) { return t.id == id; });
}

struct Cleaned {
  std::string name, prompt, hotkey;
};

// Trims before it checks, so a name of spaces is refused and surrounding white space doesn't count
// towards the limits. Lengths are in characters, not bytes, which matters for Cyrillic. The hotkey
// may be absent or blank, and is lower-cased.
Cleaned _validate(const std::optional<std::string>& name, const std::optional<std::string>& prompt,
                  const std::optional<std::string>& hotkey) {
  Cleaned c{text::strip(name.value_or("")), text::strip(prompt.value_or("")),
            text::lower(text::strip(hotkey.value_or("")))};
  if (c.name.empty()) throw ValueError("имя пресета пустое");
  if (c.prompt.empty()) throw ValueError("промпт пресета пустой");
  if (text::length(c.name) > kMaxPresetName) throw ValueError("имя длиннее " + std::to_string(kMaxPresetName) + " символов");
  if (text::length(c.prompt) > kMaxPresetPrompt)
    throw ValueError("промпт длиннее " + std::to_string(kMaxPresetPrompt) + " символов");
  return c;
}

Json preset_map(const std::string& id, const Cleaned& c, bool builtin) {
  return Transform{id, c.name, c.prompt, c.hotkey, builtin}.as_dict();
}

}  // namespace

Json Transform::as_dict() const {
  return Json{{"id", id}, {"name", name}, {"prompt", prompt}, {"hotkey", hotkey}, {"source", builtin ? "builtin" : "custom"}};
}

const std::vector<Transform>& default_transforms() {
  static const std::vector<Transform> kDefaults{
      {"polish", "Полировка",
       "Улучши читаемость и связность, исправь грамматику и пунктуацию, сохрани смысл, факты и стиль. Не добавляй "
       "ничего нового.",
       "win+alt+1", true},
      {"shorter", "Короче", "Сократи текст, оставь только суть, убери воду и повторы. Сохрани ключевые факты.",
       "win+alt+2", true},
      {"rephrase", "Переформулировать",
       "Переформулируй текст другими словами, сохранив смысл и факты. Сделай формулировки яснее.", "win+alt+3", true},
      {"bullets", "Списком",
       "Преобразуй текст в аккуратный маркированный список ключевых пунктов. Без вступлений и выводов.", "", true},
  };
  return kDefaults;
}

// Works byte by byte: each run of bytes other than a-z and 0-9 becomes one dash, and dashes at the
// ends are cut. "My Preset 2" gives "my-preset-2" and "Email: ответ" gives "email". A name
// entirely in Cyrillic leaves nothing, so it becomes "t".
std::string transform_slug(std::string_view name) {
  const std::string lowered = text::lower(text::strip(name));
  std::string out;
  bool in_run = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  out = text::strip(out, "-");
  return out.empty() ? "t" : out;
}

Transforms::Transforms(std::optional<fs::path> user_path, bool enabled) : enabled_(enabled) {
  if (user_path && !user_path->empty()) user_path_ = std::move(user_path);
  // No lock is needed here, as no other thread can hold the object during construction.
  _load();
}

void Transforms::_load() {
  if (!user_path_) return;
  std::error_code ec;
  // A missing file is the normal first run: the layer stays empty and nothing is marked to be set
  // aside.
  if (!fs::exists(*user_path_, ec)) return;
  try {
    const Json doc = loads(read_file(*user_path_));
    if (!doc.is_object()) throw JsonError("верхний уровень не объект");
    // A missing key means an empty list, but a value of the wrong type throws, so the whole file
    // is treated as unreadable instead of being half used.
    const auto list = [&](const char* key) {
      auto it = doc.find(key);
      if (it == doc.end()) return Json::array();
      if (!it->is_array()) throw JsonError(std::string("\"") + key + "\" не массив");
      return *it;
    };
    std::vector<Json> user;
    // Entries without a usable id are dropped here, because the merge and the edits read e["id"]
    // without checking that it exists.
    for (const Json& e : list("transforms"))
      if (e.is_object() && e.contains("id") && truthy(e["id"])) user.push_back(e);
    std::set<std::string> removed;
    for (const Json& id : list("removed")) removed.insert(text_form(id));
    user_ = std::move(user);
    removed_ = std::move(removed);
  } catch (const std::exception& e) {
    logger().warning("transforms: не прочитал %s (%s) — пользовательский слой пуст", path_utf8(*user_path_), e.what());
    user_.clear();
    removed_.clear();
    // The unreadable file is left where it is for now; the next save moves it away before writing
    // a new one.
    set_aside_pending_ = true;
  }
}

// Called with the lock held. A failed write is only logged: the edit stays in memory and is
// written again with the next successful save.
void Transforms::_save() {
  if (!user_path_) return;
  Json removed = Json::array();
  for (const auto& id : removed_) removed.push_back(id);  // byte order of UTF-8 is code-point order
  Json list = Json::array();
  for (const auto& e : user_) list.push_back(e);
  const Json doc{{"transforms", std::move(list)}, {"removed", std::move(removed)}};
  try {
    // This has to come before the write, which would otherwise replace the user's unreadable file.
    // If setting aside throws, the flag stays set and the write is skipped, so the next save tries
    // again.
    if (set_aside_pending_) {
      const fs::path bad = user_layer::set_aside(*user_path_);
      if (!bad.empty())
        logger().warning("transforms: нечитаемый %s отложен как %s", path_utf8(*user_path_), path_utf8(bad));
      set_aside_pending_ = false;
    }
    user_layer::write(*user_path_, dumps(doc, DumpOptions::indented(2)));
  } catch (const std::exception& e) {
    logger().warning("transforms: не сохранил %s: %s", path_utf8(*user_path_), e.what());
  }
}

// The caller must hold the lock. Built-ins come first in their fixed order, an override takes the
// place of its built-in, and other user entries follow in stored order.
std::vector<Transform> Transforms::_effective() const {
  std::vector<Transform> out;
  for (const auto& t : default_transforms())
    if (!removed_.count(t.id)) out.push_back(t);
  for (const Json& e : user_) {
    Transform t;
    t.id = text_form(e["id"]);
    t.name = member_text(e, "name");
    if (t.name.empty()) t.name = t.id;
    t.prompt = member_text(e, "prompt");
    t.hotkey = member_text(e, "hotkey");
    // Derived from the id, not from where the entry was stored, so an edited built-in still counts
    // as one.
    t.builtin = is_builtin_id(t.id);
    // Matching by id also settles duplicates in the file: the later entry replaces the earlier
    // one, at the earlier one's position.
    auto same = std::find_if(out.begin(), out.end(), [&](const Transform& x) { return x.id == t.id; });
    if (same != out.end()) {
      *same = std::move(t);
    } else {
      out.push_back(std::move(t));
    }
  }
  return out;
}

std::vector<Json> Transforms::items() {
  std::lock_guard lock(lock_);
  std::vector<Json> out;
  for (const auto& t : _effective()) out.push_back(t.as_dict());
  return out;
}

std::optional<Transform> Transforms::get(const std::string& tid) {
  // The merged list is a temporary of this call, so the preset can be moved out of it without
  // touching the store.
  std::lock_guard lock(lock_);
  for (auto& t : _effective())
    if (t.id == tid) return std::move(t);
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Transforms::hotkey_bindings() {
  std::lock_guard lock(lock_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : _effective())
    if (!text::strip(t.hotkey).empty()) out.emplace_back(t.id, t.hotkey);
  return out;
}

Json Transforms::add(std::optional<std::string> name, std::optional<std::string> prompt,
                     std::optional<std::string> hotkey) {
  // Validation runs before the lock and before any change, so a refused preset leaves both memory
  // and file as they were.
  const Cleaned c = _validate(name, prompt, hotkey);
  std::lock_guard lock(lock_);
  std::set<std::string> taken;
  for (const auto& t : _effective()) taken.insert(t.id);
  const std::string base = transform_slug(c.name);
  std::string id = base;
  // The numbering starts at 2: with "email" taken the next is "email-2", then "email-3". Cyrillic
  // names share the base "t" and so become "t", "t-2" and so on.
  for (int n = 2; taken.count(id); ++n) id = base + "-" + std::to_string(n);
  user_.push_back(Json{{"id", id}, {"name", c.name}, {"prompt", c.prompt}, {"hotkey", c.hotkey}});
  _save();
  return preset_map(id, c, false);
}

Json Transforms::update(const std::string& tid, std::optional<std::string> name, std::optional<std::string> prompt,
                        std::optional<std::string> hotkey) {
  const Cleaned c = _validate(name, prompt, hotkey);
  std::lock_guard lock(lock_);
  const auto effective = _effective();
  // Checked against the merged list, since a built-in that was never edited has no entry in user_
  // yet is open to editing.
  if (std::none_of(effective.begin(), effective.end(), [&](const Transform& t) { return t.id == tid; }))
    throw ValueError("пресет " + tid + " не найден");
  auto entry = std::find_if(user_.begin(), user_.end(), [&](const Json& e) { return text_form(e["id"]) == tid; });
  if (entry != user_.end()) {
    (*entry)["name"] = c.name;
    (*entry)["prompt"] = c.prompt;
    (*entry)["hotkey"] = c.hotkey;
  } else {
    // The first edit of a built-in lands here: an entry with the same id now overrides the
    // default, which itself never changes.
    user_.push_back(Json{{"id", tid}, {"name", c.name}, {"prompt", c.prompt}, {"hotkey", c.hotkey}});
  }
  // A loaded file may list an id as removed and also hold an entry for it; the edit clears the
  // mark.
  removed_.erase(tid);
  _save();
  return preset_map(tid, c, is_builtin_id(tid));
}

bool Transforms::remove(const std::string& tid) {
  std::lock_guard lock(lock_);
  std::erase_if(user_, [&](const Json& e) { return text_form(e["id"]) == tid; });
  // Erasing the override isn't enough for a built-in: without this mark the default would show up
  // again at the next read.
  if (is_builtin_id(tid)) removed_.insert(tid);
  _save();
  return true;
}

TransformEngine::TransformEngine(std::shared_ptr<LLMBackend> local, std::shared_ptr<LLMBackend> cloud,
                                 TransformSettings settings, const Clock* clock)
    : local(std::move(local)),
      cloud(std::move(cloud)),
      settings(std::move(settings)),
      clock_(clock ? *clock : system_clock()) {}

// The setting is asked at each call, so switching strict local mode on takes effect at the next
// run without rebuilding the engine. With no callback, the mode counts as off.
std::shared_ptr<LLMBackend> TransformEngine::usable_cloud() const {
  if (!cloud) return nullptr;
  if (settings.strict_local && settings.strict_local()) return nullptr;  // the live setting
  return cloud;
}

bool TransformEngine::is_active() { return settings.enabled && (local || usable_cloud()); }

// Checks the input first, then tries local and hosted in that order. Early refusals return before
// the clock starts and leave the latency at its default. The text is copied into the result at
// once, so even a refused run carries it.
TransformResult TransformEngine::run(const std::string& prompt, const std::string& text, TransformOnBackend on_backend) {
  TransformResult r;
  r.before = text;
  if (text::strip(prompt).empty()) {
    r.reason = "empty_prompt";
    return r;
  }
  if (text::strip(text).empty()) {
    r.reason = "no_selection";
    return r;
  }
  // Decided once per run: this pointer both answers the check below and serves the fallback later.
  const auto hosted = usable_cloud();
  if (!settings.enabled || (!local && !hosted)) {
    r.reason = "no_backends";
    return r;
  }
  // Cutting the selection would replace it by a shortened rewrite and lose the rest.
  if (settings.max_chars > 0 && text::length(text) > static_cast<std::size_t>(settings.max_chars)) {
    r.reason = "too_long";
    return r;
  }
  const auto [system, user] = build_messages(prompt, text);
  const double t0 = clock_.perf_counter();
  const auto finish = [&](bool ok, std::string after, std::string backend, bool used_cloud, const char* reason) {
    r.ok = ok;
    r.after = std::move(after);
    r.backend = std::move(backend);
    r.used_cloud = used_cloud;
    r.reason = reason;
    // Measured from before the first attempt, so a hosted answer's latency includes the time lost
    // on a failed local one.
    r.latency_ms = (clock_.perf_counter() - t0) * 1000.0;
    return r;
  };

  if (local) {
    const std::string name = local->name();
    // Reported before the generation starts, so a run that falls back calls this twice: first with
    // false, then with true.
    if (on_backend) on_backend(name, false);
    try {
      std::string answer = sanitize(local->generate(system, user, settings.local_timeout));
      // Judged after the clean-up: an answer that is just a pair of quotes becomes empty and moves
      // on to the hosted backend like a failure.
      if (!answer.empty()) return finish(true, std::move(answer), name, false, "ok");
      logger().warning("transforms: локальная LLM вернула пусто — пробую облако (если есть)");
    } catch (const LLMError& e) {
      logger().warning("transforms: локальная LLM недоступна (%s) — пробую облако", loggable(e));
    }
  }
  // Without a hosted backend, an empty local answer and a failed one both end as "error";
  // "empty_answer" is given only after the hosted backend replied.
  if (!hosted) return finish(false, "", "", false, "error");
  const std::string name = hosted->name();
  if (on_backend) on_backend(name, true);
  std::string answer;
  try {
    answer = sanitize(hosted->generate(system, user, settings.cloud_timeout));
  } catch (const LLMError& e) {
    logger().warning("transforms: облако тоже недоступно: %s", loggable(e));
    return finish(false, "", "", false, "error");
  }
  if (answer.empty()) return finish(false, "", "", false, "empty_answer");
  return finish(true, std::move(answer), name, true, "ok");
}

}  // namespace core
