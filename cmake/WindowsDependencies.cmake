# The libraries of the Windows build (cmake/mingw-w64.cmake), gathered in quillory_deps as on
# Linux: the header-only ones shared with the Linux build, PCRE2, PortAudio and libcurl as
# static libraries that scripts/win-deps builds from Debian's source packages into its cache,
# libzip likewise, zlib from libz-mingw-w64-dev, and the system libraries of mingw-w64.
find_package(Threads REQUIRED)

set(QUILLORY_WIN_DEPS "" CACHE STRING "Install prefixes of the Windows libraries (scripts/win-deps prints them)")
if(NOT QUILLORY_WIN_DEPS)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/win-deps
    OUTPUT_VARIABLE _win_deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _win_deps_rc)
  if(NOT _win_deps_rc EQUAL 0)
    message(FATAL_ERROR "scripts/win-deps failed (${_win_deps_rc})")
  endif()
  string(REPLACE "\n" ";" _win_deps "${_win_deps}")
  set(QUILLORY_WIN_DEPS "${_win_deps}" CACHE STRING "" FORCE)
endif()

# Header-only libraries from the build machine, through a folder of links so that no other
# host header is reachable from the Windows build.
set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_dir nlohmann boost CLI toml++)
  if(NOT EXISTS ${_host_headers}/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${_host_headers}/${_dir} SYMBOLIC)
  endif()
endforeach()

# quillory_win_lib(<name> <header> <library>): an imported static library from the prefixes.
function(quillory_win_lib name header library)
  find_path(${name}_INCLUDE_DIR ${header} PATHS ${QUILLORY_WIN_DEPS} PATH_SUFFIXES include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE REQUIRED)
  find_library(${name}_LIBRARY ${library} PATHS ${QUILLORY_WIN_DEPS} PATH_SUFFIXES lib
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE REQUIRED)
  add_library(quillory::${name} STATIC IMPORTED)
  set_target_properties(quillory::${name} PROPERTIES IMPORTED_LOCATION ${${name}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${${name}_INCLUDE_DIR})
endfunction()
quillory_win_lib(pcre2 pcre2.h pcre2-8)
quillory_win_lib(portaudio portaudio.h portaudio)
quillory_win_lib(curl curl/curl.h curl)
quillory_win_lib(zip zip.h zip)
# FFmpeg's decoding libraries (audio only), in link order.
quillory_win_lib(avformat libavformat/avformat.h avformat)
quillory_win_lib(avcodec libavcodec/avcodec.h avcodec)
quillory_win_lib(swresample libswresample/swresample.h swresample)
quillory_win_lib(avutil libavutil/avutil.h avutil)
# The PDF export: cairo's PDF surface with FreeType fonts, over pixman.
quillory_win_lib(cairo cairo/cairo-pdf.h cairo)
quillory_win_lib(pixman pixman-1/pixman.h pixman-1)
quillory_win_lib(freetype freetype2/ft2build.h freetype)
find_library(ZLIB_STATIC libz.a REQUIRED)

set_property(TARGET quillory::pcre2 PROPERTY INTERFACE_COMPILE_DEFINITIONS PCRE2_STATIC)
set_property(TARGET quillory::curl PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET quillory::zip PROPERTY INTERFACE_COMPILE_DEFINITIONS ZIP_STATIC)
set_property(TARGET quillory::zip PROPERTY INTERFACE_LINK_LIBRARIES ${ZLIB_STATIC} bcrypt advapi32)
# Schannel and the Windows IDN of libcurl; the host APIs of PortAudio; Winsock for Asio.
set_property(TARGET quillory::curl PROPERTY INTERFACE_LINK_LIBRARIES
  ${ZLIB_STATIC} ws2_32 crypt32 secur32 normaliz bcrypt advapi32)
set_property(TARGET quillory::portaudio PROPERTY INTERFACE_LINK_LIBRARIES winmm ole32 uuid setupapi)
set_property(TARGET quillory::avformat PROPERTY INTERFACE_LINK_LIBRARIES quillory::avcodec)
set_property(TARGET quillory::avcodec PROPERTY INTERFACE_LINK_LIBRARIES quillory::swresample quillory::avutil ole32 user32)
set_property(TARGET quillory::swresample PROPERTY INTERFACE_LINK_LIBRARIES quillory::avutil)
set_property(TARGET quillory::avutil PROPERTY INTERFACE_LINK_LIBRARIES bcrypt user32 atomic)
# cairo's and FreeType's headers are included by their own names (<cairo.h>, <ft2build.h>).
get_target_property(_cairo_include quillory::cairo INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(_freetype_include quillory::freetype INTERFACE_INCLUDE_DIRECTORIES)
set_property(TARGET quillory::cairo PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_cairo_include}/cairo)
set_property(TARGET quillory::cairo PROPERTY INTERFACE_COMPILE_DEFINITIONS CAIRO_WIN32_STATIC_BUILD)
# cairo builds itself with _FORTIFY_SOURCE, whose checked string calls are in libssp.
set_property(TARGET quillory::cairo PROPERTY INTERFACE_LINK_LIBRARIES quillory::pixman quillory::freetype ${ZLIB_STATIC} ssp)
set_property(TARGET quillory::freetype PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_freetype_include}/freetype2)
add_library(quillory_cairo INTERFACE)
target_link_libraries(quillory_cairo INTERFACE quillory::cairo)
add_library(quillory_ffmpeg INTERFACE)
target_link_libraries(quillory_ffmpeg INTERFACE quillory::avformat quillory::avcodec quillory::swresample quillory::avutil)

add_library(quillory_deps INTERFACE)
target_include_directories(quillory_deps SYSTEM INTERFACE ${_host_headers})
target_link_libraries(quillory_deps INTERFACE Threads::Threads quillory::pcre2 quillory::portaudio
  quillory::curl quillory::zip ws2_32 mswsock bcrypt)
target_compile_definitions(quillory_deps INTERFACE PCRE2_CODE_UNIT_WIDTH=8
  UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX NOGDI _WIN32_WINNT=0x0A00)
# One self-contained program: no libstdc++, libgcc or winpthread DLL beside it.
target_link_options(quillory_deps INTERFACE -static)

# PortAudio before 19.7 has no WASAPI auto-conversion; streams then open at the mixer's rate
# only, and the recorder's fallback moves to another host API.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES ${portaudio_INCLUDE_DIR})
check_cxx_source_compiles("#include <windows.h>\n#include <pa_win_wasapi.h>\nint main() { return paWinWasapiAutoConvert; }"
  QUILLORY_HAVE_WASAPI_AUTOCONVERT)
unset(CMAKE_REQUIRED_INCLUDES)
if(QUILLORY_HAVE_WASAPI_AUTOCONVERT)
  target_compile_definitions(quillory_deps INTERFACE QUILLORY_HAVE_WASAPI_AUTOCONVERT=1)
endif()
