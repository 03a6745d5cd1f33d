#include "core/system/autostart.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"

namespace as = core::autostart;

namespace {

// A pretend Windows: the Run key is a file in a temporary folder, the engine sits in
// <install>/sidecar/quillory.exe.
struct FakeWindows {
  // Without with_key the HKCU folder is not created, so the key file has no folder to live in;
  // that is how a missing key is played.
  explicit FakeWindows(bool windows = true, bool with_key = true) {
    std::filesystem::create_directories(data / "sidecar");
    if (with_key) std::filesystem::create_directories(data / "HKCU");
    data.write("sidecar/quillory.exe", "exe");
    as::Host h;
    h.is_windows = [windows] { return windows; };
    h.run_key = platform::file_run_key(data / "HKCU" / "Run.json");
    h.executable = data / "sidecar" / "quillory.exe";
    as::set_host(h);
  }
  // The body runs before data is destroyed, so the host is gone before its folder is.
  ~FakeWindows() { as::set_host(std::nullopt); }
  /// Outside the installed layout: the engine program alone, in quotes.
  std::string dev_form() const { return "\"" + (data / "sidecar" / "quillory.exe").string() + "\""; }
  core::TempDir data;
};

}  // namespace

TEST(Autostart, EnableDisableRoundTrip) {
  FakeWindows win;
  EXPECT_EQ(as::current(), std::nullopt);
  EXPECT_FALSE(as::is_enabled());
  as::enable();
  EXPECT_EQ(as::current(), as::command_line());
  EXPECT_EQ(as::current(), win.dev_form());
  EXPECT_TRUE(as::is_enabled());
  // Two writes in a row leave one value, the later one.
  as::enable("\"C:\\a.exe\"");
  as::enable("\"C:\\b.exe\"");
  EXPECT_EQ(as::current(), "\"C:\\b.exe\"");
  as::enable("");  // empty: the computed command
  EXPECT_EQ(as::current(), win.dev_form());
  as::disable();
  EXPECT_EQ(as::current(), std::nullopt);
  EXPECT_FALSE(as::is_enabled());
}

TEST(Autostart, DisableWithoutValueOrKeyIsNoError) {
  // Captured at DEBUG because disabling an absent entry is reported at that level only.
  core::log::ScopedCapture cap("orvel.autostart", core::log::DEBUG);
  {
    // Here the key exists but holds no value; no_key below lacks the key itself.
    FakeWindows win;
    EXPECT_NO_THROW(as::disable());
  }
  FakeWindows no_key(true, false);
  EXPECT_NO_THROW(as::disable());
  EXPECT_EQ(as::current(), std::nullopt);
  EXPECT_THROW(as::enable("x"), platform::RunKeyError);  // the key is opened, never created
  // One message from each disable; the enable that threw added none at this level.
  EXPECT_EQ(cap->messages_at(core::log::DEBUG).size(), 2u);
  EXPECT_TRUE(cap->contains("autostart: записи и не было"));
}

TEST(Autostart, AnyValueCountsAsEnabled) {
  FakeWindows win;
  // Written straight to the key, since enable("") would store the computed command instead of an
  // empty value.
  platform::file_run_key(win.data / "HKCU" / "Run.json")->set("Orvel", "");
  EXPECT_TRUE(as::is_enabled());
  EXPECT_EQ(as::current(), "");
}

TEST(Autostart, CommandLineForms) {
  FakeWindows win;
  EXPECT_EQ(as::command_line(), win.dev_form());
  EXPECT_EQ(as::command_line(std::nullopt, std::filesystem::path("/x/s.cpp")),
            "\"" + (win.data / "sidecar" / "quillory.exe").string() + "\" \"/x/s.cpp\"");
  // Each file added from here on outranks the earlier choice: quillory-w.exe beats quillory.exe
  // beside it, then Quillory.exe one folder up beats both.
  win.data.write("sidecar/quillory-w.exe", "twin");
  EXPECT_EQ(as::command_line(), "\"" + (win.data / "sidecar" / "quillory-w.exe").string() + "\"");
  EXPECT_EQ(as::command_line(std::filesystem::path("/i")), "\"/i\"");  // given: used unchanged
  win.data.write("Quillory.exe", "shell");
  EXPECT_EQ(as::command_line(), "\"" + (win.data / "Quillory.exe").string() + "\"");
  EXPECT_NE(as::command_line(std::nullopt, std::filesystem::path("/x/s.cpp")), as::command_line());
}

TEST(Autostart, OffWindows) {
  FakeWindows linux_host(false);
  EXPECT_EQ(as::current(), std::nullopt);
  EXPECT_FALSE(as::is_enabled());
  try {
    as::enable();
    // Reached only if enable did not throw; the try block is there so that the message can be
    // checked too.
    FAIL();
  } catch (const as::AutostartError& e) {
    EXPECT_STREQ(e.what(), "Автозапуск доступен только на Windows");
  }
  EXPECT_THROW(as::disable(), as::AutostartError);
}
