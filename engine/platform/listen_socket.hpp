// listen_socket.hpp: the address options of a local server's listening socket.
// Failures: std::system_error with the system's code.
#pragma once

#include <cstdint>

namespace platform {

/// Sets, before bind, what keeps the address the server's alone while it holds it. Windows:
/// SO_EXCLUSIVEADDRUSE (with SO_REUSEADDR there, another program could bind the same port).
/// Elsewhere: SO_REUSEADDR, so that a restart binds at once past the old connections'
/// TIME_WAIT (it never lets a second socket take a port that is listening).
void claim_listen_address(std::uintptr_t native_socket);

}  // namespace platform
