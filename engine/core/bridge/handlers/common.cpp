/*
 * Turns loosely typed request members and history entries into plain values for the handler
 * groups. One emptiness test decides in both halves when a default applies. Request readers look a
 * member up by name and leave the request unchanged; history helpers answer an unusable stamp or
 * status with a fallback value.
 */
#include "core/bridge/handlers/common.hpp"

#include <cstdio>

#include "base/pyval.hpp"
#include "base/value_error.hpp"
#include "core/history/stats.hpp"

namespace core {

namespace ipc_fields {

bool empty_like(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  // An unsigned value above the long long range wraps to a negative number, not to 0, so it still
  // counts as present.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get<std::string>().empty();
  return v.empty();  // arrays and objects
}

std::string text(const Json& req, const char* name) {
  auto it = req.find(name);
  if (it == req.end() || empty_like(*it)) return {};
  return to_text(*it);
}

// Any non-empty text counts as set, so "0" and "false" give true while the number 0 gives false.
bool flag(const Json& req, const char* name) {
  auto it = req.find(name);
  return it != req.end() && !empty_like(*it);
}

Json as_sent(const Json& req, const char* name) {
  auto it = req.find(name);
  return it == req.end() ? Json(nullptr) : *it;
}

long long integer(const Json& req, const char* name, long long dflt) {
  auto it = req.find(name);
  if (it == req.end() || empty_like(*it)) return dflt;
  // A non-empty array or object skips the conversion and ends in the ValueError, so [5] is
  // refused, not read as 5.
  std::optional<std::int64_t> v = it->is_array() || it->is_object() ? std::nullopt : try_to_int(*it);
  if (!v) throw ValueError(std::string(name) + ": ожидается целое число");
  return *v;
}

// Only empty-like values are replaced: a member sent as "a" comes back as that string, so the
// caller must still check the type.
Json list(const Json& req, const char* name) {
  Json v = as_sent(req, name);
  return empty_like(v) ? Json::array() : v;
}

Json object(const Json& req, const char* name) {
  Json v = as_sent(req, name);
  return empty_like(v) ? Json::object() : v;
}

}  // namespace ipc_fields

namespace ipc_app_detail {

log::Logger& logger() { return log::get("orvel.ipc_app"); }

std::string stamp_ymd(const Json& ts) {
  const auto day = stats::parse_day(ts);
  return day ? day->iso() : "";
}

std::string stamp_hhmm(const Json& ts) {
  if (!stats::parse_day(ts)) return "";
  return iso_hour_minute(to_text(ts));
}

const char* status_row(const Json& entry) {
  const Json* status = entry_member(entry, EntryKey::Status);
  if (status && status->is_string()) {
    switch (status_of(status->get_ref<const std::string&>())) {
      case EntryStatus::Failed: return "error";
      case EntryStatus::Cancelled: return "cancel";
      case EntryStatus::Inserted:
      case EntryStatus::Other: break;
    }
  }
  // A missing or non-text status lands here too, as do Inserted and Other.
  return "done";
}

std::string member_text(const Json& entry, EntryKey key, const std::string& dflt) {
  const Json* member = entry_member(entry, key);
  if (!member || ipc_fields::empty_like(*member)) return dflt;
  return to_text(*member);
}

}  // namespace ipc_app_detail
}  // namespace core
