// The GTK web host with real WebKit pages under Xvfb: a page of the shell's own scheme gets
// the content policy (a fetch outside connect-src is blocked and never reaches its server; a
// WebSocket to 127.0.0.1 is allowed and carries the shell's origin), and the page bridge
// refuses an operation outside the capability; a page sent to a new address is unloaded, not
// kept suspended; the windows share one web process, and when it dies every window is told and
// loads its page again.
#include <gmock/gmock.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <span>
#include <thread>

#include "app/content_policy.hpp"
#include "platform/gtk/gtk_web_host.hpp"
#include "webhost/assets.hpp"
#include "webhost/page_bridge.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace shell::testpages {
std::span<const EmbeddedAsset> assets();
std::vector<std::string> script_hashes();
}  // namespace shell::testpages

namespace shell {
namespace {

using ::testing::HasSubstr;

/// A listener on a loopback address that records the head of every request it gets.
class Recorder {
 public:
  explicit Recorder(std::uint32_t address = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        char buf[4096];
        const ssize_t n = ::read(c, buf, sizeof buf);
        {
          std::lock_guard lock(lock_);
          heads_.emplace_back(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        ::close(c);  // no answer: a WebSocket then closes, which the page reports
      }
    });
  }
  ~Recorder() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lock(lock_);
    return heads_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

/// A timer of the default main context that ends the host's run with `code`. It goes with the
/// object, so a test's timer never fires inside a later test, on a host that is gone.
class HostTimer {
 public:
  HostTimer() = default;
  HostTimer(const HostTimer&) = delete;
  HostTimer& operator=(const HostTimer&) = delete;
  ~HostTimer() { stop(); }

  void start(WebHost& host, guint delay_ms, int code) {
    stop();
    host_ = &host;
    code_ = code;
    id_ = g_timeout_add(delay_ms, [](gpointer self) -> gboolean {
      auto* timer = static_cast<HostTimer*>(self);
      timer->id_ = 0;
      timer->host_->exit(timer->code_);
      return G_SOURCE_REMOVE;
    }, this);
    started().push_back(id_);
  }
  void stop() {
    if (id_) g_source_remove(id_);
    id_ = 0;
  }
  bool pending() const { return id_ != 0; }
  /// The timers started since the last test ended.
  static std::vector<guint>& started() {
    static std::vector<guint> ids;
    return ids;
  }

 private:
  WebHost* host_ = nullptr;
  int code_ = 0;
  guint id_ = 0;
};

constexpr guint kPageTimeoutMs = 60000;  // a page that never reports ends its test instead of hanging it

/// Every timer a test started is gone once the test has ended.
class TimersEndWithTheirTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const guint id : HostTimer::started())
      EXPECT_EQ(g_main_context_find_source_by_id(nullptr, id), nullptr) << "timer " << id << " outlived its test";
    HostTimer::started().clear();
  }
};
class GtkWebHost : public TimersEndWithTheirTest {};
class GtkWebProcess : public TimersEndWithTheirTest {};

