// thread_os.cpp (POSIX): thread names through pthread_setname_np, the processors of the
// affinity mask, and a helper thread's niceness (per thread on Linux).
#include "base/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace core {

void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));  // the kernel keeps 15 bytes and refuses more
#ifdef __APPLE__
  pthread_setname_np(cut.c_str());  // names the calling thread only
#else
  pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

unsigned usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void lower_thread_priority() {
#ifdef __linux__
  // On Linux the niceness belongs to the thread; a helper several steps below the others loses
  // its processor to any of them that wakes.
  constexpr int kHelperNiceness = 10;
  const auto tid = static_cast<id_t>(gettid());
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, std::min(19, now + kHelperNiceness));
#endif
}

}  // namespace core
