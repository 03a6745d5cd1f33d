/*
 * Feeds small .env files to load_dotenv and checks three results together: the returned map, the
 * process environment and the log messages. The map reflects the file, while the environment keeps
 * values that were already set, so the two can differ. Because the environment and the registered
 * secrets outlive a single test, the fixture cleans them up around each one.
 */
#include "core/foundation/env.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/foundation/logsetup.hpp"

namespace {

namespace qlog = core::log;
using Map = std::map<std::string, std::string>;

// Keeps an unset variable (nullopt) apart from one set to an empty string, a difference QTEST_F
// relies on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Unsets the test's variables before and after each test.
class DotEnv : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override {
    clean();
    // Loading a credential registers its value for masking, which would otherwise carry over into
    // later tests' redaction.
    core::clear_secrets();
  }
  static void clean() {
    // The name with a space is deliberate: the loader does not treat export as a keyword, so it
    // becomes part of the variable's name.
    for (const char* n : {"QTEST_A", "QTEST_B", "QTEST_C", "QTEST_D", "QTEST_E", "QTEST_F", "QTEST_G", "QTEST_H",
                          "export QTEST_X", "QTEST_API_KEY"})
      unsetenv(n);
  }
  core::TempDir dir_;
};

TEST_F(DotEnv, MissingFileIsSilent) {
  qlog::ScopedCapture cap("orvel.env", qlog::DEBUG);
  EXPECT_TRUE(core::load_dotenv(dir_ / ".env").empty());
  EXPECT_TRUE(cap->messages().empty());
}

TEST_F(DotEnv, LineForms) {
  // Quotes are removed only as a matching outer pair, and once: "'x'" keeps its inner quotes,
  // while a mixed pair or a lone quote stays as written. Spaces inside the quotes survive, the
  // value is split at the first equals sign, and a hash after a value is ordinary text. The line
  // with an empty name is dropped.
  auto p = dir_.write(".env",
                      "  QTEST_A = spaced value  \n"
                      "QTEST_B=\"  quoted  \"\n"
                      "QTEST_C='single'\n"
                      "QTEST_D=\"mixed'\n"
                      "QTEST_E='\n"
                      "QTEST_F=\"\"\n"
                      "QTEST_G=a=b # not a comment\n"
                      "export QTEST_X=1\n"
                      "   # indented comment\n"
                      "\n"
                      "=no name\n"
                      "QTEST_H=\"'x'\"\r\n");
  qlog::ScopedCapture cap("orvel.env", qlog::DEBUG);
  Map got = core::load_dotenv(p);
  Map expected = {{"QTEST_A", "spaced value"}, {"QTEST_B", "  quoted  "}, {"QTEST_C", "single"},
                  {"QTEST_D", "\"mixed'"},     {"QTEST_E", "'"},          {"QTEST_F", ""},
                  {"QTEST_G", "a=b # not a comment"}, {"export QTEST_X", "1"}, {"QTEST_H", "'x'"}};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(env("QTEST_A"), "spaced value");
  EXPECT_EQ(env("QTEST_B"), "  quoted  ");
  EXPECT_EQ(env("QTEST_F"), "");
  EXPECT_EQ(env("export QTEST_X"), "1");
  // The nameless line passes without a warning, unlike a line that has no equals sign.
  EXPECT_TRUE(cap->messages_at(qlog::WARNING).empty());
  EXPECT_EQ(cap->messages_at(qlog::DEBUG), std::vector<std::string>{"env: загружено 9 перем. из " + p.string()});
}

TEST_F(DotEnv, EnvironmentWinsOverTheFile) {
  setenv("QTEST_A", "from env", 1);
  auto p = dir_.write(".env", "QTEST_A=from file\nQTEST_B=1\nQTEST_B=2\n");
  Map got = core::load_dotenv(p);
  EXPECT_EQ(env("QTEST_A"), "from env");
  EXPECT_EQ(got["QTEST_A"], "from file");
  EXPECT_EQ(env("QTEST_B"), "1");  // the first line decides the variable
  EXPECT_EQ(got["QTEST_B"], "2");  // the map holds the last
}

TEST_F(DotEnv, LineWithoutEqualsSign) {
  auto p = dir_.write(".env", "QTEST_A=1\r\n# c\r\nQTEST_B\rQTEST_C=3\n");
  qlog::ScopedCapture cap("orvel.env", qlog::DEBUG);
  Map got = core::load_dotenv(p);
  EXPECT_EQ(cap->messages_at(qlog::WARNING), std::vector<std::string>{"env: .env:3 — нет '=', строка пропущена"});
  EXPECT_EQ(got, (Map{{"QTEST_A", "1"}, {"QTEST_C", "3"}}));
}

TEST_F(DotEnv, UnreadableFile) {
  struct Case {
    bool folder;
    const char* bytes;
  };
  // One row fails because the path is a folder, the other because its bytes are not valid UTF-8.
  // Both must give one warning and an empty map.
  for (const Case& c : {Case{true, ""}, Case{false, "QTEST_A=\xff\xfe\n"}}) {
    core::TempDir d;
    auto p = d / ".env";
    if (c.folder)
      std::filesystem::create_directory(p);
    else
      d.write(".env", c.bytes);
    qlog::ScopedCapture cap("orvel.env", qlog::DEBUG);
    EXPECT_TRUE(core::load_dotenv(p).empty());
    auto w = cap->messages_at(qlog::WARNING);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].rfind("env: не удалось прочитать " + p.string() + ": ", 0), 0u) << w[0];
    EXPECT_FALSE(env("QTEST_A").has_value());
  }
}

TEST_F(DotEnv, ByteOrderMarkIsSkipped) {
  // If the mark were kept, its three bytes would become part of the first variable's name.
  auto p = dir_.write(".env", "\xEF\xBB\xBFQTEST_A=1\n");
  EXPECT_EQ(core::load_dotenv(p), (Map{{"QTEST_A", "1"}}));
}

TEST_F(DotEnv, CredentialValuesAreMaskedInLogs) {
  auto p = dir_.write(".env", "QTEST_API_KEY=sk-live-secret-value\nQTEST_A=plain-value\n");
  core::load_dotenv(p);
  // The variable's name decides what is masked: the value of QTEST_API_KEY is hidden, that of
  // QTEST_A is not.
  EXPECT_EQ(core::redact("key sk-live-secret-value, plain-value"), "key ***, plain-value");
  EXPECT_TRUE(core::is_secret_name("NEURALDEEP_API_KEY"));
  EXPECT_TRUE(core::is_secret_name("quillory_ipc_token"));
  EXPECT_FALSE(core::is_secret_name("OLLAMA_HOST"));
}

}  // namespace
