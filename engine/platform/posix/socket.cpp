/*
 * Wraps the BSD socket calls behind SocketHandle, retrying transfers and accepts that a signal
 * interrupts. socket_send loops until head and body are both out, while socket_try_send makes one
 * non-blocking attempt and leaves the rest to the caller. Sends pass MSG_NOSIGNAL, so a peer that
 * has gone gives an error instead of a SIGPIPE that would end the process.
 */
#include "platform/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {
int fd(SocketHandle s) { return static_cast<int>(s); }
}  // namespace

// Returns the bytes read, 0 once the peer has finished sending (or when n is 0), and -1 on
// failure, including an expired receive time-out.
long socket_recv(SocketHandle s, char* data, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd(s), data, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return static_cast<long>(got);
  }
}

bool socket_send(SocketHandle s, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    ssize_t sent;
    if (body.empty()) {
      sent = ::send(fd(s), head.data(), head.size(), MSG_NOSIGNAL);
    } else {
      // Gathering both parts into one call lets them leave together without copying them into a
      // joint buffer.
      iovec parts[2];
      int count = 0;
      if (!head.empty()) parts[count++] = {const_cast<char*>(head.data()), head.size()};
      parts[count++] = {const_cast<char*>(body.data()), body.size()};
      msghdr msg{};
      msg.msg_iov = parts;
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
      sent = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL);
    }
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto done = static_cast<std::size_t>(sent);
    // A short send uses up the head first: with a 10-byte head and 30 bytes sent, the head empties
    // and the body loses 20.
    const std::size_t from_head = std::min(done, head.size());
    head.remove_prefix(from_head);
    body.remove_prefix(done - from_head);
  }
  return true;
}

// Returns how many bytes of head plus body were taken, possibly fewer than offered; 0 means the
// send buffer is full, -1 a real failure.
long socket_try_send(SocketHandle s, std::string_view head, std::string_view body) {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd(s), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return static_cast<long>(sent);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

void socket_shutdown_send(SocketHandle s) { ::shutdown(fd(s), SHUT_WR); }
void socket_shutdown(SocketHandle s) { ::shutdown(fd(s), SHUT_RDWR); }
void socket_interrupt(SocketHandle s) { socket_shutdown(s); }

// error and would_block carry meaning only when kNoSocket is returned; a success does not clear
// them.
SocketHandle socket_accept(SocketHandle listener, int& error, bool& would_block) {
  for (;;) {
    const int s = ::accept(fd(listener), nullptr, nullptr);
    if (s < 0) {
      error = errno;
      if (error == EINTR) continue;
      would_block = error == EAGAIN || error == EWOULDBLOCK;
      return kNoSocket;
    }
    // Replies are small and answer a request at once; Nagle's wait for the peer's delayed
    // acknowledgement would hold each one about 40 ms.
    const int on = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return s;
  }
}

void socket_close(SocketHandle s) { ::close(fd(s)); }

void socket_set_receive_timeout(SocketHandle s, std::chrono::milliseconds timeout) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero means no
  // time-out to SO_RCVTIMEO.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace platform
