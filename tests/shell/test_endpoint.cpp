/*
 * Checks how the shell picks the port and token of its engine connection and writes them into page
 * addresses. The pure helpers are tested on fixed values, `choose_endpoint` on a TestOS whose
 * environment and port lookup each test controls. Messages go to a string stream, so silence is
 * checked as strictly as text.
 */
#include "app/endpoint.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_os.hpp"

namespace shell {
namespace {

using testing::TestOS;

// 0x0f and 0xa0 would come out as "f0" and "0a" with the digits swapped, and 0x00 shows that
// leading zeros stay. 32 bytes make 64 digits, so the last byte starts at 62.
TEST(Endpoint, TokenIsTwoLowerHexDigitsPerByteHighNibbleFirst) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[0] = 0x00;
  bytes[1] = 0x0f;
  bytes[2] = 0xa0;
  bytes[31] = 0xff;
  const std::string t = token_hex(bytes);
  ASSERT_EQ(t.size(), 64u);
  EXPECT_EQ(t.substr(0, 6), "000fa0");
  EXPECT_EQ(t.substr(62), "ff");
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A fragment stays behind the new query, and a "?" after "#" belongs to the fragment. The about
// scheme is matched in either case.
TEST(Endpoint, QueryReplacesTheWholeQueryAndSkipsAbout) {
  const std::string q = "ws=127.0.0.1:4242&token=ab";
  struct Case {
    std::string url;
    std::optional<std::string> expected;
  } cases[] = {
      {"quillory://app/main.html", "quillory://app/main.html?ws=127.0.0.1:4242&token=ab"},
      {"quillory://app/main.html?ws=x&theme=dark", "quillory://app/main.html?ws=127.0.0.1:4242&token=ab"},
      {"quillory://app/main.html?a=1#tab", "quillory://app/main.html?ws=127.0.0.1:4242&token=ab#tab"},
      {"http://quillory.localhost/studio.html#x?y", "http://quillory.localhost/studio.html?ws=127.0.0.1:4242&token=ab#x?y"},
      {"about:blank", std::nullopt},
      {"ABOUT:blank", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(with_query(c.url, q), c.expected) << c.url;
  EXPECT_EQ(endpoint_query(IpcEndpoint{4242, "ab"}), q);
}

TEST(Endpoint, FreshPortAndTokenOutsideManualMode) {
  TestOS os;
  std::ostringstream err;
  const IpcEndpoint e = choose_endpoint(os, err);
  EXPECT_NE(e.port, 0);
  ASSERT_TRUE(e.token);
  EXPECT_EQ(e.token->size(), 64u);
  EXPECT_EQ(err.str(), "");
  EXPECT_NE(choose_endpoint(os, err).token, e.token);
}

TEST(Endpoint, FailedPortLookupFallsBackTo8765WithAToken) {
  TestOS os;
  os.port_error = OsError{98, "Address already in use (os error 98)"};
  std::ostringstream err;
  const IpcEndpoint e = choose_endpoint(os, err);
  EXPECT_EQ(e.port, 8765);
  ASSERT_TRUE(e.token);
  EXPECT_EQ(e.token->size(), 64u);
  EXPECT_EQ(err.str(),
            "quillory: не удалось выбрать случайный IPC-порт (Address already in use (os error 98)) — беру 8765\n");
}

// The variable's presence switches the mode, even when empty, whereas an empty token counts as
// none.
TEST(Endpoint, ManualModeTakesTheTokenFromTheEnvironment) {
  struct Case {
    std::optional<std::string> token_var;
    std::optional<std::string> expected;
  } cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"devtoken", "devtoken"}};
  for (const auto& c : cases) {
    TestOS os;
    os.env_override["QUILLORY_NO_SIDECAR"] = "";  // present with the empty value
    os.env_override["QUILLORY_IPC_TOKEN"] = c.token_var;
    // The port is 8765 either way; a lookup would show only as the fallback message in `err`.
    os.port_error = OsError{1, "never asked"};
    std::ostringstream err;
    const IpcEndpoint e = choose_endpoint(os, err);
    EXPECT_EQ(e.port, 8765);
    EXPECT_EQ(e.token, c.expected);
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace shell
