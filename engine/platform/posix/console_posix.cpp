// posix/console_posix.cpp: SIGINT and SIGTERM raise the interrupt flag. SA_RESTART keeps a
// system call that the signal lands in from failing with EINTR.
#include "platform/console.hpp"

#include <signal.h>

#include <time.h>

namespace platform {

namespace {

volatile sig_atomic_t g_interrupted = 0;

extern "C" void _on_signal(int) { g_interrupted = 1; }

}  // namespace

void use_utf8_console() {}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

bool attach_parent_console() { return false; }

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = _on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return g_interrupted != 0; }

void reset_interrupted() { g_interrupted = 0; }

bool wait_interrupted(std::chrono::milliseconds timeout) {
  // A signal handler may not wake a condition variable; a short sleep ends early anyway
  // when the signal lands on this thread.
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!interrupted() && std::chrono::steady_clock::now() < end) {
    timespec step{0, 10'000'000};
    nanosleep(&step, nullptr);
  }
  return interrupted();
}

void shutdown_finished() {}

}  // namespace platform
