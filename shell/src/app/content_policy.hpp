// content_policy.hpp: the content security policy sent with every page the shell serves.
// The pages may connect only to themselves and to the engine's WebSocket on any loopback
// port; the page bridge is a script-message channel, not a network address, so it needs no
// connect-src entry. Pure functions.
#pragma once

#include <string>
#include <vector>

namespace shell {

/// The release policy, or the development one (pages from the development server).
std::string base_policy(bool development);

/// The policy with one "'sha256-<base64>'" source per script of the page bundle added to
/// script-src, in the given order.
std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& sha256_base64);

}  // namespace shell
