// shell_app.hpp: the desktop shell's spine: chooses the engine's port and token, builds the
// windows, the tray and the page bridge over a `WebHost`, starts the engine through
// `PlatformOS`, hands every page its engine address, shows the first window, and stops the
// engine when the event loop ends.
//
// Threading: everything runs on the host's event-loop thread but `core_status`, which may be
// called from the page-command dispatch.
// Failure: a failed tray ends the start before the engine is started (the error is returned by
// `setup` and the host stops); every other failure is a diagnostic line or a field of
// `core_status`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/endpoint.hpp"
#include "app/sidecar.hpp"
#include "platform/platform_os.hpp"
#include "platform/web_host.hpp"
#include "webhost/page_bridge.hpp"

namespace shell {

class ShellApp {
 public:
  using AssetSource = std::function<std::optional<ServedAsset>(const std::string& path)>;

  ShellApp(PlatformOS& os, WebHost& host, Diagnostics diag, AssetSource assets, UpdateService* updater = nullptr);

  /// The program: endpoint, host, set-up, event loop, exit. Returns the exit code.
  int run(const std::vector<std::string>& args);

  /// The set-up step (the host calls it once the windows exist): overlay, close handlers,
  /// tray, engine, addresses, first window. An error text stops the program.
  std::optional<std::string> setup();
  /// The window table as the host builds it: every page's address carries the `ws` and
  /// `token` query from its first load on.
  std::vector<WindowSpec> windows() const;
  /// Gives every page window whose address lacks it its `ws` and `token` query (a host that
  /// did not load the table's addresses, or one whose address is not readable yet).
  void inject_ipc_endpoint();
  /// The exit event: terminates the engine and waits for it.
  void on_exit();
  /// The shell's page commands by name; none for any other name.
  std::optional<Json> command(const std::string& name);

  const IpcEndpoint& endpoint() const { return endpoint_; }
  Sidecar& sidecar() { return sidecar_; }
  SpawnState& spawn_state() { return spawn_; }

 private:
  PlatformOS& os_;
  WebHost& host_;
  Diagnostics diag_;
  AssetSource assets_;
  IpcEndpoint endpoint_;
  Sidecar sidecar_;
  SpawnState spawn_;
  PageBridge bridge_;
};

}  // namespace shell
