// Shell start to its first window shown: the whole start of the real shell (GTK, the five web
// views, tray, engine start, page addresses) up to the moment the first window is mapped,
// before any page has loaded. One measurement per run, printed in milliseconds; the engine is
// the real one (build/sidecar/quillory) or a stand-in that only sleeps. Needs a display.
//   bench_shell_start real|fake
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/content_policy.hpp"
#include "app/shell_app.hpp"
#include "platform/gtk/gtk_web_host.hpp"
#include "../offline_config.hpp"
#include "scratch_os.hpp"
#include "webhost/assets.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = Clock::now();
  const std::string mode = argc > 1 ? argv[1] : "fake";
  const fs::path root = fs::temp_directory_path() / ("quillory-bench-start-" + std::to_string(::getpid()));
  fs::create_directories(root / "app" / "sidecar");
  fs::create_directories(root / "data");
  // The engine's data folder is the scratch one too (XDG_DATA_HOME/Orvel), and its
  // config.local.toml there keeps it off the maker's server.
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  fs::create_directories(root / "data" / "Orvel");
  std::ofstream(root / "data" / "Orvel" / "config.local.toml") << bench::offline_config();
  if (mode == "real") {
    fs::create_symlink(QUILLORY_ENGINE_BINARY, root / "app" / "sidecar" / "quillory");
  } else {
    std::ofstream(root / "app" / "sidecar" / "quillory") << "#!/bin/sh\nexec sleep 60\n";
    fs::permissions(root / "app" / "sidecar" / "quillory", fs::perms::owner_all);
  }
  bench::ScratchOS os(root);
  auto host = shell::make_gtk_web_host(argc, argv);
  const shell::AssetServer assets(shell::embedded::assets(),
                                  shell::policy_with_script_hashes(shell::base_policy(false), shell::embedded::script_hashes()));
  std::ostringstream out, err;
  shell::ShellApp app(os, *host, shell::Diagnostics{out, err}, [&assets](const std::string& p) { return assets.serve(p); });
  // The first window is mapped when the main loop has handled the show: measure there.
  double shown_ms = -1;
  std::pair<double*, Clock::time_point> probe{&shown_ms, t0};
  g_timeout_add(1, [](gpointer data) -> gboolean {
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
      GtkWindow* w = GTK_WINDOW(l->data);
      if (gtk_widget_get_mapped(GTK_WIDGET(w)) && std::string(gtk_window_get_title(w)) == "Quillory — настройка") {
        auto* p = static_cast<std::pair<double*, Clock::time_point>*>(data);
        *p->first = std::chrono::duration<double, std::milli>(Clock::now() - p->second).count();
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_CONTINUE;
  }, &probe);
  app.run({});
  std::printf("%s engine: first window shown after %.1f ms\n", mode.c_str(), shown_ms);
  std::error_code ec;
  fs::remove_all(root, ec);
  return shown_ms < 0;
}