TEST_F(GtkWebHost, PolicyBridgeAndOriginInARealPage) {
  // Outside connect-src: another loopback address. (A ws: source also admits http and https to
  // the same host, so 127.0.0.1 itself is inside the policy.)
  Recorder http(0x7f000002), ws;
  auto host = make_gtk_web_host(0, nullptr);
  HostTimer watchdog;  // after the host: removed before the host goes
  AssetServer assets(testpages::assets(), policy_with_script_hashes(base_policy(false), testpages::script_hashes()));
  PageBridge bridge(*host, [](const std::string&, const Json&) { return std::optional<Json>(); }, nullptr);
  Json result;
  std::vector<std::string> labels;

  WindowSpec main;
  main.label = "main";
  main.page = "probe.html";
  main.title = "probe";
  main.visible = true;
  WebHost::Callbacks cb;
  cb.setup = [&]() -> std::optional<std::string> {
    watchdog.start(*host, kPageTimeoutMs, 3);
    host->navigate("main", std::string(kGtkOrigin) + "/probe.html?http=" + std::to_string(http.port()) +
                               "&ws=" + std::to_string(ws.port()));
    return std::nullopt;
  };
  cb.serve = [&](const std::string& path) { return assets.serve(path); };
  cb.bridge = [&](const std::string& label, const Json& request, BridgeReply reply) {
    labels.push_back(label);
    if (request.value("op", "") == "event.emit" && request["args"].value("event", "") == "probe-result") {
      result = request["args"]["payload"];
      reply(ok_reply(nullptr));
      host->exit(0);
      return;
    }
    bridge.handle(label, request, reply);
  };
  const int code = host->run("ru.quillory.test-" + std::to_string(::getpid()), {}, {main}, cb);
  ASSERT_EQ(code, 0) << "the probe page did not report";

  EXPECT_EQ(result["fetchOutside"]["ok"], false) << result.dump();
  EXPECT_EQ(result["fetchSelf"], Json({{"ok", true}, {"value", 200}})) << result.dump();
  EXPECT_THAT(result["violations"].dump(), HasSubstr("connect-src"));
  EXPECT_THAT(result["violations"].dump(), HasSubstr("script-src"));  // the inline script
  EXPECT_EQ(result["inlineRan"], false);
  EXPECT_EQ(result["denied"]["ok"], false);
  EXPECT_EQ(result["denied"]["error"], "window.set_position запрещено: у окна main нет разрешения window:allow-set-position");
  EXPECT_EQ(result["version"], Json({{"ok", true}, {"value", "0.5.0"}}));
  EXPECT_EQ(result["current"], "main");
  for (const auto& l : labels) EXPECT_EQ(l, "main");

  for (const auto& head : http.heads()) EXPECT_THAT(head, ::testing::Not(HasSubstr("/outside"))) << head;
  const auto heads = ws.heads();
  ASSERT_EQ(heads.size(), 1u) << "the WebSocket never reached the server";
  EXPECT_THAT(heads[0], HasSubstr("GET /main?token=t"));
  EXPECT_THAT(heads[0], HasSubstr("\r\nOrigin: quillory://app\r\n"));
}

// The shell sends a page to its own address again with the engine's new address and token:
// the page it leaves is unloaded, as a browser without a back button would, not kept
// suspended in the web process's memory.
TEST_F(GtkWebHost, APageSentToANewAddressIsUnloaded) {
  auto host = make_gtk_web_host(0, nullptr);
  HostTimer watchdog;  // after the host: removed before the host goes
  AssetServer assets(testpages::assets(), policy_with_script_hashes(base_policy(false), testpages::script_hashes()));
  WindowSpec main;
  main.label = "main";
  main.page = "leave.html";
  main.title = "leave";
  main.visible = true;
  std::vector<Json> events;
  WebHost::Callbacks cb;
  cb.setup = [&]() -> std::optional<std::string> {
    watchdog.start(*host, kPageTimeoutMs, 3);
    return std::nullopt;
  };
  cb.serve = [&](const std::string& path) { return assets.serve(path); };
  cb.bridge = [&](const std::string&, const Json& request, BridgeReply reply) {
    reply(ok_reply(nullptr));
    if (request.value("op", "") != "event.emit") return;
    events.push_back(Json{{request["args"].value("event", ""), request["args"]["payload"]}});
    if (events.size() == 1) host->navigate("main", std::string(kGtkOrigin) + "/leave.html?port=2&token=u");
    if (events.size() == 3) host->exit(0);
  };
  const int code = host->run("ru.quillory.test-leave-" + std::to_string(::getpid()), {}, {main}, cb);
  ASSERT_EQ(code, 0) << "the page did not load again; events: " << Json(events).dump();
  EXPECT_EQ(Json(events), Json::parse(R"([{"shown": {"address": "", "restored": false}},
                                          {"left": {"address": "", "kept": false}},
                                          {"shown": {"address": "?port=2&token=u", "restored": false}}])"));
}

