// The floor of the memory benchmark: the smallest WebKitGTK program (one GTK window the size
// of the shell's main window, one web view showing a one-line page) in the drawing environment
// the shell sets for its shared web process, read as the PSS of its UI, network and web
// processes in the same way and at the same moments as bench_shell_memory. What the shell
// takes above this is ours; this much is the web engine's own. Needs a display.
//   bench_shell_memory_floor [SETTLE_SECONDS]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pss.hpp"

namespace {

struct Run {
  std::vector<int> checkpoints;  // seconds after the main loop starts
  std::size_t next = 0;
  int started = 0;
};

/// The shell's settings for its shared web process, set before GTK and WebKit start (the
/// shell's own function is private to its host); memory.sh compares the web processes'
/// environments of the two, so a drift shows.
void share_process_environment() {
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (std::string(g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "0") return;
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  const int settle = argc > 1 ? std::atoi(argv[1]) : 300;
  for (int t : {15, 30, 60, 120, 180, 240, 300})
    if (t < settle) run.checkpoints.push_back(t);
  run.checkpoints.push_back(settle);

  share_process_environment();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bench_shell_memory_floor: no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 680);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>x</p>", nullptr);
  gtk_widget_show_all(window);

  g_timeout_add_seconds(1, [](gpointer data) -> gboolean {
    auto* r = static_cast<Run*>(data);
    const int now = ++r->started;
    if (now < r->checkpoints[r->next]) return G_SOURCE_CONTINUE;
    const auto ps = bench::process_tree("floor (UI)");
    std::printf("floor: after %3d s: %.1f MiB in %zu processes\n", now, bench::total_mib(ps), ps.size());
    std::fflush(stdout);
    if (++r->next < r->checkpoints.size()) return G_SOURCE_CONTINUE;
    for (const auto& p : ps) std::printf("floor:   %-18s pid %-7d %7.1f MiB\n", p.name.c_str(), p.pid, p.pss_mib);
    std::printf("floor: total %.1f MiB PSS (WebKitGTK alone)\n", bench::total_mib(ps));
    for (const auto& p : ps)
      if (p.name.rfind("WebKitWebProces", 0) == 0) std::printf("floor env: %s\n", bench::webkit_environment(p.pid).c_str());
    std::fflush(stdout);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, &run);
  gtk_main();
  gtk_widget_destroy(window);
  return 0;
}
