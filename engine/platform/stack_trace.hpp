// stack_trace.hpp: the calling thread's stack and the names of its places, for crash reports
// where the C library offers neither (Windows; the glibc build uses backtrace(3) and dladdr(3)
// in crashguard itself, so there is no POSIX implementation).
//
// Names come from the program file's own COFF symbol table (kept unless the file is
// stripped), read once at the first description; other modules' places are given as the
// module's file name and offset. Thread-safe; never throws except std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

/// Return addresses of the calling thread, innermost first, starting at the caller of this
/// function; at most `max`.
std::vector<void*> capture_stack(std::size_t max = 64);

/// One place: "<function> (<file>+0x<offset>)", the function "??" when no symbol covers it;
/// empty when the address lies in no loaded module.
std::string describe_frame(void* return_address);

}  // namespace platform
