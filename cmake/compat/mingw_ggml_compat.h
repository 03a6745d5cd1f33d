/* mingw_ggml_compat.h: what ggml's CPU backend needs of the Windows SDK that Debian's mingw-w64
   headers (10.0) lack. Force-included into ggml-cpu's C sources of the Windows build only;
   the package's own files stay untouched. */
#ifndef QUILLORY_MINGW_GGML_COMPAT_H
#define QUILLORY_MINGW_GGML_COMPAT_H

#include <windows.h>

#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
/* The Windows SDK's layout (processthreadsapi.h); SetThreadInformation takes it with
   ThreadPowerThrottling, which the mingw-w64 headers do declare. */
typedef struct _THREAD_POWER_THROTTLING_STATE {
  ULONG Version;
  ULONG ControlMask;
  ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#endif

#endif
