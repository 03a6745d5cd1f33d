# The libraries most of the engine links, gathered in one interface target. A library only
# a subsystem or two use (FFmpeg, libzip, cairo) is linked by those folders alone.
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
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)  # headers only: loaded at run time

add_library(quillory_deps INTERFACE)
target_link_libraries(quillory_deps INTERFACE
  Threads::Threads nlohmann_json::nlohmann_json Boost::headers
  CLI11::CLI11
  PkgConfig::TOMLPP PkgConfig::PCRE2)
# PCRE2 is used with 8-bit code units (UTF-8).
target_compile_definitions(quillory_deps INTERFACE PCRE2_CODE_UNIT_WIDTH=8)
include(AsrBackends)
