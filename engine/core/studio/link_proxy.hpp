// link_proxy.hpp: a loopback HTTP proxy that one link download runs the downloader through,
// so each of its connections (the page, every redirect, the media hosts, HTTPS through
// CONNECT) goes only to an address that passed the link check: the proxy resolves the name
// itself when the connection is asked for and connects to exactly the address it judged. A
// name that resolves elsewhere at download time than at the check (DNS rebinding) is refused.
//
// Threading: the proxy serves on its own thread ("orvel-link-proxy") and resolves names on
// another ("orvel-link-dns"); the object's methods may be called from any thread. Destruction
// closes every connection and joins both threads.
// Failures: the constructor throws a std::runtime_error when no loopback port can be opened; a
// refused or failed connection is answered with 403 or 502 and logged ("orvel.media").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/studio/media_fetch.hpp"

namespace core::media_fetch {

class LinkProxy {
 public:
  /// Whether a numeric address may be connected to (default: none of this machine, the
  /// local network, multicast or broadcast, as the link check judges).
  using Allowed = std::function<bool(const std::string& address)>;

  /// Listens on 127.0.0.1 at a port of the system's choice. `resolve` null: the system's.
  explicit LinkProxy(Resolver resolve = nullptr, Allowed allowed = nullptr);
  ~LinkProxy();
  LinkProxy(const LinkProxy&) = delete;
  LinkProxy& operator=(const LinkProxy&) = delete;

  /// "http://127.0.0.1:<port>", for the downloader's --proxy.
  std::string url() const;
  /// Connections refused so far because of their address (or a name without one).
  int refused() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace core::media_fetch
