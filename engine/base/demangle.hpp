// demangle.hpp: readable C++ type names for log lines and error replies ("core::ASRError").
// Never throws except std::bad_alloc.
#pragma once

#include <string>
#include <string_view>

namespace core {

/// The demangled form of a type_info name; the name itself when it does not demangle, "?" for null.
std::string demangle(const char* mangled);

/// The name without its namespaces and classes: "core::ASRError" -> "ASRError". Qualifiers
/// inside template arguments are kept ("Box<core::X>").
std::string unqualified_name(std::string_view name);

}  // namespace core
