// minisign.hpp: verification of minisign signatures (Ed25519, libsodium): the public key as
// the two-line key text or its base64 form, and the four-line signature file, for both the
// plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512) signatures. The trusted comment's
// global signature is checked too, so the comment cannot be swapped.
// Pure functions, thread-safe. Failures come back as a Russian error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

/// The key from "untrusted comment: ...\nRW...": the text itself or its base64 encoding.
std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view key);

/// None when `signature` (the signature file's text, or its base64 encoding) is a valid
/// signature of `message` by `key`; otherwise why not.
std::optional<std::string> verify_minisign(const MinisignKey& key, std::string_view message, std::string_view signature);

}  // namespace shell
