// reply.hpp: the bridge's reply builders, which live in base/outcome.hpp.
#pragma once

#include "base/outcome.hpp"
