// transforms.cpp: the transform presets as this build answers them, the last transform with
// its token diff, and the snippets.
#include "core/bridge/handlers/transforms.hpp"

#include "base/pyval.hpp"
#include "base/textdiff.hpp"
#include "base/value_error.hpp"
#include "core/bridge/handlers/common.hpp"
#include "base/outcome.hpp"
#include "core/cleanup/snippets.hpp"
#include "core/llm/transforms.hpp"

namespace core {

namespace {
// Text of the ValueError that _require_transforms throws, so adding, updating and removing a
// preset all fail with the same message.
constexpr const char* kNoTransforms = "трансформы недоступны (ядро без IPC-оверлея)";
}  // namespace

// The lambdas hold a plain `this`, so these handlers must outlive the router's use of them.
void TransformHandlers::register_keys(AppBridge& router) {
  namespace f = ipc_fields;
  router.route("get:transforms", [this](const Json&) { return transforms_view(); });
  router.route("get:last_transform", [this](const Json&) { return last_transform_view(); });
  router.route("cmd:transform_add", [this](const Json& r) {
    // The request calls the field "title"; from here on it is the `name` parameter.
    return transform_add(f::text(r, "title"), f::text(r, "prompt"), f::text(r, "hotkey"));
  });
  router.route("cmd:transform_update", [this](const Json& r) {
    return transform_update(f::text(r, "tid"), f::text(r, "title"), f::text(r, "prompt"), f::text(r, "hotkey"));
  });
  router.route("cmd:transform_remove", [this](const Json& r) { return transform_remove(f::text(r, "tid")); });
  router.route("get:snippets", [this](const Json&) { return snippets_view(); });
  router.route("cmd:snippet_add",
               [this](const Json& r) { return snippet_add(f::text(r, "trigger"), f::text(r, "text")); });
  router.route("cmd:snippet_remove", [this](const Json& r) { return snippet_remove(f::text(r, "trigger")); });
}

// Answers without a store too: "available" is false and "items" is an empty array, while "enabled"
// still comes from the configuration, so the two flags can differ.
Json TransformHandlers::transforms_view() const {
  const auto& store = opt_.transforms;
  Json items = Json::array();
  if (store)
    for (auto& item : store->items()) items.push_back(std::move(item));
  return Json{{"available", store != nullptr}, {"enabled", ctx_.cfg()->transforms.enabled}, {"items", items}};
}

// The reference stays valid as long as this object does, because opt_ is const and shares
// ownership of the store.
Transforms& TransformHandlers::_require_transforms() const {
  if (!opt_.transforms) throw ValueError(kNoTransforms);
  return *opt_.transforms;
}

// The push carries its type and no presets; a page gets the new list by asking get:transforms.
void TransformHandlers::_after_transforms_change() const { ctx_.push(Json{{"type", "transforms"}}, "трансформы"); }

Json TransformHandlers::transform_add(const std::string& name, const std::string& prompt, const std::string& hotkey) {
  Json entry = _require_transforms().add(name, prompt, hotkey);
  _after_transforms_change();
  return reply::ok({{"entry", std::move(entry)}});
}

Json TransformHandlers::transform_update(const std::string& tid, const std::string& name, const std::string& prompt,
                                         const std::string& hotkey) {
  Json entry = _require_transforms().update(tid, name, prompt, hotkey);
  _after_transforms_change();
  return reply::ok({{"entry", std::move(entry)}});
}

Json TransformHandlers::transform_remove(const std::string& tid) {
  // An id that removes nothing is no error here: the push still goes out and the reply is ok, with
  // "removed" false.
  const bool removed = _require_transforms().remove(tid);
  _after_transforms_change();
  return reply::ok({{"removed", removed}});
}

void TransformHandlers::set_last_transform(const Json& info) {
  // A key that is absent or null becomes an empty string and other values go through to_text, so
  // the record's three fields are strings whatever `info` holds.
  auto field = [&](const char* k) {
    auto it = info.find(k);
    return it == info.end() || it->is_null() ? std::string() : to_text(*it);
  };
  Json record = {{"name", field("name")}, {"before", field("before")}, {"after", field("after")}};
  {
    std::lock_guard lock(last_mu_);
    last_transform_ = record;
  }
  // Sent after the record is stored and the lock released: a page that answers the push with
  // get:last_transform finds this run or a newer one.
  ctx_.push(Json{{"type", "transform"}, {"name", record["name"]}}, "трансформ");
}

Json TransformHandlers::last_transform_view() const {
  // Copied out first, so that a long diff is computed without making set_last_transform wait for
  // the lock.
  Json record;
  {
    std::lock_guard lock(last_mu_);
    record = last_transform_;
  }
  std::string before = record["before"], after = record["after"];
  Json diff = Json::array();
  // An empty result counts as no transform: before "abc" with after "" gives "has" false and an
  // empty diff, not a deletion of "abc". The initial record answers the same way.
  if (!after.empty())
    for (const auto& seg : inline_diff(before, after)) diff.push_back(Json{{"op", seg.op}, {"text", seg.text}});
  return Json{{"name", record["name"]}, {"before", before}, {"after", after}, {"diff", diff}, {"has", !after.empty()}};
}

Json TransformHandlers::snippets_view() const {
  const auto& snippets = opt_.snippets;
  Json items = Json::array();
  if (snippets)
    for (const auto& s : snippets->all()) items.push_back(s.to_json());
  return Json{{"available", snippets != nullptr}, {"enabled", ctx_.cfg()->snippets.enabled}, {"items", items}};
}

// Unlike the preset edits, a missing store gives a failure reply instead of an exception, and a
// successful change pushes nothing from here.
Json TransformHandlers::snippet_add(const std::string& trigger, const std::string& text) {
  if (!opt_.snippets) return reply::fail("недоступно");
  return reply::ok({{"entry", opt_.snippets->add(trigger, text).to_json()}});
}

Json TransformHandlers::snippet_remove(const std::string& trigger) {
  if (!opt_.snippets) return reply::fail("недоступно");
  return reply::ok({{"removed", opt_.snippets->remove(trigger)}});
}

}  // namespace core
