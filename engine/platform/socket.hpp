// socket.hpp: the stream-socket calls of a local server's connections, in blocking mode.
// A connection's own threads read and write it; another thread ends it with `socket_interrupt`,
// which wakes a read or write blocked on it and leaves the handle open for its owner to close.
// Threading: safe from any thread on distinct sockets; on one socket, one reader and one writer.
// Failure: never throws; each call reports a failure in its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

/// The system's socket handle (a descriptor, or a Windows SOCKET) as one integer type.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

/// Reads at most `n` bytes: the count read, 0 when the peer ended its side, -1 on failure.
long socket_recv(SocketHandle s, char* data, std::size_t n);
/// Writes `head` then `body` whole, in one call where the system takes them at once. False when
/// the socket failed (then an unknown part went).
bool socket_send(SocketHandle s, std::string_view head, std::string_view body);
/// Writes what the socket takes without waiting: the bytes written (0 when it takes none), or
/// -1 when it failed. On Windows a send beside a blocking read cannot be made not to wait, so
/// it writes `head` and `body` whole when the socket is writable, and none otherwise.
long socket_try_send(SocketHandle s, std::string_view head, std::string_view body);
/// Ends our sending side: the peer reads the end of the stream after what was sent.
void socket_shutdown_send(SocketHandle s);
/// Ends both sides, so that a read, write or accept blocked on the socket returns.
void socket_shutdown(SocketHandle s);
/// `socket_shutdown`, and on Windows also cancels the socket's pending I/O (a blocking recv there
/// does not always end at shutdown).
void socket_interrupt(SocketHandle s);
/// Takes a connection waiting on `listener`: the new socket, blocking, with Nagle's algorithm
/// off. kNoSocket on failure, with the system's error code in `error` and `would_block` set when
/// none was waiting on a non-blocking listener.
SocketHandle socket_accept(SocketHandle listener, int& error, bool& would_block);
void socket_close(SocketHandle s);
/// A blocking read that waits longer than `timeout` for its first byte fails (returns -1).
void socket_set_receive_timeout(SocketHandle s, std::chrono::milliseconds timeout);

}  // namespace platform
