// The GTK web host with real WebKit pages under Xvfb: a page of the shell's own scheme gets
// the content policy (a fetch outside connect-src is blocked and never reaches its server; a
// WebSocket to 127.0.0.1 is allowed and carries the shell's origin), and the page bridge
// refuses an operation outside the capability.
#include <gmock/gmock.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "app/content_policy.hpp"
#include "platform/gtk/gtk_web_host.hpp"
#include "webhost/assets.hpp"
#include "webhost/page_bridge.hpp"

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

TEST(GtkWebHost, PolicyBridgeAndOriginInARealPage) {
  // Outside connect-src: another loopback address. (A ws: source also admits http and https to
  // the same host, so 127.0.0.1 itself is inside the policy.)
  Recorder http(0x7f000002), ws;
  auto host = make_gtk_web_host(0, nullptr);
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
    // A page that never reports ends the test after a while instead of hanging it.
    g_timeout_add_seconds(60, [](gpointer h) -> gboolean {
      static_cast<WebHost*>(h)->exit(3);
      return G_SOURCE_REMOVE;
    }, host.get());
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

}  // namespace
}  // namespace shell
