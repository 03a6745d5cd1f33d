// asr_detail.cpp: error texts for the recognition backends' messages.
#include "core/asr/detail/asr_detail.hpp"

#include "base/demangle.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace core::detail {

std::string error_type_name(const std::exception& e) {
  return unqualified_name(demangle(typeid(e).name()));
}

std::string error_text(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: there is no text to carry, the fixed one below stands for it.
  }
  return "неизвестная ошибка";
}

}  // namespace core::detail
