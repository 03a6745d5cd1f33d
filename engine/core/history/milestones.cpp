// milestones.cpp: the two threshold tables and the state file.
#include "core/history/milestones.hpp"

#include <system_error>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "base/pyval.hpp"
#include "base/text.hpp"

namespace core {

namespace fs = std::filesystem;

Json Milestone::as_dict() const {
  Json j = Json::object();
  j["key"] = key;
  j["title"] = title;
  j["detail"] = detail;
  return j;
}

namespace milestones {

namespace {

struct Row {
  long long threshold;
  const char* title;
  const char* detail;
};

// Rows must stay in ascending threshold order, because results come out in table order and callers
// take the last one as the most significant. The threshold is also part of the saved key: changing
// 7 to 8 turns "streak_7" into "streak_8", which no existing state file holds, so it would be
// announced again.
constexpr Row kStreak[] = {
    {3, "3 дня подряд", "Quillory прижился — пройден главный рубеж первой недели."},
    {7, "Неделя без пропусков", "Семь дней подряд с диктовкой."},
    {14, "Две недели подряд", "Привычка закрепилась."},
    {30, "Месяц каждый день", "30 дней подряд — это уже образ жизни."},
};

constexpr Row kCount[] = {
    {10, "10 диктовок", "Первая десятка позади."},
    {50, "50 диктовок", "Полсотни — Quillory в ежедневном деле."},
    {100, "100 диктовок", "Сотня диктовок голосом."},
    {500, "500 диктовок", "Пятьсот — голос вместо клавиатуры."},
    {1000, "1000 диктовок", "Тысяча диктовок. Внушительно."},
};

// Tests every row instead of stopping at the best one: a streak of 8 gives "streak_3" and
// "streak_7". A value below the first threshold, zero and negatives included, adds nothing.
template <std::size_t N>
void _add(std::vector<Milestone>& out, const Row (&rows)[N], const char* prefix, long long value) {
  for (const Row& r : rows) {
    if (value >= r.threshold) out.push_back({prefix + std::to_string(r.threshold), r.title, r.detail});
  }
}

}  // namespace

std::vector<Milestone> reached(long long streak, long long total) {
  std::vector<Milestone> out;
  _add(out, kStreak, "streak_", streak);
  _add(out, kCount, "count_", total);
  return out;
}

// With streak 0, total 60 and "count_10" already achieved, only "count_50" is returned. `achieved`
// is not changed, so the caller has to add the new keys and save them.
std::vector<Milestone> evaluate(long long streak, long long total, const std::set<std::string>& achieved) {
  std::vector<Milestone> out;
  for (auto& m : reached(streak, total)) {
    if (!achieved.count(m.key)) out.push_back(std::move(m));
  }
  return out;
}

std::set<std::string> load_achieved(const fs::path& path) {
  std::set<std::string> keys;
  if (path.empty()) return keys;
  const auto bytes = try_read_file(path);
  if (!bytes) return keys;
  Json data;
  try {
    data = loads(*bytes);
  } catch (const JsonError&) {
    return keys;
  }
  if (!data.is_object()) return keys;
  const auto it = data.find("achieved");
  if (it == data.end()) return keys;
  const Json& a = *it;
  if (a.is_array()) {
    for (const Json& k : a) keys.insert(py_str(k));
  } else if (a.is_object()) {
    for (const auto& [k, _] : a.items()) keys.insert(k);  // iterating a map gives its keys
  } else if (a.is_string()) {
    // A bare string is split into one key per code point, so "ab" gives "a" and "b", as a Python
    // set built from a string would.
    for (char32_t c : text::decode_utf8(a.get_ref<const std::string&>())) keys.insert(text::encode_utf8(c));
  }
  return keys;
}

void save_achieved(const fs::path& path, const std::set<std::string>& keys) {
  if (path.empty()) return;
  try {
    if (path.has_parent_path()) {
      // The error_code overload keeps a folder failure from throwing filesystem_error, which the
      // handler below does not catch; it is rethrown as FsError so that it ends in the same
      // warning as a failed write.
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) throw FsError(os_error_text(ec.value(), path.parent_path()), ec.value());
    }
    Json data = Json::object();
    // Set before the loop so that an empty set is still written as an empty array.
    data["achieved"] = Json::array();
    for (const auto& k : keys) data["achieved"].push_back(k);  // std::set keeps code-point order
    atomic_write(path, dumps(data));
  } catch (const FsError& e) {
    log::get("orvel.milestones").warning("milestones: не сохранил состояние: %s", e.what());
  }
}

// Does not look at the content: a damaged file gives true here while load_achieved returns an
// empty set for it.
bool state_exists(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

}  // namespace milestones

}  // namespace core
