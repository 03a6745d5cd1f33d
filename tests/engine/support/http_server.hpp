// http_server.hpp: a loopback HTTP/1.1 server for client tests. The handler sees each request
// (method, target, headers) and answers with raw bytes in chunks, each after a pause, so a test
// can cut a body short, trickle it or stay silent. One connection at a time; every request is
// recorded. FileMirror serves fixed files by path on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct RawReply {
  std::vector<std::pair<std::string, double>> chunks;  // bytes, pause before them in seconds
  /// A whole reply: status line, Content-Length and the body.
  static RawReply full(int status, const std::string& body, const std::vector<std::string>& headers = {},
                       const std::string& reason = "OK") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& h : headers) head += h + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return RawReply{{{head + body, 0.0}}};
  }
};

/// A reply the test holds back: a handler calls `pass`, which waits until the test opens the
/// gate (a minute at most, only a guard against a hung test); `passed` tells whether the
/// server got past it. The test opens the gate before the server is destroyed.
class ReplyGate {
 public:
  void pass() {
    opened_.wait_for(std::chrono::minutes(1));
    passed_ = true;
  }
  void open() {
    if (!open_called_.exchange(true)) promise_.set_value();
  }
  bool passed() const { return passed_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::atomic<bool> passed_{false}, open_called_{false};
};

/// A socket listening on 127.0.0.1 at a free port, which goes to `port`.
inline int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

/// Hands each connection on `fd` to `on_connection`, one at a time, then closes it; ends
/// within 50 ms once `stop` is set.
inline void accept_loop(int fd, const std::atomic<bool>& stop, const std::function<void(int)>& on_connection) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    on_connection(c);
    ::close(c);
  }
}

class HttpServer {
 public:
  using Handler = std::function<RawReply(const HttpRequest&)>;

  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    accept_loop(fd_, stop_, [this](int c) { handle(c); });
  }

  void handle(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (std::size_t at = line_end + 2; at < head.size() && line_end != std::string::npos;) {
      std::size_t next = head.find("\r\n", at);
      const std::string line = head.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers[name] = value;
      }
      if (next == std::string::npos) break;
      at = next + 2;
    }
    req.body = data.substr(head_end + 4);
    const std::size_t want = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (req.body.size() < want) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
    }
    const RawReply reply = handler_(req);
    for (const auto& [bytes, pause] : reply.chunks) {
      if (pause > 0) std::this_thread::sleep_for(std::chrono::duration<double>(pause));
      if (stop_) return;
      if (::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

/// A loopback mirror: fixed bodies by path, 404 for anything else.
struct FileMirror {
  std::map<std::string, std::string> files;
  std::function<void(const HttpRequest&)> on_request;  // called before each answer
  HttpServer server{[this](const HttpRequest& req) {
    if (on_request) on_request(req);
    auto it = files.find(req.target);
    if (it == files.end()) return RawReply::full(404, "нет", {}, "Not Found");
    return RawReply::full(200, it->second);
  }};
  std::string url(const std::string& path) const { return server.url(path); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

}  // namespace testsupport
