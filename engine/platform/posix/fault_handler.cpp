// posix/fault_handler.cpp: no fault handler; a fatal signal ends the process and the shell
// keeps what it wrote.
#include "platform/fault_handler.hpp"

namespace platform {

bool install_fault_handler(std::function<void(const Fault&)>, int) { return false; }

}  // namespace platform
