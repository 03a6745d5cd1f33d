// Stands in for the shell process in the die-with-shell test: starts the program given on
// the command line through the shell's PlatformOS with die_with_shell, prints its pid and
// waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <variant>

#include "platform/platform_os.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto os = shell::make_platform_os();
  shell::SpawnSpec spec;
  spec.program = argv[1];
  for (int i = 2; i < argc; ++i) spec.args.emplace_back(argv[i]);
  spec.die_with_shell = true;
  auto started = os->spawn(spec);
  auto* child = std::get_if<std::unique_ptr<shell::Child>>(&started);
  if (!child) return 3;
  std::printf("%u\n", (*child)->pid());
  std::fflush(stdout);
  for (;;) pause();
}
