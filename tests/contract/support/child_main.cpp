// child_main.cpp: the child program of the process-runner contract, built for Linux and for
// Windows. Its first argument picks what it does; on Windows the arguments arrive through the
// C runtime's own parsing of the command line.
//   args A B …     writes each argument in UTF-8 followed by a NUL byte to stdout
//   streams N      writes "out" to stdout and "err" to stderr, exits with N
//   flood BYTES    writes BYTES bytes to stderr, then to stdout (more than a pipe holds)
//   env NAME       writes the variable's value to stdout ("<unset>" when it has none)
//   cwd            writes the current folder to stdout
//   sleep MS       sleeps, then writes "woke"
#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

#ifdef _WIN32
std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string env(const std::string& name) {
  std::wstring wide(name.begin(), name.end());  // the tests' names are ASCII
  const wchar_t* v = _wgetenv(wide.c_str());
  return v ? utf8(v) : std::string("<unset>");
}

std::string cwd() {
  wchar_t buf[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, buf);
  return utf8(buf);
}
#else
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string("<unset>");
}

std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}
#endif

void put(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

int run(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return 100;
  const std::string& mode = argv[1];
  if (mode == "args") {
    for (std::size_t i = 2; i < argv.size(); ++i) {
      put(stdout, argv[i]);
      std::fputc('\0', stdout);
    }
    return 0;
  }
  if (argv.size() < 3) return mode == "cwd" ? (put(stdout, cwd()), 0) : 101;
  if (mode == "streams") {
    put(stdout, "out");
    put(stderr, "err");
    return std::atoi(argv[2].c_str());
  }
  if (mode == "flood") {
    const std::string block(std::strtoul(argv[2].c_str(), nullptr, 10), 'x');
    put(stderr, block);
    std::fflush(stderr);
    put(stdout, block);
    return 0;
  }
  if (mode == "env") {
    put(stdout, env(argv[2]));
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2].c_str())));
    put(stdout, "woke");
    return 0;
  }
  return 101;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
