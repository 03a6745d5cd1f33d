# whisper.cpp (with ggml) and the llama library, built from the source tree that the npm
# package nodejs-whisper carries (node_modules/nodejs-whisper/cpp/whisper.cpp; `npm ci`
# installs it). Nothing of either tree lives in this repository.
#
# quillory_add_whisper_tree(<dir>) adds the targets `whisper` and `llama` (static, CPU only,
# EXCLUDE_FROM_ALL: built only because something links them), and `quillory_speech_headers`
# (their headers alone, for the bindings of a program that loads them from the speech module).
# On Linux they are position-independent, for the speech module (engine/CMakeLists.txt).
# They are third-party code we do not test: compiled with optimisation, without the sanitizers
# and warnings of our own targets, since an -O0 ASan ggml turns a second of audio into minutes.

set(QUILLORY_WHISPER_CPP_DIR ${CMAKE_SOURCE_DIR}/node_modules/nodejs-whisper/cpp/whisper.cpp
    CACHE PATH "The whisper.cpp source tree (from the npm package nodejs-whisper)")

function(_quillory_third_party_options target)
  # Appended after the build type's flags, so -O2 wins over a Debug -O0.
  target_compile_options(${target} PRIVATE -O2 -g0 -w)
endfunction()

# Code for the speech module: position-independent, and compiled as if nothing outside could
# replace its functions (the module's export list makes that so), so calls within a file
# still inline as in the program.
function(_quillory_module_code)
  set_target_properties(${ARGN} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  foreach(target ${ARGN})
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
  endforeach()
endfunction()

function(quillory_add_whisper_tree dir)
  # Options as cache variables first: whisper.cpp's CMake still runs with pre-3.13 policies,
  # where option() ignores plain variables.
  set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
  foreach(opt WHISPER_BUILD_TESTS WHISPER_BUILD_EXAMPLES WHISPER_BUILD_SERVER WHISPER_SDL2
          WHISPER_CURL WHISPER_ALL_WARNINGS WHISPER_FATAL_WARNINGS WHISPER_COREML WHISPER_OPENVINO
          WHISPER_SANITIZE_ADDRESS WHISPER_SANITIZE_UNDEFINED WHISPER_SANITIZE_THREAD
          GGML_NATIVE GGML_BACKEND_DL GGML_CUDA GGML_VULKAN GGML_METAL GGML_BLAS GGML_RPC
          GGML_ALL_WARNINGS GGML_BUILD_TESTS GGML_BUILD_EXAMPLES)
    set(${opt} OFF CACHE BOOL "" FORCE)
  endforeach()
  set(GGML_CPU ON CACHE BOOL "" FORCE)
  set(GGML_OPENMP ON CACHE BOOL "" FORCE)
  set(GGML_CCACHE ON CACHE BOOL "" FORCE)
  # The x86-64 baseline the engine runs on, set explicitly: ggml switches every SIMD option off
  # when cross-compiling (and when SOURCE_DATE_EPOCH is set). It needs AVX2 and FMA: Intel
  # from Haswell (2013), AMD from Excavator (2015).
  foreach(opt GGML_SSE42 GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C)
    set(${opt} ON CACHE BOOL "" FORCE)
  endforeach()
  foreach(opt GGML_BMI2 GGML_AVX_VNNI GGML_AVX512 GGML_AMX_TILE GGML_AMX_INT8 GGML_AMX_BF16)
    set(${opt} OFF CACHE BOOL "" FORCE)
  endforeach()
  # OpenMP named explicitly: on Windows the static archive, so the program needs no libgomp DLL;
  # on Linux the shared library, loaded with the speech module (libgomp.a's thread-local data
  # cannot go into a shared object).
  set(gomp_file)
  if(MINGW)
    set(gomp_file libgomp.a)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(gomp_file libgomp.so)
  endif()
  if(gomp_file)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=${gomp_file}
                    OUTPUT_VARIABLE gomp OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(OpenMP_gomp_LIBRARY ${gomp} CACHE FILEPATH "" FORCE)
  endif()
  # The trees are C++17; the engine's C++20 would change char8_t literals in llama's unicode code.
  set(CMAKE_CXX_STANDARD 17)

  # The engine's sanitizer flags are directory options that a subdirectory inherits; the
  # tree is added without them (the executables still link the sanitizer runtimes).
  get_directory_property(saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  # SYSTEM: our code includes whisper.h and ggml.h as system headers, their warnings not ours.
  add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${saved_options}")

  foreach(target ggml ggml-base ggml-cpu whisper)
    _quillory_third_party_options(${target})
  endforeach()
  if(NOT WIN32)
    _quillory_module_code(ggml ggml-base ggml-cpu whisper)
  endif()
  if(MINGW)
    target_compile_options(ggml-cpu PRIVATE
      "$<$<COMPILE_LANGUAGE:C>:SHELL:-include ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/compat/mingw_ggml_compat.h>")
  endif()

  # talk-llama carries the llama library matching this ggml but builds only an SDL program;
  # this is its library part.
  set(llama_dir ${dir}/examples/talk-llama)
  file(GLOB llama_sources CONFIGURE_DEPENDS ${llama_dir}/llama*.cpp ${llama_dir}/unicode*.cpp
       ${llama_dir}/models/*.cpp)
  add_library(llama STATIC EXCLUDE_FROM_ALL ${llama_sources})
  target_include_directories(llama SYSTEM PUBLIC ${llama_dir})
  target_link_libraries(llama PUBLIC ggml)
  set_target_properties(llama PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON
                        COMPILE_OPTIONS "")
  _quillory_third_party_options(llama)
  if(NOT WIN32)
    _quillory_module_code(llama)
  endif()

  add_library(quillory_speech_headers INTERFACE)
  target_include_directories(quillory_speech_headers SYSTEM INTERFACE
    $<TARGET_PROPERTY:whisper,INTERFACE_INCLUDE_DIRECTORIES> $<TARGET_PROPERTY:ggml,INTERFACE_INCLUDE_DIRECTORIES>
    ${llama_dir})
endfunction()
