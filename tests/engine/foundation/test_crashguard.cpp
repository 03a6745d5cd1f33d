#include "core/foundation/crashguard.hpp"

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "core/foundation/logsetup.hpp"
#include "core/foundation/paths.hpp"
#include "base/text.hpp"

namespace {

// Named as the recogniser's error, to check that the report shows the unqualified name.
class ASRError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace fs = std::filesystem;
namespace cg = core::crashguard;

[[gnu::noinline]] void load_model_deep() { throw ASRError("модель повреждена"); }
[[gnu::noinline]] void load_model() { load_model_deep(); }

std::exception_ptr caught(void (*f)()) {
  try {
    f();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

cg::ReportArgs args_for(std::exception_ptr e) {
  cg::ReportArgs a;
  a.version = "0.5.0";
  a.error = std::move(e);
  a.now = std::chrono::system_clock::time_point(std::chrono::seconds(1766000000));  // 2025-12-17 19:33:20 UTC
  return a;
}

std::vector<std::string> lines_of(const std::string& text) { return core::text::split(text, "\n"); }

TEST(CrashGuard, ReportLayout) {
  auto a = args_for(caught(load_model));
  a.phase = "asr-init";
  a.asr_backend = "faster_whisper";
  a.hardware = "RTX 3060 12 ГБ, RAM 32 ГБ";
  a.extra = {{"a", "1"}};
  std::string text = cg::build_text(a);
  auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 16u);
  EXPECT_EQ(lines[0], "Quillory — отчёт о падении ядра (сайдкара) на старте");
  EXPECT_EQ(core::text::length(lines[1]), 48u);
  EXPECT_EQ(lines[1].substr(0, 3), "\u2014");
  EXPECT_EQ(lines[2], "время:      2025-12-17 19:33:20Z");
  EXPECT_EQ(lines[3], "версия:     0.5.0");
  EXPECT_EQ(lines[4], "этап:       asr-init");
  EXPECT_EQ(core::text::length(lines[5].substr(0, lines[5].find("C++"))), 12u);
  // The system's name, release and version.
  const std::string os = core::build_os() == core::Os::Windows ? "Windows" : "Linux";
  EXPECT_EQ(lines[6].rfind("ОС:         " + os + " ", 0), 0u) << lines[6];
  EXPECT_GE(core::text::split(lines[6].substr(lines[6].find(os)), " ").size(), 3u) << lines[6];
  EXPECT_EQ(lines[7], "ASR-движок: faster_whisper");
  EXPECT_EQ(lines[8], "железо:     RTX 3060 12 ГБ, RAM 32 ГБ");
  EXPECT_EQ(lines[9], "a: 1");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "ошибка:     ASRError: модель повреждена");
  EXPECT_EQ(lines[12], "");
  EXPECT_EQ(lines[13], "трейсбэк:");
  EXPECT_EQ(lines[14], "Traceback (most recent call last):");
  // The trace ends with the error, then two line feeds end the text.
  EXPECT_TRUE(core::text::ends_with(text, "\nASRError: модель повреждена\n\n"));
}

TEST(CrashGuard, TraceNamesTheThrowingPlace) {
  std::string trace = cg::error_trace(caught(load_model));
  auto lines = lines_of(trace);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "ASRError: модель повреждена");
  // Outermost first: the throwing function is the last place, its caller stands above it.
  auto at = [&](std::string_view name) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(name) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_EQ(at("__cxa_throw"), -1);  // the recording machinery is not a place of the error
  EXPECT_EQ(lines[1].find("  at "), 0u);
  // Names need a symbol table (not stripped) and no inlining: the Windows build keeps both.
  if (core::build_os() == core::Os::Windows) {
    EXPECT_GE(at("load_model_deep"), 0) << trace;
  }
  if (at("load_model_deep") >= 0) {
    EXPECT_GT(at("load_model_deep"), at("caught"));
    EXPECT_EQ(at("load_model_deep"), static_cast<long>(lines.size()) - 2);
  }
}

