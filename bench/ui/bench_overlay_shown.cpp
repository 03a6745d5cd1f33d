// From set_status to the overlay mapped on the X server, on GTK (run under xvfb-run): at most
// one 80 ms tick plus layout is the goal. The window is watched over a connection of our own,
// as another program would see it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ui/overlay.hpp"

namespace {

Window find_named(Display* d, Window w, const char* name) {
  char* got = nullptr;
  if (XFetchName(d, w, &got) && got) {
    const bool match = std::strcmp(got, name) == 0;
    XFree(got);
    if (match) return w;
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(d, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

}  // namespace

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  ui::Overlay overlay(true, "br");
  overlay.start();
  if (!overlay.enabled()) return 1;
  overlay.recording();
  Window pill = 0;
  for (int i = 0; i < 200 && !pill; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pill = find_named(d, DefaultRootWindow(d), "Quillory overlay");
  }
  if (!pill) return 1;
  std::vector<double> ms;
  for (int round = 0; round < 50; ++round) {
    overlay.hide();
    while (viewable(d, pill)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Lands anywhere in the tick's period, as a real status does.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * round % 80 + 100));
    const auto t0 = std::chrono::steady_clock::now();
    overlay.recording();
    while (!viewable(d, pill)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  overlay.stop();
  XCloseDisplay(d);
  std::sort(ms.begin(), ms.end());
  std::printf("set_status to shown over %zu rounds: median %.1f ms, p95 %.1f ms, max %.1f ms\n", ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  return 0;
}
