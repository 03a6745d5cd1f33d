if(QUILLORY_SANITIZE AND QUILLORY_TSAN)
  message(FATAL_ERROR "QUILLORY_SANITIZE and QUILLORY_TSAN exclude each other")
endif()
if(QUILLORY_SANITIZE)
  # -Og and line tables (-g1) in place of -O1 and full debug information: the checks are the
  # same and the reports keep their file and line, at half the compile time of -O1.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -Og -g1 -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QUILLORY_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ 12 warns wherever Boost.Asio's fenced blocks inline atomic_thread_fence, which the
  # sanitizer does not model; the warning is about the tool, not our code, and with
  # QUILLORY_WERROR it stopped the bridge's build.
  add_compile_options(-Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()
