// bridge_script.hpp: the script every page gets before its own: the `window.quillory` object
// through which a page calls the shell (see bridge.js for the calls).
#pragma once

namespace shell {

/// The script's source text.
const char* bridge_script();

}  // namespace shell
