/*
 * Parses minisign keys and checks signatures in two steps: first the message signature, then the
 * global signature over that signature and the trusted comment. Keys and signatures both pass
 * through minisign_text, which undoes an outer base64 layer, then through lines and base64. The
 * caller parses the key once, passes it to verify_minisign, and can give the comment it gets back
 * to signed_version.
 */
#include "app/minisign.hpp"

#include <sodium.h>

#include <vector>

namespace shell {

namespace {

// Strict decoding: whitespace is skipped, but any other foreign character or wrong padding fails,
// because with a null end pointer libsodium demands that the whole text is consumed. Decoded data
// is never longer than its base64 text, so text.size() bytes are enough.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// Splits at '\n', drops one '\r' per line and removes empty lines at the end only: "a\r\nb\n"
// gives {"a", "b"}. Inner empty lines stay, because callers pick lines by index.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

/// The text as given, or decoded when it is the base64 form of a minisign text.
std::string minisign_text(std::string_view given) {
  if (given.rfind("untrusted comment:", 0) == 0) return std::string(given);
  if (auto decoded = base64(given)) return std::string(decoded->begin(), decoded->end());
  return std::string(given);
}

// The static makes sodium_init run once, even with concurrent callers; its result 1 means already
// initialised and counts as success.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> key_bytes(std::string_view line) {
  auto raw = base64(line);
  // 42 bytes are 2 of algorithm mark, 8 of key id and 32 of Ed25519 public key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  return raw;
}

}  // namespace

std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view key) {
  // The bare key line is itself base64: it must be tried before the encoded two-line text.
  auto raw = key_bytes(key);
  if (!raw) {
    const std::vector<std::string> l = lines(minisign_text(key));
    raw = key_bytes(l.size() >= 2 ? l[1] : std::string());
  }
  if (!raw) return std::string("ключ проверки обновлений повреждён");
  MinisignKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.public_key.begin());
  return k;
}

std::optional<std::string> verify_minisign(const MinisignKey& key, std::string_view message, std::string_view signature,
                                           std::string* trusted_comment) {
  if (!sodium_ready()) return "libsodium не запустился";
  const std::vector<std::string> l = lines(minisign_text(signature));
  if (l.size() < 4 || l[2].rfind("trusted comment: ", 0) != 0) return "подпись обновления повреждена";
  auto sig = base64(l[1]);
  auto global = base64(l[3]);
  // 74 bytes are 2 of algorithm mark, 8 of key id and 64 of signature; the global signature is the
  // bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES) return "подпись обновления повреждена";
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool plain = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !plain) return "подпись обновления неизвестного вида";
  // Comparing key ids first gives a wrong key its own message instead of a plain mismatch.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return "обновление подписано другим ключом";
  const std::uint8_t* sig_bytes = sig->data() + 10;
  int bad;
  // The "ED" form signs the 64-byte unkeyed BLAKE2b digest of the message, the "Ed" form the
  // message itself.
  if (prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig_bytes, digest.data(), digest.size(), key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                      key.public_key.data());
  }
  if (bad) return "подпись обновления не сходится";
  // The global signature covers the 64 raw signature bytes followed by the comment text without
  // its prefix, which ties the comment to this one signature.
  std::string trusted(reinterpret_cast<const char*>(sig_bytes), crypto_sign_BYTES);
  trusted += l[2].substr(std::string_view("trusted comment: ").size());
  if (crypto_sign_verify_detached(global->data(), reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(),
                                  key.public_key.data()))
    return "подпись комментария обновления не сходится";
  // Written only after both checks have passed; on failure the caller's string is untouched.
  if (trusted_comment) *trusted_comment = trusted.substr(crypto_sign_BYTES);
  return std::nullopt;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kProduct = "quillory ";
  if (trusted_comment.substr(0, kProduct.size()) != kProduct) return std::nullopt;
  std::string_view rest = trusted_comment.substr(kProduct.size());
  // Without a blank, find_first_of gives npos and the whole rest is the version; "quillory 0.6.0
  // beta" gives "0.6.0".
  rest = rest.substr(0, rest.find_first_of(" \t"));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace shell
