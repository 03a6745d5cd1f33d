// The shell's PlatformOS on the real Win32 calls under Wine: the engine start with its
// arguments, variables and one shared output file, the signed exit code, termination, the
// job object that ends the child when the shell's handle goes, and an injected refusal 225.
#include "platform/win32/platform_os_win32.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell {
namespace {

namespace fs = std::filesystem;

// The length returned by the call sets the string's end, so the path has to fit in MAX_PATH.
fs::path own_folder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

// The child must be built into the same folder as the test program.
fs::path child_program() { return own_folder() / L"quillory_win32_child.exe"; }

// Binary mode keeps the child's bytes as written, without line-end translation. A file that cannot
// be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder's name has a space and Cyrillic letters, so the working folder and the output path
// are tried with both. The process id keeps test programs running at once apart.
struct Scratch {
  fs::path path;
  Scratch() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    path = fs::path(tmp) / (L"quillory оболочка " + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(path);
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Waits for the end first, so the try_wait after it reports a finished child. A false result from
// wait means no error. If try_wait gives an error instead, std::get throws and the test fails
// there.
ChildStatus wait_status(Child& child) {
  EXPECT_FALSE(child.wait());
  auto s = child.try_wait();
  EXPECT_TRUE(std::holds_alternative<ChildStatus>(s));
  return std::get<ChildStatus>(s);
}

TEST(ShellPlatformOS, EngineStartWithVariablesAndOneSharedOutputFile) {
  auto os = make_win32_platform_os();
  Scratch dir;
  // The old text shows whether a start empties the file: written over it without emptying, the
  // port would read back as "40123ous run". The inner block closes the stream before the child
  // opens the file.
  const fs::path log = dir.path / L"sidecar.log";
  { std::ofstream(log) << "previous run\n"; }
  for (const char* var : {"QUILLORY_IPC_PORT", "QUILLORY_IPC_TOKEN"}) {
    SpawnSpec spec;
    spec.program = child_program();
    spec.args = {"env", var};
    spec.cwd = dir.path;
    // Both variables are set in each run and the child prints one, so each is seen to arrive
    // beside the other.
    spec.env = {{"QUILLORY_IPC_PORT", "40123"}, {"QUILLORY_IPC_TOKEN", std::string(64, 'a')}};
    spec.output_file = log;
    spec.die_with_shell = true;
    auto started = os->spawn(spec);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Child>>(started)) << std::get<OsError>(started).message;
    auto& child = *std::get<std::unique_ptr<Child>>(started);
    EXPECT_NE(child.pid(), 0u);
    const ChildStatus s = wait_status(child);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.exit_code, 0);
    EXPECT_EQ(read_all(log), std::string(var) == "QUILLORY_IPC_PORT" ? "40123" : std::string(64, 'a'));
  }
  // Both streams into one file at one position, emptied by the start.
  SpawnSpec spec;
  spec.program = child_program();
  spec.args = {"streams", "-5"};
  spec.output_file = log;
  auto started = os->spawn(spec);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Child>>(started));
  const ChildStatus s = wait_status(*std::get<std::unique_ptr<Child>>(started));
  EXPECT_EQ(s.exit_code, -5);  // 0xFFFFFFFB read as signed
  // With a position each, both streams would write from byte 0 and leave three bytes instead of
  // six.
  EXPECT_EQ(read_all(log), "outerr");
}

/// The child program sleeping for a minute, in the shell's job.
std::unique_ptr<Child> spawn_sleeper(PlatformOS& os) {
  SpawnSpec spec;
  spec.program = child_program();
  spec.args = {"sleep", "60000"};
  spec.die_with_shell = true;
  auto started = os.spawn(spec);
  // ASSERT macros need a void function, so the failure is only recorded here and null returned;
  // the callers stop on null.
  if (auto* e = std::get_if<OsError>(&started)) ADD_FAILURE() << e->message;
  auto* child = std::get_if<std::unique_ptr<Child>>(&started);
  return child ? std::move(*child) : nullptr;
}

TEST(ShellPlatformOS, RunningChildIsTerminatedWithTheGivenCode) {
  auto os = make_win32_platform_os();
  std::unique_ptr<Child> sleeper = spawn_sleeper(*os);
  ASSERT_TRUE(sleeper);
  Child& child = *sleeper;
  // Asking about a running child returns at once with ended false, without waiting out its minute.
  auto s = child.try_wait();
  ASSERT_TRUE(std::holds_alternative<ChildStatus>(s));
  EXPECT_FALSE(std::get<ChildStatus>(s).ended);
  EXPECT_FALSE(child.terminate(1));
  const ChildStatus end = wait_status(child);
  EXPECT_TRUE(end.ended);
  // The sleeper ends with 0 when left alone, so 1 can only come from terminate.
  EXPECT_EQ(end.exit_code, 1);
  EXPECT_FALSE(child.terminate(1));  // an ended child counts as terminated
}

