# Recognition libraries of two of the backends. Each is compiled when its library is found (an
# option per library, ON by default when found); without it a stand-in makes the backend's load
# raise ASRError naming the library, and the rest of the engine builds and runs. The third,
# sherpa-onnx, needs nothing at build time: it is bound from beside the program at run time
# (cmake/SherpaOnnx.cmake puts the npm package's library there).
#
#   QUILLORY_WITH_CTRANSLATE2  Whisper on CTranslate2          (ctranslate2/models/whisper.h)
#   QUILLORY_WITH_WHISPER_CPP  whisper.cpp and the llama library, built from the npm package's
#                              source tree (cmake/WhisperCpp.cmake)
# engine/CMakeLists.txt attaches each backend or its stand-in (cmake/OptionalBackend.cmake).

find_package(ctranslate2 CONFIG QUIET)
if(TARGET CTranslate2::ctranslate2)
  set(_ct2_found ON)
else()
  find_path(CTRANSLATE2_INCLUDE_DIR ctranslate2/models/whisper.h)
  find_library(CTRANSLATE2_LIBRARY ctranslate2)
  if(CTRANSLATE2_INCLUDE_DIR AND CTRANSLATE2_LIBRARY)
    add_library(CTranslate2::ctranslate2 UNKNOWN IMPORTED)
    set_target_properties(CTranslate2::ctranslate2 PROPERTIES
      IMPORTED_LOCATION ${CTRANSLATE2_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${CTRANSLATE2_INCLUDE_DIR})
    set(_ct2_found ON)
  else()
    set(_ct2_found OFF)
  endif()
endif()

include(WhisperCpp)
if(EXISTS ${QUILLORY_WHISPER_CPP_DIR}/CMakeLists.txt
   AND EXISTS ${QUILLORY_WHISPER_CPP_DIR}/examples/talk-llama/llama.h)
  set(_whisper_cpp_found ON)
else()
  set(_whisper_cpp_found OFF)
endif()

option(QUILLORY_WITH_CTRANSLATE2 "Build the Whisper backend on CTranslate2" ${_ct2_found})
option(QUILLORY_WITH_WHISPER_CPP "Build the whisper.cpp backend" ${_whisper_cpp_found})

foreach(_lib CTRANSLATE2 WHISPER_CPP)
  if(QUILLORY_WITH_${_lib})
    message(STATUS "quillory: recognition library ${_lib}: on")
  else()
    message(STATUS "quillory: recognition library ${_lib}: not found, backend load reports it")
  endif()
endforeach()
if(QUILLORY_WITH_CTRANSLATE2 AND NOT _ct2_found)
  message(FATAL_ERROR "QUILLORY_WITH_CTRANSLATE2 is ON but CTranslate2 was not found")
endif()
if(QUILLORY_WITH_WHISPER_CPP AND NOT _whisper_cpp_found)
  message(FATAL_ERROR "QUILLORY_WITH_WHISPER_CPP is ON but ${QUILLORY_WHISPER_CPP_DIR} is missing (npm ci)")
endif()
if(QUILLORY_WITH_WHISPER_CPP)
  quillory_add_whisper_tree(${QUILLORY_WHISPER_CPP_DIR})
endif()

# The in-process language model runs on the llama library built with whisper.cpp.
if(QUILLORY_WITH_WHISPER_CPP AND TARGET llama)
  set(QUILLORY_LLAMA_CPP_FOUND ON)
else()
  set(QUILLORY_LLAMA_CPP_FOUND OFF)
endif()
