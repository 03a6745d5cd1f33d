// Quoting of an argument vector into one Windows command line.
#include "platform/cmdline.hpp"

#include <gtest/gtest.h>

#include "support/cmdline_cases.hpp"

TEST(WindowsCommandLine, EachArgumentQuotedForTheRuntime) {
  for (const auto& c : cmdline_cases::cases()) EXPECT_EQ(platform::quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(WindowsCommandLine, ProgramNameIsQuotedWithoutEscapes) {
  EXPECT_EQ(platform::windows_command_line({"C:\\Program Files\\NVIDIA\\nvidia-smi.exe", "--query", "a b", ""}),
            "\"C:\\Program Files\\NVIDIA\\nvidia-smi.exe\" --query \"a b\" \"\"");
  EXPECT_EQ(platform::windows_command_line({"C:\\dir\\"}), "\"C:\\dir\\\"");
  // No program, an empty name, a quote inside the name and an embedded NUL cannot be written in
  // such a line, so each must throw. The explicit length 3 keeps the NUL in the string.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{}, {""}, {"a\"b.exe"}, {std::string("a\0b", 3)}}) {
    EXPECT_THROW(platform::windows_command_line(bad), std::invalid_argument);
  }
}
