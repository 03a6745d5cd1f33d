// The desktop shell's entry: picks the platform layers and runs the shell.
#include <iostream>

#include "app/content_policy.hpp"
#include "app/shell_app.hpp"
#include "app/updater.hpp"
#include "platform/gtk/gtk_web_host.hpp"
#include "platform/platform_os.hpp"
#include "webhost/assets.hpp"

// The lambdas below hold references to `os` and `assets`, and the app refers to the host and the
// updater, so these must outlive the app. Declaring the app last has it destroyed first.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto os = shell::make_platform_os();
  auto host = shell::make_gtk_web_host(argc, argv);
  // The hashes must come from the same embedded bundle that is served, or the policy would block
  // its inline scripts.
  const shell::AssetServer assets(shell::embedded::assets(),
                                  shell::policy_with_script_hashes(shell::base_policy(false), shell::embedded::script_hashes()));
  // Without a data folder the updater gets an empty path.
  auto data = os->data_dir();
  shell::Updater updater(
      shell::build_update_settings(), shell::https_fetch(std::nullopt),
      [&os](const std::filesystem::path& package) { return os->install_update(package); },
      data ? data->path / "updates" : std::filesystem::path());
  shell::ShellApp app(*os, *host, shell::Diagnostics{std::cout, std::cerr},
                      [&assets](const std::string& path) { return assets.serve(path); }, &updater);
  return app.run(args);
}
