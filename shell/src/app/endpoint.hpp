// endpoint.hpp: the engine's loopback address and access token, and how the page windows
// are given them (the `ws` and `token` query of each page address).
// Pure functions but `choose_endpoint`, which asks the system for a free port and random bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "platform/platform_os.hpp"

namespace shell {

inline constexpr const char* kEngineHost = "127.0.0.1";
inline constexpr std::uint16_t kFallbackPort = 8765;  // the engine's configured default
inline constexpr const char* kManualModeVar = "QUILLORY_NO_SIDECAR";
inline constexpr const char* kPortVar = "QUILLORY_IPC_PORT";
inline constexpr const char* kTokenVar = "QUILLORY_IPC_TOKEN";

/// Set before the application is built and never changed, so it needs no lock.
struct IpcEndpoint {
  std::uint16_t port = kFallbackPort;
  std::optional<std::string> token;
};

/// 64 lower-case hexadecimal characters, two per byte, high nibble first.
std::string token_hex(const std::array<std::uint8_t, 32>& bytes);

/// True when `QUILLORY_NO_SIDECAR` is set, with any value (the empty one too).
bool is_manual_mode(PlatformOS& os);

/// Manual mode: port 8765 and the token from `QUILLORY_IPC_TOKEN` when it is not empty (the
/// developer's engine refuses pages without one). Otherwise a free loopback port (8765 after
/// the free-port line on `err` when there is none) and a fresh token in both cases.
IpcEndpoint choose_endpoint(PlatformOS& os, std::ostream& err);

/// "ws=127.0.0.1:PORT&token=TOKEN"; only letters, digits, '.', ':', '=' and '&'.
std::string endpoint_query(const IpcEndpoint& endpoint);

/// `url` with its whole query replaced by `query` (path and fragment kept); none for an
/// address with the scheme "about".
std::optional<std::string> with_query(const std::string& url, const std::string& query);

}  // namespace shell
