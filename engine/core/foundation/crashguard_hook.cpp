// crashguard_hook.cpp: records the stack of every thrown exception, keyed by the thrown
// object, by standing in for the C++ runtime's throw entry point and then calling the real
// one. The linker's symbol wrapping sends every throw compiled into the program through the
// hook (the foundation library asks for `--wrap=__cxa_throw` on glibc and Windows), the
// C++ runtime's own throws too where it is linked in (the engine program); on glibc, where
// the runtime is a shared library (the tests, the sanitizer builds), a weak stand-in found
// by the dynamic loader also catches the throws made inside it. Elsewhere no stack is
// recorded and reports fall back to the stack at the report.
#include "core/foundation/crashguard.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <mutex>

#if defined(__GLIBC__) && !defined(_WIN32)
#include <dlfcn.h>
#include <execinfo.h>
#define QUILLORY_THROW_HOOK 1
#elif defined(_WIN32)
#include "platform/stack_trace.hpp"
#define QUILLORY_THROW_HOOK 1
#endif

namespace core::crashguard {
namespace {

constexpr std::size_t kMaxFrames = 64;
constexpr std::size_t kKeptThrows = 32;  // enough for the exceptions alive at one time

struct CxaThrow {
  const void* object;
  std::vector<void*> frames;
};

std::atomic<bool> g_on{true};
std::mutex g_mutex;
std::deque<CxaThrow> g_throws;

}  // namespace

void set_throw_traces(bool on) { g_on.store(on); }

std::vector<void*> detail::recorded_throw_stack(const void* thrown) {
  std::lock_guard lock(g_mutex);
  for (auto it = g_throws.rbegin(); it != g_throws.rend(); ++it)
    if (it->object == thrown) return it->frames;
  return {};
}

#if defined(QUILLORY_THROW_HOOK)
namespace {
// `thrower` is the return address into the function that threw: frames before it belong
// to the recording itself (their number depends on the build), so they are dropped.
void _record(void* object, void* thrower) {
#if defined(_WIN32)
  const std::vector<void*> frames = platform::capture_stack(kMaxFrames);
  const auto n = static_cast<int>(frames.size());
#else
  std::array<void*, kMaxFrames> frames{};
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
#endif
  int skip = 0;
  while (skip < n && frames[skip] != thrower) ++skip;
  if (skip == n) skip = 0;
  std::vector<void*> kept(frames.begin() + skip, frames.begin() + n);
  std::lock_guard lock(g_mutex);
  if (g_throws.size() >= kKeptThrows) g_throws.pop_front();
  g_throws.push_back({object, std::move(kept)});
}
}  // namespace
#endif

}  // namespace core::crashguard

#if defined(QUILLORY_THROW_HOOK)
namespace {

// The object the wrapper has recorded and hands on to the stand-in below, which lets it pass.
thread_local const void* t_handed_on = nullptr;

void _on_throw(void* object, void* thrower) {
  static thread_local bool recording = false;
  if (recording || !core::crashguard::g_on.load(std::memory_order_relaxed)) return;
  recording = true;
  try {
    core::crashguard::_record(object, thrower);
  } catch (...) {
    // Out of memory while recording: throw without a recorded stack.
  }
  recording = false;
}

}  // namespace

extern "C" [[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));
extern "C" [[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  _on_throw(object, __builtin_return_address(0));
  t_handed_on = object;
  __real___cxa_throw(object, type, destroy);
}

#if !defined(_WIN32)
// Weak: a linked-in runtime's own definition replaces it. The compiler's own declaration
// takes the type as void*.
extern "C" [[noreturn, gnu::weak]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Real = void (*)(void*, void*, void (*)(void*));
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) __builtin_trap();
  if (t_handed_on == object) {
    t_handed_on = nullptr;
  } else {
    _on_throw(object, __builtin_return_address(0));
  }
  real(object, type, destroy);
  __builtin_unreachable();
}
#endif
#endif
