// A stand-in for the engine: reports how it was started and then behaves as FAKE_ENGINE_MODE
// says. Report (FAKE_ENGINE_REPORT): one line per argument "arg=...", then "cwd=...",
// "port=...", "token=...", "token_set=0|1".
//   exit:N    write one line to each output stream and end with code N
//   sleep     write the lines, then wait until killed
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("FAKE_ENGINE_REPORT");
  if (report) {
    std::ofstream out(report);
    for (int i = 1; i < argc; ++i) out << "arg=" << argv[i] << "\n";
    char cwd[4096];
    out << "cwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    const char* port = std::getenv("QUILLORY_IPC_PORT");
    const char* token = std::getenv("QUILLORY_IPC_TOKEN");
    out << "port=" << (port ? port : "") << "\n";
    out << "token=" << (token ? token : "") << "\n";
    out << "token_set=" << (token ? 1 : 0) << "\n";
  }
  const char* mode_env = std::getenv("FAKE_ENGINE_MODE");
  const std::string mode = mode_env ? mode_env : "exit:0";
  std::fputs("fake engine: stdout line\n", stdout);
  std::fflush(stdout);
  std::fputs("fake engine: stderr line\n", stderr);
  std::fflush(stderr);
  std::fputs("fake engine: stdout again\n", stdout);
  std::fflush(stdout);
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  for (;;) pause();
}