/// The bounding shape of the toplevel titled `title`: its rectangles in window coordinates.
std::vector<XRectangle> shape_of(const std::string& title) {
  std::vector<XRectangle> out;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWindow* win = GTK_WINDOW(t->data);
    const char* name = gtk_window_get_title(win);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
    if (!name || title != name || !gw) continue;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), ShapeBounding, &count, &ordering);
    out.assign(rects, rects + count);
    XFree(rects);
  }
  g_list_free(tops);
  return out;
}

bool covers(const std::vector<XRectangle>& rects, int x, int y) {
  for (const auto& r : rects)
    if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
  return false;
}

// A screen without a compositor draws a transparent window opaque: the overlay's window is
// shaped to its pill, a rounded box, and everything around the pill stays visible beneath.
TEST_F(GtkWebHost, WithoutACompositorTheOverlayCoversOnlyItsPill) {
  auto host = make_gtk_web_host(0, nullptr);
  HostTimer watchdog;  // after the host: removed before the host goes
  AssetServer assets(testpages::assets(), policy_with_script_hashes(base_policy(false), testpages::script_hashes()));
  WindowSpec backdrop;
  backdrop.label = "main";
  backdrop.page = "backdrop.html";
  backdrop.title = "backdrop";
  backdrop.width = 1280;
  backdrop.height = 800;
  backdrop.visible = true;
  WindowSpec overlay;
  overlay.label = "overlay";
  overlay.page = "pill.html";
  overlay.title = "overlay probe";
  overlay.width = 640;
  overlay.height = 96;
  overlay.visible = true;
  overlay.transparent = true;
  overlay.always_on_top = true;
  overlay.focus = false;
  overlay.resizable = false;
  overlay.center = false;
  overlay.shadow = false;
  bool composited = false;
  std::vector<XRectangle> shape;
  HostTimer settle;
  WebHost::Callbacks cb;
  cb.setup = [&]() -> std::optional<std::string> {
    composited = gdk_screen_is_composited(gdk_screen_get_default());
    host->set_position("overlay", 320, 600);
    watchdog.start(*host, kPageTimeoutMs, 3);
    return std::nullopt;
  };
  cb.serve = [&](const std::string& path) { return assets.serve(path); };
  cb.bridge = [&](const std::string&, const Json& request, BridgeReply reply) {
    reply(ok_reply(nullptr));
    if (request.value("op", "") != "event.emit") return;
    // The shape follows the page's own message; give it and the paint a moment.
    if (!settle.pending()) settle.start(*host, 2000, 0);
  };
  cb.on_exit = [&] {
    shape = shape_of("overlay probe");
    gdk_display_sync(gdk_display_get_default());
    const std::filesystem::path shots = QUILLORY_SHELL_SHOTS_DIR;
    std::filesystem::create_directories(shots);
    const std::string cmd = "import -window root '" + (shots / "overlay-without-compositor.png").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  const int code = host->run("ru.quillory.test-shape-" + std::to_string(::getpid()), {}, {backdrop, overlay}, cb);
  ASSERT_EQ(code, 0) << "the pill page did not report";
  if (composited) GTEST_SKIP() << "this display has a compositor";

  ASSERT_FALSE(shape.empty());
  int left = 1 << 20, top = 1 << 20, right = 0, bottom = 0;
  long area = 0;
  for (const auto& r : shape) {
    left = std::min<int>(left, r.x);
    top = std::min<int>(top, r.y);
    right = std::max<int>(right, r.x + r.width);
    bottom = std::max<int>(bottom, r.y + r.height);
    area += long(r.width) * r.height;
  }
  // The pill's box (pill.css): 180 × 46 at (230, 25) of the 640 × 96 window.
  EXPECT_EQ(left, 230);
  EXPECT_EQ(top, 25);
  EXPECT_EQ(right, 230 + 180);
  EXPECT_EQ(bottom, 25 + 46);
  struct Point {
    int x, y;
    bool inside;
  } points[] = {
      {320, 48, true},   {232, 48, true},  {408, 48, true},  {320, 25, true}, {320, 70, true},
      {230, 25, false},  {409, 25, false}, {230, 70, false}, {409, 70, false},  // rounded corners
      {0, 0, false},     {639, 95, false}, {229, 48, false}, {410, 48, false}, {320, 24, false}, {320, 71, false},
  };
  for (const auto& p : points) EXPECT_EQ(covers(shape, p.x, p.y), p.inside) << p.x << "," << p.y;
  // A full circle's corners are cut away: πr² of the ends instead of the square ones.
  EXPECT_LT(area, 180L * 46 - 300);
}

/// The WebKit web processes below this process (a sandbox launcher may stand between).
std::vector<int> web_processes() {
  namespace fs = std::filesystem;
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string base = entry.path().filename();
    if (base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat"), comm(entry.path() / "comm");
    std::stringstream text;
    text << stat.rdbuf();
    const std::string line = text.str();
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z') continue;
    const int pid = std::stoi(base);
    parent[pid] = ppid;
    std::getline(comm, name[pid]);
  }
  std::vector<int> out;
  for (const auto& [pid, comm] : name) {
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;  // the kernel keeps 15 characters
    int p = parent[pid];
    while (p > 1 && p != ::getpid()) p = parent.count(p) ? parent[p] : 0;
    if (p == ::getpid()) out.push_back(pid);
  }
  return out;
}

// Three windows (one of them hidden) run their pages in one web process, which fetches the
// script they share once (one copy in its memory cache for all of them). Killing it takes
// every page down: each window reports it and loads its page again, and the pages come back
// in one process again.
TEST_F(GtkWebProcess, WindowsShareOneProcessAndEachReloadsWhenItDies) {
  auto host = make_gtk_web_host(0, nullptr);
  HostTimer watchdog;  // after the host: removed before the host goes
  AssetServer assets(testpages::assets(), policy_with_script_hashes(base_policy(false), testpages::script_hashes()));
  std::vector<WindowSpec> specs;
  for (const char* label : {"main", "settings", "studio"}) {
    WindowSpec w;
    w.label = label;
    w.page = "loaded.html";
    w.title = std::string("loaded ") + label;
    w.width = 400;
    w.height = 300;
    w.visible = std::string(label) != "settings";
    specs.push_back(w);
  }
  std::map<std::string, int> loads;
  std::vector<int> before, after;
  int script_fetches = 0, script_fetches_before = 0;
  WebHost::Callbacks cb;
  cb.setup = [&]() -> std::optional<std::string> {
    watchdog.start(*host, kPageTimeoutMs, 3);
    return std::nullopt;
  };
  cb.serve = [&](const std::string& path) {
    if (path == "/loaded.js") ++script_fetches;
    return assets.serve(path);
  };
  cb.bridge = [&](const std::string& label, const Json& request, BridgeReply reply) {
    reply(ok_reply(nullptr));
    if (request.value("op", "") != "event.emit") return;
    ++loads[label];
    auto all_loaded = [&](int n) {
      for (const auto& s : specs)
        if (loads[s.label] < n) return false;
      return true;
    };
    if (before.empty() && all_loaded(1)) {
      script_fetches_before = script_fetches;
      before = web_processes();
      for (int pid : before) ::kill(pid, SIGKILL);
    } else if (!before.empty() && all_loaded(2)) {
      after = web_processes();
      host->exit(0);
    }
  };
  ::testing::internal::CaptureStderr();
  const int code = host->run("ru.quillory.test-crash-" + std::to_string(::getpid()), {}, specs, cb);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(before.size(), 1u) << "web processes of three windows";
  ASSERT_EQ(code, 0) << "not every page loaded again after its process died; loads: main " << loads["main"]
                     << ", settings " << loads["settings"] << ", studio " << loads["studio"] << "\n" << log;
  for (const auto& s : specs) {
    EXPECT_EQ(loads[s.label], 2) << s.label;
    EXPECT_THAT(log, HasSubstr("quillory: процесс страниц завершился (сбой), окно " + s.label + " загружается заново\n"));
  }
  EXPECT_EQ(after.size(), 1u) << "web processes after the reload";
  EXPECT_EQ(script_fetches_before, 1) << "fetches of the three pages' shared script";
  EXPECT_EQ(script_fetches, 2) << "fetches of the shared script, a new process's included";
}

}  // namespace
}  // namespace shell
