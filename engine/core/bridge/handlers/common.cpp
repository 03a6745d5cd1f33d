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
  std::optional<std::int64_t> v = it->is_array() || it->is_object() ? std::nullopt : try_to_int(*it);
  if (!v) throw ValueError(std::string(name) + ": ожидается целое число");
  return *v;
}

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
  auto it = entry.find("status");
  if (it != entry.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    if (s == "failed") return "error";
    if (s == "cancelled") return "cancel";
  }
  return "done";
}

std::string member_text(const Json& entry, const char* name, const std::string& dflt) {
  auto it = entry.find(name);
  if (it == entry.end() || ipc_fields::empty_like(*it)) return dflt;
  return to_text(*it);
}

}  // namespace ipc_app_detail
}  // namespace core
