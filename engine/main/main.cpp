// main.cpp: the engine's entry point.
#include <cstring>
#include <iostream>

#include "core/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::cout << core::version_line() << '\n';
      return 0;
    }
  }
  std::cerr << "usage: quillory --version\n";
  return 2;
}
