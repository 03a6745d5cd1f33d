// main.cpp: the engine's entry point.
#include <cstring>
#include <iostream>

#include "core/recorder.hpp"
#include "core/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << core::version_line() << '\n';
      return 0;
    }
    if (std::strcmp(argv[i], "--list-devices") == 0) {
      try {
        const std::string table = core::Recorder::list_devices();
        std::cout << table << '\n';
        return 0;
      } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
      }
    }
  }
  std::cerr << "usage: quillory --version\n";
  return 2;
}
