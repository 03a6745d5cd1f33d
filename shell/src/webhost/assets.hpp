// assets.hpp: the page bundle compiled into the program (Brotli-compressed at build time) and
// serving it: a path gives the decompressed body, its content type and the response headers
// with the content security policy.
// Threading: the embedded table is immutable; `AssetServer::serve` is safe from any thread.
// Failure: an unknown path or a body that does not decompress gives none (a 404 page).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/web_host.hpp"

namespace shell {

struct EmbeddedAsset {
  const char* path;  // "/main.html", "/assets/main.js", "/fonts/inter.woff2"
  const char* mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t raw_size;
};

namespace embedded {
std::span<const EmbeddedAsset> assets();
/// Base64 SHA-256 of every script of the bundle, in path order.
std::vector<std::string> script_hashes();
}  // namespace embedded

/// The asset's body, or none when the stream is damaged.
std::optional<std::string> decompress(const EmbeddedAsset& asset);

class AssetServer {
 public:
  AssetServer(std::span<const EmbeddedAsset> assets, std::string policy);
  /// The asset at `path` (its query and fragment ignored; "/" is "/main.html").
  std::optional<ServedAsset> serve(const std::string& path) const;
  const std::string& policy() const { return policy_; }

 private:
  std::span<const EmbeddedAsset> assets_;
  std::string policy_;
};

}  // namespace shell
