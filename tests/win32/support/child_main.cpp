// child_main.cpp: the child program of the process-runner tests under Wine. Its first
// argument picks what it does; arguments arrive through the C runtime's own parsing.
//   args A B …     writes each argument in UTF-8 followed by a NUL byte to stdout
//   streams N      writes "out" to stdout and "err" to stderr, exits with N
//   flood BYTES    writes BYTES bytes to stderr, then to stdout (more than a pipe holds)
//   env NAME       writes the variable's value to stdout
//   cwd            writes the current folder to stdout
//   sleep MS       sleeps, then writes "woke"
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

void put(FILE* f, const std::string& s) { std::fwrite(s.data(), 1, s.size(), f); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      put(stdout, utf8(argv[i]));
      std::fputc('\0', stdout);
    }
    return 0;
  }
  if (mode == L"streams" && argc > 2) {
    put(stdout, "out");
    put(stderr, "err");
    return std::wcstol(argv[2], nullptr, 10);
  }
  if (mode == L"flood" && argc > 2) {
    const std::string block(std::wcstol(argv[2], nullptr, 10), 'x');
    put(stderr, block);
    std::fflush(stderr);
    put(stdout, block);
    return 0;
  }
  if (mode == L"env" && argc > 2) {
    const wchar_t* v = _wgetenv(argv[2]);
    put(stdout, v ? utf8(v) : std::string("<unset>"));
    return 0;
  }
  if (mode == L"cwd") {
    wchar_t buf[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, buf);
    put(stdout, utf8(buf));
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)));
    put(stdout, "woke");
    return 0;
  }
  return 101;
}
