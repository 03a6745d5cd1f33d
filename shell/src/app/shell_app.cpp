/*
 * Connects the host's callbacks to the engine process, the tray and the page bridge. run fixes the
 * endpoint, then enters the host, which calls setup, serves pages and bridge requests, and reports
 * the exit. The endpoint is shared by the window addresses and the engine's environment, so both
 * sides agree on port and token. The engine's process and start outcome are kept in two members
 * that setup fills and core_status reads.
 */
#include "app/shell_app.hpp"

#include <variant>

#include "app/window_behaviour.hpp"
#include "app/window_table.hpp"

namespace shell {

ShellApp::ShellApp(PlatformOS& os, WebHost& host, Diagnostics diag, AssetSource assets, UpdateService* updater)
    : os_(os),
      host_(host),
      diag_(diag),
      assets_(std::move(assets)),
      bridge_(host, [this](const std::string& name, const Json&) { return command(name); }, updater) {}

int ShellApp::run(const std::vector<std::string>& args) {
  // Must come before windows() below, which writes this endpoint into the page addresses.
  endpoint_ = choose_endpoint(os_, diag_.err);
  WebHost::Callbacks callbacks;
  callbacks.setup = [this] { return setup(); };
  callbacks.on_exit = [this] { on_exit(); };
  // The overlay is answered here and never reaches hide_on_close.
  callbacks.close_requested = [this](const std::string& label) {
    if (label == "overlay") return false;
    return hide_on_close(host_, label);
  };
  // A second start only shows the main window; its arguments are not used.
  callbacks.second_instance = [this](const std::vector<std::string>&, const std::string&) { show_window(host_, "main"); };
  callbacks.serve = assets_;
  callbacks.bridge = [this](const std::string& label, const Json& request, BridgeReply reply) {
    bridge_.handle(label, request, reply);
  };
  return host_.run(kAppId, args, windows(), std::move(callbacks));
}

std::vector<WindowSpec> ShellApp::windows() const {
  std::vector<WindowSpec> table = window_table();
  if (!endpoint_.token) return table;
  // Each page's first load already carries its engine address: a page never starts on the
  // default port without a token, and no window depends on being navigated later.
  const std::string query = endpoint_query(endpoint_);
  // Plain appending, unlike with_query, so a page in the table must not have a query or fragment
  // of its own.
  for (WindowSpec& spec : table) spec.page += "?" + query;
  return table;
}

std::optional<std::string> ShellApp::setup() {
  prepare_overlay(host_);
  TrayActions actions;
  actions.open_data_folder = [this] { open_data_folder(os_); };
  actions.quit = [this] { host_.exit(0); };
  // The tray comes before the engine, so this early return leaves no process behind.
  if (auto error = host_.build_tray(tray_spec(host_, actions))) return error;
  spawn_sidecar(os_, endpoint_, sidecar_, spawn_, diag_);
  inject_ipc_endpoint();

  // The marker may be in the data folder or in the engine folder; either one is enough to open
  // "main" instead of "onboarding".
  bool done = false;
  if (auto data = os_.data_dir()) done = is_onboarding_done(data->path);
  auto folder = engine_folder(os_);
  if (auto* dir = std::get_if<std::filesystem::path>(&folder)) done = is_onboarding_done(*dir) || done;
  const std::string first = done ? "main" : "onboarding";
  if (host_.exists(first)) {
    (void)host_.show(first);
    (void)host_.focus(first);
  }
  return std::nullopt;
}

void ShellApp::inject_ipc_endpoint() {
  if (!endpoint_.token) return;
  const std::string query = endpoint_query(endpoint_);
  for (const WindowSpec& spec : window_table()) {
    const std::string& label = spec.label;
    if (!host_.exists(label)) continue;
    // A window whose address cannot be read yet gets its own page with the endpoint.
    const std::string url = host_.url(label).value_or(page_address(host_.origin(), spec));
    auto next = with_query(url, query);
    // A window that already has the right address is skipped, since navigating would load its page
    // again; "about" addresses yield no `next` and are skipped too.
    if (!next || *next == url) continue;
    if (!host_.navigate(label, *next))
      diag_.err << "quillory: IPC-эндпоинт не передан окну " << label << ": навигация не удалась\n" << std::flush;
  }
}

void ShellApp::on_exit() { stop_sidecar(sidecar_); }

// A JSON null means the command ran and has no result, while nullopt means the name is unknown.
std::optional<Json> ShellApp::command(const std::string& name) {
  if (name == "core_status") return core_status(os_, sidecar_, spawn_);
  if (name == "open_data_folder") {
    open_data_folder(os_);
    return Json(nullptr);
  }
  return std::nullopt;
}

}  // namespace shell
