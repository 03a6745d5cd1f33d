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

/// The key from "untrusted comment: ...\nRW...": the text itself, its base64 encoding, or the
/// bare key line "RW..." alone.
std::variant<MinisignKey, std::string> parse_minisign_key(std::string_view key);

/// None when `signature` (the signature file's text, or its base64 encoding) is a valid
/// signature of `message` by `key`; otherwise why not. On success `trusted_comment`, when
/// given, receives the signed comment (the text after "trusted comment: ").
std::optional<std::string> verify_minisign(const MinisignKey& key, std::string_view message, std::string_view signature,
                                           std::string* trusted_comment = nullptr);

/// The version a release's trusted comment signs: the word after "quillory " at its start
/// ("quillory 0.6.0"), or none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace shell
