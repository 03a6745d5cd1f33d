#include "platform/socket.hpp"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>

namespace platform {

namespace {
SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }
}  // namespace

long socket_recv(SocketHandle s, char* data, std::size_t n) {
  const int got = ::recv(sock(s), data, static_cast<int>(std::min<std::size_t>(n, 1 << 30)), 0);
  return got == SOCKET_ERROR ? -1 : got;
}

bool socket_send(SocketHandle s, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    WSABUF bufs[2];
    DWORD count = 0;
    if (!head.empty()) bufs[count++] = {static_cast<ULONG>(head.size()), const_cast<char*>(head.data())};
    const std::size_t part = std::min<std::size_t>(body.size(), 1 << 30);
    if (part) bufs[count++] = {static_cast<ULONG>(part), const_cast<char*>(body.data())};
    DWORD sent = 0;
    if (::WSASend(sock(s), bufs, count, &sent, 0, nullptr, nullptr) != 0) return false;
    const std::size_t done = sent;
    const std::size_t from_head = std::min(done, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(done - from_head);
  }
  return true;
}

// A send buffer with room takes a whole send at once here: the frame goes when the socket is
// writable.
long socket_try_send(SocketHandle s, std::string_view head, std::string_view body) {
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(sock(s), &writable);
  timeval now{0, 0};
  const int ready = ::select(0, nullptr, &writable, nullptr, &now);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  return socket_send(s, head, body) ? static_cast<long>(head.size() + body.size()) : -1;
}

void socket_shutdown_send(SocketHandle s) { ::shutdown(sock(s), SD_SEND); }
void socket_shutdown(SocketHandle s) { ::shutdown(sock(s), SD_BOTH); }

void socket_interrupt(SocketHandle s) {
  socket_shutdown(s);
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(s)), nullptr);
}

SocketHandle socket_accept(SocketHandle listener, int& error, bool& would_block) {
  for (;;) {
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
      error = ::WSAGetLastError();
      if (error == WSAEINTR) continue;
      would_block = error == WSAEWOULDBLOCK;
      return kNoSocket;
    }
    // An accepted socket takes over the listener's non-blocking mode here.
    u_long blocking = 0;
    ::ioctlsocket(s, FIONBIO, &blocking);
    // Replies are small and answer a request at once; Nagle's wait for the peer's delayed
    // acknowledgement would hold each one about 40 ms.
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<SocketHandle>(s);
  }
}

void socket_close(SocketHandle s) { ::closesocket(sock(s)); }

void socket_set_receive_timeout(SocketHandle s, std::chrono::milliseconds timeout) {
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

}  // namespace platform
