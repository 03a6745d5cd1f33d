// value_error.hpp: ValueError, the one error type for bad input from the user (a request of
// a page, a value typed into a window). Its message is Russian and reaches the user as it is
// written; the window bridge turns it into the failed reply of the request.
#pragma once

#include <stdexcept>

namespace core {

class ValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

}  // namespace core
