# Our own targets build with -Wall -Wextra; QUILLORY_WERROR (on in scripts/build, so in CI)
# makes any warning fail the build. Third-party trees built alongside are not affected.
option(QUILLORY_WERROR "Treat warnings of the project's own targets as errors" OFF)
function(quillory_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUILLORY_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(WIN32)
    # GCC 12 reports false -Wrestrict/-Wmaybe-uninitialized inside libstdc++'s string code at
    # -O2 (GCC bug 105329); everything else stays on.
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-maybe-uninitialized)
  endif()
endfunction()
