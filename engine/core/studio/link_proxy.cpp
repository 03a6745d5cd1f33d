// link_proxy.cpp: one io context serves the connections; names are resolved on a thread of
// their own, because the system's resolver blocks and the injected one may too. A request is
// judged by every address its name has now (any local one refuses it, as the link check
// does), and the connection goes to those addresses only, never to a name resolved again.
#include "core/studio/link_proxy.hpp"

#include <array>
#include <atomic>
#include <cctype>
#include <optional>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/studio/detail/media_fetch_detail.hpp"

namespace core::media_fetch {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

auto& _log() {
  static auto& logger = log::get("orvel.media");
  return logger;
}

constexpr std::size_t kMaxHeadBytes = 64 * 1024;  // a request head larger than this is no downloader's
constexpr std::size_t kRelayBlockBytes = 64 * 1024;
constexpr std::string_view kRefused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTunnelOpen = "HTTP/1.1 200 Connection established\r\n\r\n";

/// Where one request goes: the host (brackets dropped), the port and, for plain HTTP, the
/// head to send on (origin-form target, one connection per request).
struct Request {
  bool tunnel = false;
  std::string host;
  unsigned short port = 0;
  std::string head;
};

std::optional<unsigned short> _port(std::string_view s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const int v = std::stoi(std::string(s));
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

/// "host", "host:port", "[v6]" or "[v6]:port" into `r`; false when unreadable.
bool _authority(std::string_view a, unsigned short default_port, Request& r) {
  if (const std::size_t at = a.rfind('@'); at != std::string_view::npos) a.remove_prefix(at + 1);
  std::string_view port_text;
  if (!a.empty() && a.front() == '[') {
    const std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    r.host = std::string(a.substr(1, close - 1));
    const std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else {
    const std::size_t colon = a.rfind(':');
    r.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) port_text = a.substr(colon + 1);
  }
  if (r.host.empty()) return false;
  if (port_text.empty()) {
    if (default_port == 0) return false;
    r.port = default_port;
    return true;
  }
  const auto port = _port(port_text);
  if (!port) return false;
  r.port = *port;
  return true;
}

/// The request of a proxy client's head, or none for one this proxy does not serve.
std::optional<Request> _parse(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  Request r;
  if (method == "CONNECT") {
    r.tunnel = true;
    if (!_authority(target, 0, r)) return std::nullopt;
    return r;
  }
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || text::lower(target.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  const std::string_view rest = target.substr(kScheme.size());
  const std::size_t path_at = rest.find_first_of("/?#");
  if (!_authority(rest.substr(0, path_at), 80, r)) return std::nullopt;
  std::string path = path_at == std::string_view::npos ? "/" : std::string(rest.substr(path_at));
  if (path.front() != '/') path.insert(0, "/");
  if (const std::size_t hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  // The head goes on with the origin-form target and without the hop-by-hop fields; each
  // request has its own connection, so the next one (another host, maybe) is judged anew.
  r.head = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end == std::string_view::npos ? head.size() : end + 2;
    if (field.empty()) break;
    const std::string name = text::lower(field.substr(0, field.find(':')));
    if (name == "connection" || name == "proxy-connection" || name == "keep-alive" || name == "proxy-authorization")
      continue;
    r.head.append(field).append("\r\n");
  }
  r.head += "Connection: close\r\n\r\n";
  return r;
}

}  // namespace

struct LinkProxy::Impl {
  asio::io_context io;
  asio::io_context dns;
  asio::executor_work_guard<asio::io_context::executor_type> dns_work{dns.get_executor()};
  tcp::acceptor acceptor{io};
  Resolver resolve;
  Allowed allowed;
  std::atomic<int> refused{0};
  unsigned short port = 0;
  NamedThread serve, lookups;

  void accept();
};

namespace {

/// One client connection: its head, the judged connection and then bytes both ways.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(LinkProxy::Impl& proxy, tcp::socket client)
      : proxy_(proxy), client_(std::move(client)), server_(proxy.io), head_(kMaxHeadBytes) {}

  void start() {
    asio::async_read_until(client_, head_, "\r\n\r\n", [self = shared_from_this()](const auto& ec, std::size_t n) {
      self->on_head(ec, n);
    });
  }

 private:
  void on_head(const boost::system::error_code& ec, std::size_t n) {
    if (ec) return;  // gone, or a head beyond the bound: the connection just closes
    const auto begin = asio::buffers_begin(head_.data());
    const std::string text(begin, begin + static_cast<std::ptrdiff_t>(n));
    head_.consume(n);  // what is left is the start of a body or of the tunnel's bytes
    auto request = _parse(text);
    if (!request) return answer(kBadRequest);
    request_ = std::move(*request);
    asio::post(proxy_.dns, [self = shared_from_this()] {
      std::vector<std::string> addresses;
      try {
        addresses = self->proxy_.resolve ? self->proxy_.resolve(self->request_.host) : system_resolve(self->request_.host);
      } catch (const std::exception&) {
        addresses.clear();
      }
      asio::post(self->proxy_.io, [self, addresses = std::move(addresses)] { self->on_resolved(addresses); });
    });
  }

  void on_resolved(const std::vector<std::string>& addresses) {
    if (addresses.empty()) {
      ++proxy_.refused;
      _log().info("media: адрес %s не найден — соединение не открыто", request_.host);
      return answer(kBadGateway);
    }
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& a : addresses) {
      const bool ok = proxy_.allowed ? proxy_.allowed(a) : !_local_address(a);
      boost::system::error_code bad;
      const auto address = asio::ip::make_address(a, bad);
      if (!ok || bad) {
        ++proxy_.refused;
        _log().warning("media: соединение с %s (%s) отклонено: адрес этого компьютера или локальной сети",
                       request_.host, a);
        return answer(kRefused);
      }
      endpoints.emplace_back(address, request_.port);
    }
    asio::async_connect(server_, endpoints, [self = shared_from_this()](const auto& ec, const tcp::endpoint&) {
      if (ec) return self->answer(kBadGateway);
      self->on_connected();
    });
  }

  void on_connected() {
    auto self = shared_from_this();
    if (request_.tunnel) {
      asio::async_write(client_, asio::buffer(kTunnelOpen), [self](const auto& ec, std::size_t) {
        if (!ec) self->relay_leftover();
      });
      return;
    }
    asio::async_write(server_, asio::buffer(request_.head), [self](const auto& ec, std::size_t) {
      if (!ec) self->relay_leftover();
    });
  }

  void relay_leftover() {
    auto self = shared_from_this();
    if (head_.size() == 0) return relay();
    asio::async_write(server_, head_.data(), [self](const auto& ec, std::size_t n) {
      if (ec) return self->close();
      self->head_.consume(n);
      self->relay();
    });
  }

  void relay() {
    pump(client_, server_, up_);
    pump(server_, client_, down_);
  }

  void pump(tcp::socket& from, tcp::socket& to, std::array<char, kRelayBlockBytes>& block) {
    from.async_read_some(asio::buffer(block), [self = shared_from_this(), &from, &to, &block](const auto& ec, std::size_t n) {
      if (ec) {
        // The end of one direction: pass the end on and let the other finish.
        boost::system::error_code ignored;
        if (ec == asio::error::eof) to.shutdown(tcp::socket::shutdown_send, ignored);
        else self->close();
        return;
      }
      asio::async_write(to, asio::buffer(block.data(), n), [self, &from, &to, &block](const auto& wec, std::size_t) {
        if (wec) return self->close();
        self->pump(from, to, block);
      });
    });
  }

  void answer(std::string_view reply) {
    asio::async_write(client_, asio::buffer(reply), [self = shared_from_this()](const auto&, std::size_t) { self->close(); });
  }

  void close() {
    boost::system::error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
  }

  LinkProxy::Impl& proxy_;
  tcp::socket client_, server_;
  asio::streambuf head_;
  Request request_;
  std::array<char, kRelayBlockBytes> up_{}, down_{};
};

}  // namespace

void LinkProxy::Impl::accept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

LinkProxy::LinkProxy(Resolver resolve, Allowed allowed) : impl_(std::make_shared<Impl>()) {
  impl_->resolve = std::move(resolve);
  impl_->allowed = std::move(allowed);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  Impl* p = impl_.get();
  impl_->lookups = NamedThread("orvel-link-dns", [p] { p->dns.run(); });
  impl_->serve = NamedThread("orvel-link-proxy", [p] { p->io.run(); });
}

LinkProxy::~LinkProxy() {
  impl_->io.stop();
  impl_->dns_work.reset();
  impl_->dns.stop();
  impl_->serve.join();
  impl_->lookups.join();
}

std::string LinkProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int LinkProxy::refused() const { return impl_->refused.load(); }

}  // namespace core::media_fetch
