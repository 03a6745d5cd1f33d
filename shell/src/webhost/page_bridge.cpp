/*
 * Turns a page's JSON request into a call on the host, the shell commands or the updater, and
 * answers through the reply callback. `handle` reads the operation, sends "invoke" straight to the
 * commands, and puts everything else through the permission check before choosing a branch by
 * exact name or prefix. Most branches answer before `handle` returns; the updater's answers come
 * later, posted to the event loop through the host. The host is held by reference and the updater
 * by plain pointer, so both must outlive the bridge.
 */
#include "webhost/page_bridge.hpp"

#include <exception>

#include "app/capability.hpp"
#include "app/window_table.hpp"

namespace shell {

namespace {

// A missing key, a value that is not a string and arguments that are not an object all give the
// fallback, so callers need no checks of their own.
std::string text_arg(const Json& args, const char* key, const std::string& fallback = "") {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

bool known_window(const std::string& label) {
  for (const auto& w : window_table())
    if (w.label == label) return true;
  return false;
}

}  // namespace

Json ok_reply(const Json& data) { return Json{{"ok", true}, {"data", data}}; }
Json error_reply(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }

PageBridge::PageBridge(WebHost& host, Commands commands, UpdateService* updater)
    : host_(host), commands_(std::move(commands)), updater_(updater) {}

void PageBridge::handle(const std::string& label, const Json& request, const BridgeReply& reply) {
  try {
    const std::string op = text_arg(request, "op");
    // Missing arguments become an empty object, so the lookups below find defaults. Arguments of
    // another type make value() throw, which the catch below turns into an error reply.
    const Json args = request.is_object() && request.contains("args") ? request["args"] : Json::object();
    if (op == "invoke") {
      const std::string cmd = text_arg(args, "cmd");
      // An empty command function is treated like an unknown name, so the page gets the "not
      // found" error instead of an exception.
      std::optional<Json> result = commands_ ? commands_(cmd, args.value("args", Json::object())) : std::nullopt;
      if (!result) return reply(error_reply("команда " + cmd + " не найдена"));
      return reply(ok_reply(*result));
    }
    if (auto denied = check_permission(label, op)) return reply(error_reply(*denied));
    if (op == "app.version") return reply(ok_reply(kShellVersion));
    if (op == "app.name") return reply(ok_reply(kProductName));
    if (op == "event.emit") {
      (void)host_.emit(text_arg(args, "event"), args.value("payload", Json(nullptr)));
      return reply(ok_reply(nullptr));
    }
    if (op == "event.emit_to") {
      const std::string target = text_arg(args, "target");
      // An unknown target is skipped, yet the page is still answered with success.
      if (known_window(target))
        (void)host_.send_to_page(target, Json{{"type", "event"},
                                              {"event", text_arg(args, "event")},
                                              {"payload", args.value("payload", Json(nullptr))}});
      return reply(ok_reply(nullptr));
    }
    // The check above has seen the full operation name, so the prefix here only picks the handler;
    // an unknown name under it is refused there.
    if (op.rfind("window.", 0) == 0) return window_op(label, op, args, reply);
    if (op == "dialog.open" || op == "dialog.save") return dialog(label, op == "dialog.save", args, reply);
    if (op.rfind("updater.", 0) == 0) return updater_op(label, op, args, reply);
    if (op == "process.restart") {
      host_.restart();
      return reply(ok_reply(nullptr));
    }
    reply(error_reply("операция " + op + " не поддерживается"));
  } catch (const std::exception& e) {
    reply(error_reply(e.what()));
  }
}

void PageBridge::window_op(const std::string& label, const std::string& op, const Json& args,
                           const BridgeReply& reply) {
  // Without a "label" argument the operation applies to the calling window.
  const std::string target = text_arg(args, "label", label);
  if (op == "window.current") return reply(ok_reply(Json{{"label", label}}));
  // Must come before the check below, which would answer an unknown label with null where the page
  // expects false.
  if (op == "window.exists") return reply(ok_reply(known_window(target) && host_.exists(target)));
  if (!known_window(target)) return reply(ok_reply(nullptr));
  // Window operations never report failure to the page: a failed step is skipped.
  if (op == "window.show") (void)host_.show(target);
  else if (op == "window.hide") (void)host_.hide(target);
  else if (op == "window.unminimize") (void)host_.unminimize(target);
  else if (op == "window.set_focus") (void)host_.focus(target);
  else if (op == "window.minimize") (void)host_.minimize(target);
  else if (op == "window.close") (void)host_.close(target);
  else if (op == "window.start_dragging") (void)host_.start_dragging(target);
  else if (op == "window.is_visible") return reply(ok_reply(host_.exists(target)));
  else return reply(error_reply("операция " + op + " не поддерживается"));
  reply(ok_reply(nullptr));
}

void PageBridge::dialog(const std::string& label, bool save, const Json& args, const BridgeReply& reply) {
  DialogOptions options;
  options.save = save;
  options.title = text_arg(args, "title");
  options.default_path = text_arg(args, "defaultPath");
  // A save dialog yields one path, so "multiple" is ignored for it.
  options.multiple = !save && args.value("multiple", false);
  if (auto it = args.find("filters"); it != args.end() && it->is_array()) {
    for (const Json& f : *it) {
      FileFilter filter;
      filter.name = text_arg(f, "name");
      if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
        for (const Json& e : *ex)
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
      options.filters.push_back(std::move(filter));
    }
  }
  auto chosen = host_.file_dialog(label, options);
  if (!chosen) return reply(error_reply("диалог выбора файла не открылся"));
  // The reply's shape follows the request: no choice gives null, a multiple dialog gives an array
  // even for one file, and a single dialog gives a bare string.
  if (chosen->empty()) return reply(ok_reply(nullptr));
  if (options.multiple) return reply(ok_reply(Json(*chosen)));
  reply(ok_reply(chosen->front()));
}

void PageBridge::updater_op(const std::string& label, const std::string& op, const Json& args,
                            const BridgeReply& reply) {
  if (!updater_) return reply(error_reply("обновление недоступно в этой сборке"));
  // The callbacks may run after this method has returned, so they capture the host pointer and
  // copies of the values, not the bridge or references to the arguments.
  WebHost* host = &host_;
  if (op == "updater.check") {
    // The callback may come on another thread, so the reply is posted to the event loop rather
    // than called directly.
    updater_->check([host, reply](std::optional<std::string> error, Json update) {
      host->post([reply, error, update] { reply(error ? error_reply(*error) : ok_reply(update)); });
    });
    return;
  }
  if (op == "updater.download_and_install") {
    // Sent back unchanged with each progress event, so the page can tell which of its calls the
    // event belongs to; null if it gave none.
    const Json channel = args.value("channel", Json(nullptr));
    updater_->download_and_install(
        [host, label, channel](Json event) {
          host->post([host, label, channel, event] {
            (void)host->send_to_page(label, Json{{"type", "updater"}, {"channel", channel}, {"event", event}});
          });
        },
        [host, reply](std::optional<std::string> error) {
          host->post([reply, error] { reply(error ? error_reply(*error) : ok_reply(nullptr)); });
        });
    return;
  }
  reply(error_reply("операция " + op + " не поддерживается"));
}

}  // namespace shell
