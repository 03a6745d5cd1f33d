// toml_impl.cpp: the TOML library's compiled half, built into the engine once (the other
// files see its declarations only) instead of loading its shared library at every start.
#define TOML_IMPLEMENTATION
#include "core/foundation/detail/toml.hpp"
