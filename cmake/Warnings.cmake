function(quillory_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(WIN32)
    # GCC 12 reports false -Wrestrict/-Wmaybe-uninitialized inside libstdc++'s string code at
    # -O2 (GCC bug 105329); everything else stays on.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()
