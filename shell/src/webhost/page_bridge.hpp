// page_bridge.hpp: the native side of the script object injected into every page. A page's
// call names an operation ("window.show", "dialog.open", "invoke" ...) with its arguments;
// the bridge checks it against the pages' capability for the calling window, runs it and
// answers the page. The shell's own commands pass without a permission.
//
// Threading: `handle` runs on the event-loop thread; the updater works on its own thread and
// its answers are posted back to the event loop.
// Failure: every failure is an error reply to the page; nothing throws out of `handle`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/web_host.hpp"

namespace shell {

/// The updater as the pages use it. Callbacks may come on any thread.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  /// Looks for an update: `done` with an error text, or with null (none) or the update's
  /// `version`, `notes` and `date`.
  virtual void check(std::function<void(std::optional<std::string> error, Json update)> done) = 0;
  /// Downloads, verifies and installs the update found by the last check. `progress` gets
  /// {"event":"started","total":N}, {"event":"progress","chunk":N} and {"event":"finished"}.
  virtual void download_and_install(std::function<void(Json event)> progress,
                                    std::function<void(std::optional<std::string> error)> done) = 0;
};

class PageBridge {
 public:
  /// A shell command by name: its result, or none when the name is not a shell command.
  using Commands = std::function<std::optional<Json>(const std::string& name, const Json& args)>;

  PageBridge(WebHost& host, Commands commands, UpdateService* updater);

  void handle(const std::string& label, const Json& request, const BridgeReply& reply);

 private:
  void window_op(const std::string& label, const std::string& op, const Json& args, const BridgeReply& reply);
  void dialog(const std::string& label, bool save, const Json& args, const BridgeReply& reply);
  void updater_op(const std::string& label, const std::string& op, const Json& args, const BridgeReply& reply);

  WebHost& host_;
  Commands commands_;
  UpdateService* updater_;
};

/// {"ok":true,"data":data} and {"ok":false,"error":text}.
Json ok_reply(const Json& data);
Json error_reply(const std::string& text);

}  // namespace shell
