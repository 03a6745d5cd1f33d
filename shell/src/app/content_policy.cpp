/*
 * Builds the content security policy as one string and widens its script-src directive by
 * inserting hash sources into the finished text.
 */
#include "app/content_policy.hpp"

namespace shell {

std::string base_policy(bool development) {
  const std::string connect = development ? "connect-src 'self' ws://127.0.0.1:* ws://localhost:1420 http://localhost:1420; "
                                          : "connect-src 'self' ws://127.0.0.1:*; ";
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self'; " +
         connect + "object-src 'none'; base-uri 'self'; form-action 'self'";
}

std::string policy_with_script_hashes(const std::string& policy, const std::vector<std::string>& sha256_base64) {
  const std::string directive = "script-src 'self'";
  const std::size_t at = policy.find(directive);
  // A policy without this exact directive comes back unchanged.
  if (at == std::string::npos || sha256_base64.empty()) return policy;
  std::string extra;
  for (const std::string& h : sha256_base64) extra += " 'sha256-" + h + "'";
  std::string out = policy;
  // Inserting right after 'self' keeps the hashes inside the directive: for the hash "abc=" the
  // text becomes "script-src 'self' 'sha256-abc=';".
  out.insert(at + directive.size(), extra);
  return out;
}

}  // namespace shell
