/*
 * Puts SO_EXCLUSIVEADDRUSE on a socket, so no other socket can bind its address and port; this has
 * to happen before bind.
 */
#include "platform/listen_socket.hpp"

#include <winsock2.h>

#include <system_error>

namespace platform {

void claim_listen_address(std::uintptr_t native_socket) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0)
    throw std::system_error(::WSAGetLastError(), std::system_category(), "SO_EXCLUSIVEADDRUSE");
}

}  // namespace platform
