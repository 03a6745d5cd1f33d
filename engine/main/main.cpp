// main.cpp: the engine's entry point.
#include "main/entry.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) { return orvel::engine_main(platform::utf8_arguments(argc, argv)); }
