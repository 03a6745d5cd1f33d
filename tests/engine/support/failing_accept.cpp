#include "support/failing_accept.hpp"

#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_failing{false};
std::atomic<std::size_t> g_failed{0};

}  // namespace

// Found before the C library's at link time; the next definition (the sanitizer's, then the
// C library's) does the real work.
extern "C" int accept(int fd, sockaddr* __restrict addr, socklen_t* __restrict addr_len) {
  if (g_failing.load()) {
    g_failed.fetch_add(1);
    errno = EMFILE;
    return -1;
  }
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto next = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  return next(fd, addr, addr_len);
}

namespace testsupport {

FailingAccept::FailingAccept() {
  g_failed = 0;
  g_failing = true;
}

FailingAccept::~FailingAccept() { g_failing = false; }

std::size_t FailingAccept::failed() const { return g_failed.load(); }

}  // namespace testsupport
