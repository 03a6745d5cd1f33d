# The libraries most of the engine links, gathered in one interface target. A library only
# a subsystem or two use (FFmpeg, cairo) is linked by those folders alone.
if(WIN32)
  include(WindowsDependencies)
  include(AsrBackends)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)  # headers only for the engine: loaded at run time
find_package(CLI11 CONFIG REQUIRED)
# toml++ compiled into the engine (core/foundation/toml_impl.cpp), not its shared library.
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
pkg_check_modules(PCRE2 REQUIRED libpcre2-8)
# PCRE2 linked from its archive (libpcre2-dev ships one): a shared library fewer to load at
# every start.
find_library(PCRE2_ARCHIVE libpcre2-8.a HINTS ${PCRE2_LIBRARY_DIRS} REQUIRED)
add_library(quillory_pcre2 STATIC IMPORTED)
set_target_properties(quillory_pcre2 PROPERTIES IMPORTED_LOCATION ${PCRE2_ARCHIVE}
  INTERFACE_INCLUDE_DIRECTORIES "${PCRE2_INCLUDE_DIRS}")
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)  # headers only: loaded at run time
# Headers only for the engine (loaded at run time); the tests build archives with it.
pkg_check_modules(QUILLORY_ZIP REQUIRED IMPORTED_TARGET libzip)

add_library(quillory_deps INTERFACE)
target_link_libraries(quillory_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json Boost::headers
  CLI11::CLI11
  quillory_pcre2)
target_include_directories(quillory_deps SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
# PCRE2 is used with 8-bit code units (UTF-8).
target_compile_definitions(quillory_deps INTERFACE PCRE2_CODE_UNIT_WIDTH=8 TOML_HEADER_ONLY=0)
include(AsrBackends)
