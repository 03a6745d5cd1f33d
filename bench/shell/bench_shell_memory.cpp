// The memory of the whole program at rest: the real shell (this process, with its five page
// windows and the tray) and the real engine with the main window open, read as proportional
// set size (PSS, /proc/<pid>/smaps_rollup) of the shell, the engine and every WebKit helper
// process under the shell. Printed at a few moments up to the settle time, to show the figure
// has settled (seconds after start), then by process. Needs a display.
//   bench_shell_memory shared|separate [SETTLE_SECONDS]
// shared: the shell as it ships, one web process for the windows; separate: a web process per
// window, the shell as it was, measured for comparison.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../offline_config.hpp"
#include "app/content_policy.hpp"
#include "app/shell_app.hpp"
#include "platform/gtk/gtk_web_host.hpp"
#include "pss.hpp"
#include "scratch_os.hpp"
#include "webhost/assets.hpp"

namespace {

namespace fs = std::filesystem;

struct Run {
  std::string mode;
  std::vector<int> checkpoints;  // seconds after the first window
  std::size_t next = 0;
  int started = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.mode = argc > 1 ? argv[1] : "shared";
  const int settle = argc > 2 ? std::atoi(argv[2]) : 300;
  for (int t : {15, 30, 60, 120, 180, 240, 300})
    if (t < settle) run.checkpoints.push_back(t);
  run.checkpoints.push_back(settle);

  const fs::path root = fs::temp_directory_path() / ("quillory-bench-memory-" + std::to_string(::getpid()));
  fs::create_directories(root / "app" / "sidecar");
  fs::create_directories(root / "data" / "Orvel");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The engine stays off the maker's server; the onboarding marker makes the main window the
  // first one shown, as on every start after the first.
  std::ofstream(root / "data" / "Orvel" / "config.local.toml") << bench::offline_config({{"app", {{"onboarding_done", "true"}}}});
  std::ofstream(root / "data" / "config.local.toml") << "[app]\nonboarding_done = true\n";
  fs::create_symlink(QUILLORY_ENGINE_BINARY, root / "app" / "sidecar" / "quillory");

  bench::ScratchOS os(root);
  auto host = shell::make_gtk_web_host(argc, argv, shell::GtkHostOptions{run.mode != "separate"});
  const shell::AssetServer assets(shell::embedded::assets(),
                                  shell::policy_with_script_hashes(shell::base_policy(false), shell::embedded::script_hashes()));
  std::ostringstream out, err;
  shell::ShellApp app(os, *host, shell::Diagnostics{out, err}, [&assets](const std::string& p) { return assets.serve(p); });
  g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
    auto* r = static_cast<Run*>(data);
    const int now = ++r->started;
    if (now < r->checkpoints[r->next]) return G_SOURCE_CONTINUE;
    // The engine is the shell's child "quillory"; a sandbox launcher (bwrap) holds no page.
    const auto ps = bench::process_tree("shell (quillory)");
    std::printf("%s: after %3d s: %.1f MiB in %zu processes\n", r->mode.c_str(), now, bench::total_mib(ps), ps.size());
    std::fflush(stdout);
    if (++r->next < r->checkpoints.size()) return G_SOURCE_CONTINUE;
    for (const auto& p : ps) std::printf("%s:   %-18s pid %-7d %7.1f MiB\n", r->mode.c_str(), p.name.c_str(), p.pid, p.pss_mib);
    std::printf("%s: total %.1f MiB PSS (goal 200 MiB)\n", r->mode.c_str(), bench::total_mib(ps));
    for (const auto& p : ps)
      if (p.name.rfind("WebKitWebProces", 0) == 0)
        std::printf("%s env: %s\n", r->mode.c_str(), bench::webkit_environment(p.pid).c_str());
    std::fflush(stdout);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &run);
  const int code = app.run({});
  std::error_code ec;
  fs::remove_all(root, ec);
  return code;
}
