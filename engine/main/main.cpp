// main.cpp: the engine's entry point.
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "main/entry.hpp"

int main(int argc, char** argv) {
#ifdef _WIN32
  // The console speaks UTF-8; without a console the calls fail and change nothing.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvel::engine_main(args);
}