TEST(ShellPlatformOS, JobObjectEndsTheChildWhenTheShellsHandleCloses) {
  auto os = make_win32_platform_os();
  std::unique_ptr<Child> child = spawn_sleeper(*os);
  ASSERT_TRUE(child);
  // A handle of the test's own, opened while the child object still holds the process, so the wait
  // stays possible after that object is gone.
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, child->pid());
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(WaitForSingleObject(watch, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  child.reset();  // the shell's handles go, as when the shell ends
  // Ten seconds is far below the child's sixty, so its end here cannot be the sleep running out.
  EXPECT_EQ(WaitForSingleObject(watch, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(watch);
}

// Has the signature and calling convention of CreateProcessW, whose place it takes. The error is
// set last, right before the return, so that the caller reads this code.
BOOL WINAPI refuse_as_virus(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                            LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  SetLastError(225);  // ERROR_VIRUS_INFECTED
  return FALSE;
}

TEST(ShellPlatformOS, RefusedStartsComeBackAsOsErrors) {
  auto refused = make_win32_platform_os(&refuse_as_virus);
  SpawnSpec spec;
  spec.program = child_program();
  auto r = refused->spawn(spec);
  ASSERT_TRUE(std::holds_alternative<OsError>(r));
  EXPECT_EQ(std::get<OsError>(r).code, 225);
  const std::string msg = std::get<OsError>(r).message;
  // The suffix is 15 characters long. Only the end is compared, as the text before it comes from
  // the system.
  EXPECT_EQ(msg.substr(msg.size() - 15), " (os error 225)") << msg;

  auto os = make_win32_platform_os();
  spec.program = own_folder() / L"no-such-engine.exe";
  r = os->spawn(spec);
  ASSERT_TRUE(std::holds_alternative<OsError>(r));
  EXPECT_EQ(std::get<OsError>(r).code, ERROR_FILE_NOT_FOUND);
  EXPECT_NE(std::get<OsError>(r).message.find(" (os error 2)"), std::string::npos);
}

TEST(ShellPlatformOS, RandomPortFoldersAndQuoting) {
  auto os = make_win32_platform_os();
  const auto a = os->random32(), b = os->random32();
  EXPECT_NE(a, b);
  auto port = os->free_loopback_port();
  ASSERT_TRUE(std::holds_alternative<std::uint16_t>(port)) << std::get<OsError>(port).message;
  EXPECT_NE(std::get<std::uint16_t>(port), 0);
  auto res = os->resource_dir();
  ASSERT_TRUE(std::holds_alternative<fs::path>(res));
  EXPECT_EQ(std::get<fs::path>(res), own_folder());
  EXPECT_EQ(os->engine_file_name(), "quillory.exe");

  // Set through Win32, which does not update the C runtime's copy of the environment, so data_dir
  // has to see the current value.
  SetEnvironmentVariableW(L"APPDATA", L"C:\\users\\тест\\AppData\\Roaming");
  auto data = os->data_dir();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text, "C:\\users\\тест\\AppData\\Roaming\\Orvel");
  EXPECT_TRUE(data->unicode);
  // 0xD800 is half of a surrogate pair and has no UTF-8 form. The text gets U+FFFD in its place,
  // bytes EF BF BD, and unicode turns false to tell that the path was altered.
  const wchar_t lone[] = {L'C', L':', L'\\', 0xD800, 0};
  SetEnvironmentVariableW(L"APPDATA", lone);
  data = os->data_dir();
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->unicode);
  EXPECT_EQ(data->text, "C:\\\xEF\xBF\xBD\\Orvel");
  // Null removes the variable, and data_dir then gives no folder. It stays removed for whatever
  // runs later in this process.
  SetEnvironmentVariableW(L"APPDATA", nullptr);
  EXPECT_FALSE(os->data_dir());

  struct Case {
    std::wstring arg, quoted;
  } cases[] = {{L"plain", L"plain"}, {L"", L"\"\""}, {L"a b", L"\"a b\""}, {L"a\"b", L"\"a\\\"b\""},
               {L"C:\\dir\\", L"C:\\dir\\"}, {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""}};
  for (const auto& c : cases) EXPECT_EQ(quote_argument(c.arg), c.quoted);
}

}  // namespace
}  // namespace shell