TEST(CrashGuard, OptionalLinesLeftOut) {
  for (std::optional<std::string> v : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto a = args_for(std::make_exception_ptr(std::runtime_error("")));
    a.asr_backend = v;
    a.hardware = v;
    auto lines = lines_of(cg::build_text(a));
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "ошибка:     runtime_error: ");
  }
}

TEST(CrashGuard, WriteReplaceAndClear) {
  core::TempDir dir;
  fs::path data = dir / "new" / "Orvel";
  auto first = cg::write_report(data, args_for(std::make_exception_ptr(std::runtime_error("first"))));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, data / "sidecar-crash.log");
  auto second = cg::write_report(data, args_for(std::make_exception_ptr(std::logic_error("second"))));
  std::string text = core::read_file(*second);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("ошибка:     logic_error: second"), std::string::npos);
  cg::clear(data);
  EXPECT_FALSE(fs::exists(*second));
  cg::clear(data);  // nothing there: no failure
  cg::clear(dir / "no" / "such");
}

TEST(CrashGuard, UnwritableFolderGivesNone) {
  core::TempDir dir;
  auto blocker = dir.write("blocker", "x");
  EXPECT_FALSE(cg::write_report(blocker / "data", args_for(std::make_exception_ptr(std::runtime_error("x")))));
  fs::create_directories(dir / "d" / "sidecar-crash.log");  // a folder where the file goes
  EXPECT_FALSE(cg::write_report(dir / "d", args_for(std::make_exception_ptr(std::runtime_error("x")))));
}

TEST(CrashGuard, SecretsAreMasked) {
  core::register_secret("0123456789abcdef0123");
  auto a = args_for(std::make_exception_ptr(std::runtime_error("token 0123456789abcdef0123 refused")));
  a.extra = {{"token", "0123456789abcdef0123"}};
  std::string text = cg::build_text(a);
  EXPECT_EQ(text.find("0123456789abcdef0123"), std::string::npos);
  EXPECT_NE(text.find("ошибка:     runtime_error: token *** refused"), std::string::npos);
  core::clear_secrets();
}

// A fault that is no exception (an access violation): its kind and description stand where an
// exception's type and message would, and its own frames make the trace.
TEST(CrashGuard, FaultReportedLikeAnException) {
  auto a = args_for(nullptr);
  // Places inside the two functions, innermost first, as a stack walk gives them.
  auto inside = [](void (*f)()) { return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(f) + 4); };
  a.fault = cg::Fault{"EXCEPTION_ACCESS_VIOLATION", "нарушение доступа к памяти (код 0xc0000005)",
                      {inside(&load_model_deep), inside(&load_model)}};
  const std::string text = cg::build_text(a);
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 12u);
  EXPECT_EQ(lines[8], "ошибка:     EXCEPTION_ACCESS_VIOLATION: нарушение доступа к памяти (код 0xc0000005)");
  EXPECT_EQ(lines[11], "Traceback (most recent call last):");
  EXPECT_TRUE(core::text::ends_with(text, "\nEXCEPTION_ACCESS_VIOLATION: нарушение доступа к памяти (код 0xc0000005)\n\n"));
  const std::string trace = cg::fault_trace(*a.fault);
  // Outermost first; the Windows build names its own functions.
  if (core::build_os() == core::Os::Windows) {
    EXPECT_LT(trace.find("load_model()"), trace.find("load_model_deep()")) << trace;
  }
}

TEST(CrashGuard, ErrorsThatAreNoStandardException) {
  auto e = std::make_exception_ptr(42);
  EXPECT_EQ(cg::error_type_name(e), "int");
  EXPECT_EQ(cg::error_message(e), "");
  EXPECT_TRUE(core::text::ends_with(cg::error_trace(e), "\nint: "));
}

}  // namespace
