// thread_os.cpp (POSIX): thread names through pthread_setname_np.
#include "base/thread.hpp"

#include <pthread.h>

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

}  // namespace core
