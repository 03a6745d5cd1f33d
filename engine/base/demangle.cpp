// demangle.cpp: over the Itanium C++ ABI's __cxa_demangle, which g++ has on every target.
#include "base/demangle.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace core {

std::string demangle(const char* mangled) {
  if (!mangled) return "?";
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, so the unique_ptr must release it with std::free,
  // not delete.
  const std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// Keeps the position after the last "::" seen at depth 0. For "core::ASRError" start becomes 6; in
// "Box<core::X>" the colons sit at depth 1, so start stays 0.
std::string unqualified_name(std::string_view name) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return std::string(name.substr(start));
}

}  // namespace core
