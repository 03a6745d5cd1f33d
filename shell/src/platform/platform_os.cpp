/*
 * Formats system errors: "Denied" with code 13 becomes "Denied (os error 13)".
 */
#include "platform/platform_os.hpp"

namespace shell {

std::string os_error_text(const std::string& system_message, int code) {
  return system_message + " (os error " + std::to_string(code) + ")";
}

}  // namespace shell
