# One choice between a backend on an optional library and its stand-in.
#
#   quillory_optional_backend(<target> WITH <variable>
#                             SRC <sources>... STUB <sources>...
#                             [DEFINE <macro>] [INCLUDE <dirs>...] [LINK <libs>...]
#                             [PRIVATE_LINK <libs>...])
#
# When <variable> is true, <target> compiles SRC, gets the library's INCLUDE directories
# (private), links LINK publicly and PRIVATE_LINK privately, and defines <macro>=1 for itself
# and every user; otherwise it compiles STUB alone, whose load raises the subsystem's error
# naming the missing library. Relative sources are taken from the calling folder.
function(quillory_optional_backend target)
  cmake_parse_arguments(B "" "WITH;DEFINE" "SRC;STUB;INCLUDE;LINK;PRIVATE_LINK" ${ARGN})
  if(NOT B_WITH OR NOT B_SRC OR NOT B_STUB)
    message(FATAL_ERROR "quillory_optional_backend(${target}): WITH, SRC and STUB are required")
  endif()
  if(NOT ${B_WITH})
    target_sources(${target} PRIVATE ${B_STUB})
    return()
  endif()
  target_sources(${target} PRIVATE ${B_SRC})
  if(B_INCLUDE)
    target_include_directories(${target} PRIVATE ${B_INCLUDE})
  endif()
  if(B_LINK)
    target_link_libraries(${target} PUBLIC ${B_LINK})
  endif()
  if(B_PRIVATE_LINK)
    target_link_libraries(${target} PRIVATE ${B_PRIVATE_LINK})
  endif()
  if(B_DEFINE)
    target_compile_definitions(${target} PUBLIC ${B_DEFINE}=1)
  endif()
endfunction()
