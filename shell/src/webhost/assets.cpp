/*
 * Finds a requested path in the embedded table by linear search and unpacks the match afresh on
 * each request, keeping no cache. The body travels with its type and security headers.
 */
#include "webhost/assets.hpp"

#include <brotli/decode.h>

namespace shell {

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.raw_size, '\0');
  std::size_t size = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                                        reinterpret_cast<uint8_t*>(out.data()));
  // The recorded size must match exactly: a longer body overflows the buffer and fails, and a
  // shorter one would leave trailing zero bytes.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) return std::nullopt;
  return out;
}

AssetServer::AssetServer(std::span<const EmbeddedAsset> assets, std::string policy)
    : assets_(assets), policy_(std::move(policy)) {}

std::optional<ServedAsset> AssetServer::serve(const std::string& path) const {
  std::string p = path.substr(0, path.find_first_of("?#"));
  if (p.empty() || p == "/") p = "/main.html";
  for (const EmbeddedAsset& a : assets_) {
    if (p != a.path) continue;
    auto body = decompress(a);
    if (!body) return std::nullopt;
    ServedAsset served;
    served.body = std::move(*body);
    served.mime = a.mime;
    served.headers = {{"Content-Security-Policy", policy_}, {"X-Content-Type-Options", "nosniff"}};
    return served;
  }
  return std::nullopt;
}

}  // namespace shell
