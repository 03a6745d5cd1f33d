/*
 * Sets SO_REUSEADDR on a socket, which must happen before bind to affect it, and throws
 * std::system_error on failure.
 */
#include "platform/listen_socket.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace platform {

void claim_listen_address(std::uintptr_t native_socket) {
  const int on = 1;
  if (::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    throw std::system_error(errno, std::generic_category(), "SO_REUSEADDR");
}

}  // namespace platform
