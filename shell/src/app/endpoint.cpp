/*
 * Picks the port and token the engine and the pages share, and writes them into page addresses.
 * choose_endpoint fills an IpcEndpoint, endpoint_query turns it into query text, and with_query
 * puts that text into an existing address.
 */
#include "app/endpoint.hpp"

#include <variant>

namespace shell {

std::string token_hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The byte 0x3f gives '3' (0x3f >> 4) and then 'f' (0x3f & 0x0f).
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

bool is_manual_mode(PlatformOS& os) { return os.env(kManualModeVar).has_value(); }

IpcEndpoint choose_endpoint(PlatformOS& os, std::ostream& err) {
  IpcEndpoint endpoint;
  if (is_manual_mode(os)) {
    // An empty variable counts as no token, so the endpoint then has none and its query is the
    // `ws` part alone.
    if (auto token = os.env(kTokenVar); token && !token->empty()) endpoint.token = *token;
    return endpoint;
  }
  auto port = os.free_loopback_port();
  if (auto* p = std::get_if<std::uint16_t>(&port)) {
    endpoint.port = *p;
  } else {
    // The port keeps its initial value, kFallbackPort.
    err << "quillory: не удалось выбрать случайный IPC-порт (" << std::get<OsError>(port).message
        << ") — беру " << kFallbackPort << "\n"
        << std::flush;
  }
  endpoint.token = token_hex(os.random32());
  return endpoint;
}

std::string endpoint_query(const IpcEndpoint& endpoint) {
  std::string q = std::string("ws=") + kEngineHost + ":" + std::to_string(endpoint.port);
  if (endpoint.token) q += "&token=" + *endpoint.token;
  return q;
}

std::optional<std::string> with_query(const std::string& url, const std::string& query) {
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos) {
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "about") return std::nullopt;
  }
  // The fragment is cut off before the search for '?', since a '?' after '#' belongs to the
  // fragment: "p.html?a=1#t" becomes "p.html?" + query + "#t".
  const std::size_t hash = url.find('#');
  const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string base = url.substr(0, hash);
  if (const std::size_t q = base.find('?'); q != std::string::npos) base.resize(q);
  return base + "?" + query + fragment;
}

}  // namespace shell
