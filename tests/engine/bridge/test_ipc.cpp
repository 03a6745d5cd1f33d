#include "core/bridge/ipc.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <condition_variable>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

#include "base/json_plain.hpp"
#include "base/log.hpp"
#include "core/bridge/detail/beast.hpp"
#include "support/failing_accept.hpp"
#include "support/ws_client.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's public allocator interface (its header is not installed with g++ here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using core::IpcServer;
using core::Json;
using testsupport::WsClient;

namespace {

const std::set<std::string> kHosts{"127.0.0.1", "::1", "localhost"};

TEST(IpcOrigin, Table) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"null", false},
      {"http://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1:5173", true},
      {"http://LOCALHOST:8080", true},
      {"https://localhost", true},
      {"http://[::1]:9000", true},
      {"http://[::1", false},
      {"http://::1]", false},
      {"quillory://app", true},
      {"QUILLORY://APP", true},
      {"quillory://app/main.html", true},
      {"quillory://app:1", false},
      {"quillory://evil.example", false},
      {"quillory://x@app", false},
      {"http://quillory.localhost", true},
      {"https://quillory.localhost", false},
      {"http://quillory.localhost.evil.example", false},
      {"ws://quillory.localhost", false},
      {"appscheme://anything.example", false},
      {"http://otherapp.localhost", false},
      {"http://user@localhost:1", true},
      {"http://localhost@evil.example", false},
      {"localhost", false},
      {"file://", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::ipc_detail::origin_allowed(c.origin, kHosts), c.allowed) << c.origin.value_or("<none>");
}

TEST(IpcToken, QueryParameterDecoding) {
  struct Case {
    std::string target;
    std::string token;
  } cases[] = {
      {"/main", ""},
      {"/main?token=", ""},
      {"/main?token", ""},
      {"/main?token=abc", "abc"},
      {"/main?x=1&token=a%62c", "abc"},
      {"/main?token=a+b", "a b"},
      {"/main?token=first&token=second", "first"},
      {"/main?token=&token=second", "second"},
      {"/studio?tok%65n=abc", "abc"},
      {"/main?token=%D1%82", "т"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::ipc_detail::query_param(c.target, "token"), c.token) << c.target;
  EXPECT_TRUE(core::ipc_detail::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(core::ipc_detail::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(core::ipc_detail::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(core::ipc_detail::constant_time_equal("", "abc"));
}

TEST(IpcFrames, BinaryFramesInEveryEncoding) {
  std::string json = R"({"a": "т"})";
  EXPECT_EQ(core::ipc_detail::binary_frame_text(json), json);
  std::string u16le;
  for (char16_t c : std::u16string(u"{\"a\": \"т\"}")) u16le += static_cast<char>(c & 0xFF), u16le += static_cast<char>(c >> 8);
  EXPECT_EQ(core::ipc_detail::binary_frame_text(u16le), json);
  std::string u32be;
  for (char32_t c : std::u32string(U"{\"a\": \"т\"}"))
    u32be += std::string{0, 0, static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  EXPECT_EQ(core::ipc_detail::binary_frame_text(u32be), json);
  EXPECT_FALSE(core::ipc_detail::binary_frame_text("\xff\xfe{").has_value());
  EXPECT_FALSE(core::ipc_detail::binary_frame_text("\xc3(").has_value());
}

// Runs `fn` on a thread with a stack of `bytes`.
void run_on_stack(std::size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(IpcFrames, NestingIsBoundedAndTheDeepestAcceptedFitsASmallStack) {
  std::unordered_map<std::string, core::RequestHandler> handlers;
  handlers["get:echo"] = [](const Json& req) -> std::optional<Json> { return req; };
  const std::string deepest = nested(998);  // the reader's bound, counting the request object
  std::optional<std::string> kept, dropped;
  // Windows gives a thread 1 MiB; the address sanitizer's red zones, and the thread
  // sanitizer's unoptimised instrumented frames, make frames about three times larger (the
  // deepest frame needs about 0.2 MiB optimised, 0.75 MiB unoptimised).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::size_t kStack = 3 << 20;
#else
  constexpr std::size_t kStack = 1 << 20;
#endif
  run_on_stack(kStack, [&] {
    kept = core::ipc_detail::answer(handlers, R"({"type":"get","name":"echo","id":)" + deepest + R"(,"x":)" + deepest + "}", false);
    dropped = core::ipc_detail::answer(handlers, R"({"type":"get","name":"echo","id":)" + nested(100000) + "}", false);
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->substr(0, 28), R"({"type": "result", "id": [[[)");
  EXPECT_FALSE(dropped.has_value());
  // Numbers and escapes as CPython reads them: nothing is dropped for them.
  EXPECT_EQ(core::ipc_detail::answer(handlers, R"({"type":"get","name":"echo","id":1e400,"t":"\ud800"})", false),
            R"({"type": "result", "id": Infinity, "ok": true, "data": {"type": "get", "name": "echo", "id": Infinity, "t": "�"}})");
}

// The plain reader is a shortcut past the general one for the pages' everyday requests: what it
// takes it must read exactly as `loads` does (members, order, integer types), and everything else
// it must leave to `loads`, whose verdict (dropped or read) then stands.
TEST(IpcFrames, PlainRequestsReadAsTheGeneralReaderReadsThem) {
  struct Case {
    std::string text;
    bool plain;
  };
  const std::vector<Case> cases = {
      {R"({"type": "get", "name": "theme", "id": 7})", true},
      {R"({"type":"get","name":"theme","id":-12})", true},
      {R"({"type": "get", "name": "update_status", "id": "x"})", true},
      {R"({"type": "cmd", "name": "", "id": null})", true},
      {R"({"type": "cmd", "name": "set_theme", "id": 9, "value": "dark"})", true},
      {R"({"type": "cmd", "name": "set_theme", "id": 10})", true},
      {R"({"name": "set_theme", "type": "cmd", "id": 10})", true},
      {" {\n\t\"a\" : true , \"b\":false,\"c\":null,\"d\":\"\"} \r\n", true},
      {"{}", true},
      {R"({"id": -0})", true},
      {R"({"n": 123456789012345678, "m": -123456789012345678})", true},
      {R"({"p": " !#$%&'()*+,-./:;<=>?@[]^_`{|}~"})", true},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8})", true},
      // Left to the general reader: it reads these...
      {R"({"a": 1.5})", false},
      {R"({"a": 1e3, "b": 2E1})", false},
      {R"({"a": 1234567890123456789})", false},
      {R"({"a": 123456789012345678901234})", false},
      {R"({"a": "т"})", false},
      {R"({"т": 1})", false},
      {R"({"a": "\n", "b": "x\"y", "c": "\u0041"})", false},
      {R"({"a\u0062": 1})", false},
      {R"({"a": [1], "b": {}})", false},
      {R"({"a": 1, "b": 2, "a": 3})", false},
      {R"({"a": NaN, "b": -Infinity})", false},
      {R"({"a": 1, "b": 2, "c": 3, "d": 4, "e": 5, "f": 6, "g": 7, "h": 8, "i": 9})", false},
      // ...and drops these.
      {R"([1])", false},
      {R"("x")", false},
      {R"({"a": 01})", false},
      {R"({"a": -})", false},
      {R"({"a": 1,})", false},
      {R"({,"a": 1})", false},
      {R"({"a": 1} x)", false},
      {R"({"a" 1})", false},
      {R"({"a": tru})", false},
      {R"({"a": truex})", false},
      {R"({"a": 1)", false},
      {R"({"a": "ab)", false},
      {"{\"a\": \"x\ty\"}", false},
      {"\xEF\xBB\xBF{}", false},
      {"{\"a\": \"\xff\"}", false},
      {"", false},
  };
  auto types = [](const Json& v) {
    std::string out;
    for (const auto& [key, member] : v.items()) out += key + "=" + member.type_name() + (member.is_number_unsigned() ? "u" : "") + " ";
    return out;
  };
  // The server reads each page's requests into one value, over the last one: in this order
  // the cases overwrite one another's members in place, with other values and other kinds.
  Json reused;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Json> general;
    try {
      if (Json v = core::loads(c.text); v.is_object()) general = std::move(v);
    } catch (const core::JsonError&) {
    }
    const auto plain = core::read_plain_object(c.text);
    EXPECT_EQ(plain.has_value(), c.plain);
    if (plain) {
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(core::dumps(*plain), core::dumps(*general));
      EXPECT_EQ(types(*plain), types(*general));
    }
    const auto request = core::ipc_detail::parse_request(c.text, false);
    ASSERT_EQ(request.has_value(), general.has_value());
    if (request) {
      EXPECT_EQ(core::dumps(*request), core::dumps(*general));
    }
    ASSERT_EQ(core::ipc_detail::parse_request_into(c.text, false, reused), general.has_value());
    if (general) {
      EXPECT_EQ(core::dumps(reused), core::dumps(*general));
      EXPECT_EQ(types(reused), types(*general));
    }
  }
}

// The plain writer's bytes are the general writer's; a value with any part it does not take is
// left whole to the general writer, with nothing of it written.
TEST(IpcFrames, PlainRepliesWrittenAsTheGeneralWriterWritesThem) {
  Json deep = Json::array();
  for (int i = 0; i < 40; ++i) deep = Json::array({deep});
  struct Case {
    Json value;
    bool plain;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), true},
      {Json(true), true},
      {Json(false), true},
      {Json(0), true},
      {Json(-5), true},
      {Json(std::numeric_limits<std::int64_t>::min()), true},
      {Json(std::numeric_limits<std::uint64_t>::max()), true},
      {Json(""), true},
      {Json(" !#$%&'()*+,-./:;<=>?@[]^_`{|}~"), true},
      {Json::array(), true},
      {Json::object(), true},
      {Json::parse(R"([1, "a", [null, []], {}])"), true},
      {Json::parse(R"({"value": "dark", "nested": {"b": [true, false]}, "n": 3})"), true},
      {Json(1.5), false},
      {Json(1.0), false},
      {Json("т"), false},
      {Json("a\"b"), false},
      {Json("a\\b"), false},
      {Json("tab\there"), false},
      {Json("\x7f"), false},
      {Json::parse(R"({"т": 1})"), false},
      {Json::parse(R"({"a": [1, 2, {"b": 2.5}]})"), false},
      {deep, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    std::string out = "head:";
    EXPECT_EQ(core::write_plain(c.value, out), c.plain);
    EXPECT_EQ(out, c.plain ? "head:" + core::dumps(c.value) : "head:");
  }
}

TEST(IpcFrames, RequestKey) {
  EXPECT_EQ(core::ipc_detail::request_key(Json::parse(R"({"type":"get","name":"overview"})")), "get:overview");
  EXPECT_EQ(core::ipc_detail::request_key(Json::parse(R"({"name":"x"})")), "None:x");
}

// A running server on a free port with the token "secret".
class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<IpcServer>("127.0.0.1", 0, "secret");
    server->register_handler("get:echo", [](const Json& req) -> std::optional<Json> { return req; });
    server->register_handler("get:nothing", [](const Json&) -> std::optional<Json> { return std::nullopt; });
    server->register_handler("get:false", [](const Json&) -> std::optional<Json> { return Json(false); });
    server->register_handler("get:empty_list", [](const Json&) -> std::optional<Json> { return Json::array(); });
    server->register_handler("cmd:fail", [](const Json&) -> std::optional<Json> {
      throw std::runtime_error("плохой ввод");
    });
    server->register_handler("cmd:push_inside", [this](const Json&) -> std::optional<Json> {
      server->broadcast(Json{{"type", "inside"}});
      return Json("reply");
    });
    ASSERT_TRUE(server->start());
    port = server->bound_port();
  }
  void TearDown() override { server->stop(); }

  std::unique_ptr<WsClient> connect(const std::string& target = "/main?token=secret",
                                    const std::optional<std::string>& origin = "quillory://app") {
    return std::make_unique<WsClient>(port, target, origin);
  }
  // Connects and consumes the greeting (the cached state, if any, and ready).
  std::unique_ptr<WsClient> ready_client() {
    auto c = connect();
    auto first = c->read();
    while (first && *first != R"({"type": "ready"})") first = c->read();
    EXPECT_TRUE(first.has_value());
    return c;
  }

  std::unique_ptr<IpcServer> server;
  int port = 0;
};

TEST_F(IpcServerTest, HandshakeChecksCloseWithTheirCodes) {
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    int code;
  } cases[] = {
      {"/main?token=secret", "http://evil.example", 4403},
      {"/main", "http://evil.example", 4403},
      {"/main?token=secret", "null", 4403},
      {"/main", "quillory://app", 4401},
      {"/main?token=", "quillory://app", 4401},
      {"/main?token=wrong", "quillory://app", 4401},
      {"/main?token=secretsecret", std::nullopt, 4401},
  };
  for (const auto& c : cases) {
    auto client = connect(c.target, c.origin);
    EXPECT_FALSE(client->read().has_value()) << c.target;
    EXPECT_EQ(client->close_info().code, c.code) << c.target;
  }
  auto c = connect("/main", "http://evil.example");
  c->read();
  EXPECT_EQ(c->close_info().reason, "forbidden origin");
  auto u = connect("/main", std::nullopt);
  u->read();
  EXPECT_EQ(u->close_info().reason, "unauthorized");
}

TEST_F(IpcServerTest, AcceptedTokensGetReadyFirst) {
  for (std::string target : {"/main?token=secret", "/studio?token=%73ecret", "/x?token=secret&token=bad"}) {
    auto c = connect(target, std::nullopt);
    EXPECT_EQ(c->read(), R"({"type": "ready"})") << target;
  }
}

TEST_F(IpcServerTest, CachedStateIsReplayedBeforeReady) {
  server->send_state("listen", "A2");
  server->send_state("recognize", "A2", "local", std::string("ошибка \"x\""));
  auto c = connect();
  EXPECT_EQ(c->read(),
            R"({"type": "state", "state": "recognize", "variant": "A2", "privacy": "local", "label": "ошибка \"x\""})");
  EXPECT_EQ(c->read(), R"({"type": "ready"})");
}

TEST_F(IpcServerTest, RepliesFollowTheEnvelope) {
  auto c = ready_client();
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"type":"get","name":"nope","id":5})",
       R"({"type": "result", "id": 5, "ok": false, "error": "неизвестный запрос: get:nope"})"},
      {R"({"type":"get","name":"nothing"})", R"({"type": "result", "id": null, "ok": true})"},
      {R"({"type":"get","name":"false","id":"a"})", R"({"type": "result", "id": "a", "ok": true, "data": false})"},
      {R"({"type":"get","name":"empty_list","id":[1]})", R"({"type": "result", "id": [1], "ok": true, "data": []})"},
      {R"({"type":"cmd","name":"fail","id":2})", R"({"type": "result", "id": 2, "ok": false, "error": "плохой ввод"})"},
      {R"({"type":"get","name":"echo","id":3,"x":1.0})",
       R"({"type": "result", "id": 3, "ok": true, "data": {"type": "get", "name": "echo", "id": 3, "x": 1.0}})"},
  };
  for (const auto& cs : cases) {
    c->send_text(cs.request);
    EXPECT_EQ(c->read(), cs.reply) << cs.request;
  }
}

TEST_F(IpcServerTest, BadFramesAreDroppedAndTheConnectionStays) {
  auto c = ready_client();
  c->send_text("not json");
  c->send_text("[1, 2]");
  c->send_text("42");
  c->send_binary("\xff\xfe\x00");
  std::string u16;
  for (char ch : std::string(R"({"type":"get","name":"nothing","id":7})")) u16 += ch, u16 += '\0';
  c->send_binary(u16);
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 7, "ok": true})");
}

TEST_F(IpcServerTest, OversizedFrameClosesWith1009) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto c = ready_client();
    c->send_text(std::string(core::kMaxMessageBytes + 1, ' '));
    EXPECT_FALSE(c->read().has_value());
    EXPECT_EQ(c->close_info().code, 1009) << "attempt " << attempt;
    // Closed only after the rest of the frame was read: a reset would make the peer drop
    // the close frame it had not read yet.
    EXPECT_TRUE(c->close_info().clean) << "attempt " << attempt;
  }
  auto c = ready_client();
  c->send_text(R"({"type":"get","name":"echo","id":1,"pad":")" + std::string(core::kMaxMessageBytes - 44, ' ') + "\"}");
  auto reply = c->read();
  ASSERT_TRUE(reply.has_value()) << "a message of exactly the limit is served";
}

// A client frame header written by hand (mask key zero, so the payload goes as it is) in the
// length form given: 7 bits, 16 bits or 64 bits.
enum class LengthForm { short7, medium16, long64 };
std::string frame_header(bool fin, std::uint8_t opcode, std::uint64_t length, LengthForm form) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  switch (form) {
    case LengthForm::short7: h += static_cast<char>(0x80 | length); break;
    case LengthForm::medium16:
      h += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
      break;
    case LengthForm::long64:
      h += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
      break;
  }
  return h + std::string(4, '\0');
}

// A request for get:nothing padded to exactly `bytes`.
std::string padded_request(std::size_t bytes) {
  const std::string head = R"({"type":"get","name":"nothing","id":1,"pad":")";
  return head + std::string(bytes - head.size() - 2, ' ') + "\"}";
}

constexpr std::uint8_t kText = 0x1, kContinuation = 0x0;
constexpr std::uint64_t kBound = core::kMaxMessageBytes;

// A frame (or a fragment) whose header announces more than the message bound is refused with
// 1009 at its header: the client sends nothing after it and still gets the close.
TEST_F(IpcServerTest, AnnouncedLengthsOverTheBoundAreRefusedAtTheHeader) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> fragments;  // the lengths announced, the last one refused
    LengthForm form;
  } cases[] = {
      {"bound + 1", {kBound + 1}, LengthForm::long64},
      {"2^32", {std::uint64_t{1} << 32}, LengthForm::long64},
      {"2^63 - 1", {(std::uint64_t{1} << 63) - 1}, LengthForm::long64},
      {"top bit set", {std::uint64_t{1} << 63}, LengthForm::long64},
      {"all bits set", {~std::uint64_t{0}}, LengthForm::long64},
      {"16-bit fragments past the bound", std::vector<std::uint64_t>(17, 65535), LengthForm::medium16},
      {"a fragment of 2^63 - 1 after a small one", {10, (std::uint64_t{1} << 63) - 1}, LengthForm::long64},
  };
  for (const auto& c : cases) {
    auto page = ready_client();
    for (std::size_t i = 0; i + 1 < c.fragments.size(); ++i) {
      // Fragments before the refused one go whole, in the 16-bit form when they fit it.
      const std::uint64_t n = c.fragments[i];
      const LengthForm form = n < 126 ? LengthForm::short7 : LengthForm::medium16;
      page->send_raw(frame_header(false, i ? kContinuation : kText, n, form) + std::string(n, ' '));
    }
    page->send_raw(frame_header(false, c.fragments.size() > 1 ? kContinuation : kText, c.fragments.back(), c.form));
    // Generous: the refusal must come while the client sends nothing more.
    EXPECT_FALSE(page->read(30000).has_value()) << c.what;
    EXPECT_EQ(page->close_info().code, 1009) << c.what;
    EXPECT_TRUE(page->close_info().clean) << c.what;
  }
}

TEST_F(IpcServerTest, MessagesOfExactlyTheBoundAreServedInEveryLengthForm) {
  const std::string whole = padded_request(kBound);
  {
    auto page = ready_client();
    page->send_raw(frame_header(true, kText, kBound, LengthForm::long64) + whole);
    EXPECT_EQ(page->read(), R"({"type": "result", "id": 1, "ok": true})") << "one frame of the bound";
  }
  {
    // Sixteen fragments in the 16-bit form and the rest in the 7-bit form: the bound, summed.
    auto page = ready_client();
    std::size_t at = 0;
    for (int i = 0; i < 16; ++i, at += 65535)
      page->send_raw(frame_header(false, i ? kContinuation : kText, 65535, LengthForm::medium16) + whole.substr(at, 65535));
    const std::size_t rest = kBound - at;
    ASSERT_LT(rest, 126u);
    page->send_raw(frame_header(true, kContinuation, rest, LengthForm::short7) + whole.substr(at));
    EXPECT_EQ(page->read(), R"({"type": "result", "id": 1, "ok": true})") << "fragments summing to the bound";
  }
}

TEST_F(IpcServerTest, DeeplyNestedFramesAreDroppedAndServingGoesOn) {
  auto c = ready_client();
  c->send_text(R"({"type":"get","name":"echo","id":)" + nested(100000) + "}");
  c->send_text(R"({"type":"get","name":"echo","id":1,"args":{"a":)" + nested(100000) + "}}");
  c->send_text(R"({"type":"get","name":"nothing","id":2})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 2, "ok": true})");
  ready_client();  // and a new page still connects
}

// A plain TCP connection to the server that sends nothing: no handshake, no token.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  bool open() const { return fd_ >= 0; }
  // True once the server has closed its end (a read sees the end of the stream).
  bool closed_by_server(int wait_ms) const {
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
};

TEST_F(IpcServerTest, ConnectionsWithoutAHandshakeAreBoundedOldestFirst) {
  std::vector<std::unique_ptr<RawConnection>> raw;
  for (int i = 0; i < 100; ++i) {
    raw.push_back(std::make_unique<RawConnection>(port));
    ASSERT_TRUE(raw.back()->open());
  }
  // The page still gets in, and the oldest silent connections have made room for it.
  auto page = ready_client();
  page->send_text(R"({"type":"get","name":"nothing","id":1})");
  EXPECT_EQ(page->read(), R"({"type": "result", "id": 1, "ok": true})");
  int closed = 0;
  for (int i = 0; i < 60; ++i) closed += raw[static_cast<std::size_t>(i)]->closed_by_server(2000) ? 1 : 0;
  EXPECT_EQ(closed, 60);
  EXPECT_FALSE(raw.back()->closed_by_server(50));
}

TEST_F(IpcServerTest, AcceptErrorsDoNotEndTheServer) {
  core::log::ScopedCapture cap("orvel.ipc", core::log::WARNING);
  {
    testsupport::FailingAccept out_of_descriptors;
    // Waiting in the backlog meanwhile, as connections do while the process is out of them.
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(std::make_unique<RawConnection>(port));
    for (int i = 0; i < 100 && out_of_descriptors.failed() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(out_of_descriptors.failed(), 3u) << "the server tries again after a failed accept";
  }
  auto page = ready_client();
  page->send_text(R"({"type":"get","name":"nothing","id":1})");
  EXPECT_EQ(page->read(), R"({"type": "result", "id": 1, "ok": true})");
  EXPECT_EQ(cap->messages_at(core::log::WARNING),
            std::vector<std::string>{"ipc: не удалось принять подключение: Too many open files — сервер продолжает"})
      << "logged once, however often the accept failed";
}

// Bytes the process holds on its heap (exact under the address sanitizer).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

/// The TCP_NODELAY flag of every connected socket of this process whose local port is `port`:
/// the server's side of each page's connection (the server runs in the test program).
std::vector<int> nodelay_of_accepted(int port) {
  std::vector<int> flags;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return flags;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t n = sizeof local, m = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
    int on = -1;
    socklen_t len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) flags.push_back(on);
  }
  closedir(dir);
  return flags;
}

// A compressed reply leaves in several writes; with Nagle's algorithm on, the second waits for
// the page's delayed acknowledgement (some 40 ms on Linux). Every accepted page has it off.
TEST_F(IpcServerTest, AcceptedPagesHaveNagleOff) {
  auto first = ready_client();
  auto second = ready_client();
  ASSERT_EQ(server->client_count(), 2u);
  EXPECT_EQ(nodelay_of_accepted(port), (std::vector<int>{1, 1}));
}

TEST_F(IpcServerTest, PushesLeaveNothingBehindPerClient) {
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < 20; ++i) pages.push_back(ready_client());
  auto push_and_read = [&](int n) {
    for (int i = 0; i < n; ++i) server->send_level(0.5);
    for (auto& p : pages)
      for (int i = 0; i < n; ++i) ASSERT_EQ(p->read(), R"({"type": "level", "rms": 0.5})");
  };
  push_and_read(200);
  const std::size_t before = heap_in_use();
  push_and_read(2000);
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + 256 * 1024) << "grew by " << (after - before) << " bytes";
}

TEST_F(IpcServerTest, AClientThatStopsReadingIsClosedAtItsBoundAndOthersAreNotHeldUp) {
  auto stalled = ready_client();
  auto page = ready_client();
  ASSERT_EQ(server->client_count(), 2u);
  // 4 MiB/s: the stalled page's queue reaches its bound in seconds, while the reading page
  // keeps up with it even on a loaded machine (it gets every push too).
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    const Json big = {{"type", "bulk"}, {"fill", std::string(32 * 1024, 'x')}};
    while (pushing) {
      server->broadcast(big);
      std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
  });
  struct StopPushing {  // also when an assertion below ends the test early
    std::atomic<bool>& pushing;
    std::thread& pusher;
    ~StopPushing() {
      pushing = false;
      if (pusher.joinable()) pusher.join();
    }
  } stop_pushing{pushing, pusher};
  std::vector<double> round_trips_ms;
  int answered_beside_stalled = 0;  // replies that came while the stalled page was still open
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int id = 1; server->client_count() > 1 && std::chrono::steady_clock::now() < give_up; ++id) {
    const auto sent = std::chrono::steady_clock::now();
    page->send_text(R"({"type":"get","name":"nothing","id":)" + std::to_string(id) + "}");
    std::optional<std::string> frame;
    while ((frame = page->read()) && frame->rfind(R"({"type": "result")", 0) != 0) {
    }
    ASSERT_TRUE(frame.has_value()) << "closed with " << page->close_info().code << " after " << round_trips_ms.size();
    round_trips_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    if (server->client_count() > 1) ++answered_beside_stalled;
  }
  pushing = false;
  pusher.join();
  ASSERT_EQ(server->client_count(), 1u) << "the stalled page was never dropped";
  ASSERT_FALSE(round_trips_ms.empty());
  std::sort(round_trips_ms.begin(), round_trips_ms.end());
  // A server that waited on the stalled page would answer nothing until it dropped that page
  // (round-trip speed is bench_ipc's job).
  EXPECT_GE(answered_beside_stalled, 2) << round_trips_ms.size() << " replies, slowest " << round_trips_ms.back() << " ms";
  // Once it reads again it finds what was on its way, then the policy close.
  std::size_t frames = 0;
  while (stalled->read()) ++frames;
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(stalled->close_info().code, 1008);
}

TEST_F(IpcServerTest, PushReachesEveryPageAndFollowsTheReplyOfItsRequest) {
  auto a = ready_client();
  auto b = ready_client();
  server->send_level(1.0);
  EXPECT_EQ(a->read(), R"({"type": "level", "rms": 1.0})");
  EXPECT_EQ(b->read(), R"({"type": "level", "rms": 1.0})");
  a->send_text(R"({"type":"cmd","name":"push_inside","id":1})");
  EXPECT_EQ(a->read(), R"({"type": "result", "id": 1, "ok": true, "data": "reply"})");
  EXPECT_EQ(a->read(), R"({"type": "inside"})");
  EXPECT_EQ(b->read(), R"({"type": "inside"})");
}

TEST_F(IpcServerTest, PushesFromManyThreadsAllArrive) {
  auto c = ready_client();
  constexpr int kThreads = 4, kEach = 50;
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) server->broadcast(Json{{"type", "n"}, {"t", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  for (int k = 0; k < kThreads * kEach; ++k) {
    auto m = c->read();
    ASSERT_TRUE(m.has_value());
    auto j = Json::parse(*m);
    int t = j["t"];
    EXPECT_EQ(j["i"].get<int>(), next[t]++) << "pushes of one thread arrive in order";
  }
}

// A page spoken to byte by byte: the handshake by hand, then frames as the test writes them
// and the server's frames as they arrive (control frames too).
class RawPage {
 public:
  // A server frame: its whole first byte (FIN, reserved bits, opcode) and its payload.
  struct Frame {
    int first;
    std::string payload;
    bool operator==(const Frame&) const = default;
    friend void PrintTo(const Frame& f, std::ostream* os) {
      *os << "0x" << std::hex << f.first << std::dec << ' ' << testing::PrintToString(f.payload);
    }
  };

  explicit RawPage(int port, const std::string& extra_headers = "") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Generous: only a server that never answers meets it.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send("GET /main?token=secret HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: quillory://app\r\n" +
         extra_headers + "\r\n");
    while (in_.find("\r\n\r\n") == std::string::npos)
      if (!more()) return;
    const auto end = in_.find("\r\n\r\n") + 4;
    response_ = in_.substr(0, end);
    in_.erase(0, end);
  }
  ~RawPage() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  const std::string& response() const { return response_; }
  void send(const std::string& bytes) { (void)sent(bytes); }
  // False when the connection failed (reset by the server) before all of `bytes` went.
  bool sent(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void end_sending() { ::shutdown(fd_, SHUT_WR); }
  void vanish() {
    ::close(fd_);
    fd_ = -1;
  }
  // The next frame of the server, or nullopt at the end of the stream.
  std::optional<Frame> next() {
    if (!have(2)) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(in_[1]);
    if (b1 & 0x80) {
      ADD_FAILURE() << "a server frame is masked";
      return std::nullopt;
    }
    std::size_t head = 2, length = b1 & 0x7F;
    if (length == 126) head = 4;
    if (length == 127) head = 10;
    if (!have(head)) return std::nullopt;
    if (head > 2) {
      length = 0;
      for (std::size_t i = 2; i < head; ++i) length = length << 8 | static_cast<unsigned char>(in_[i]);
    }
    if (!have(head + length)) return std::nullopt;
    Frame f{static_cast<unsigned char>(in_[0]), in_.substr(head, length)};
    in_.erase(0, head + length);
    return f;
  }
  // The frames the server sends until it ends the stream.
  std::vector<Frame> rest() {
    std::vector<Frame> frames;
    while (auto f = next()) frames.push_back(*f);
    return frames;
  }

 private:
  bool more() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  bool have(std::size_t n) {
    while (in_.size() < n)
      if (!more()) return false;
    return true;
  }

  int fd_;
  std::string in_, response_;
};

// A client frame masked with `mask` (the payload is masked here); `first` holds FIN, the
// reserved bits and the opcode as sent.
std::string client_frame(std::uint8_t first, const std::string& payload, bool masked = true,
                         std::string mask = "\x37\xfa\x21\x3d") {
  std::string f(1, static_cast<char>(first));
  const char mask_bit = masked ? char(0x80) : char(0);
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xFF);
  }
  if (!masked) return f + payload;
  f += mask;
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i & 3]);
  return f;
}

std::string close_body(int code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

constexpr std::uint8_t kFin = 0x80;
constexpr int kClose = 8, kPing = 9;
// Server frames as a whole first byte: FIN, no reserved bit, the opcode.
constexpr int kTextFrame = 0x81, kCloseFrame = 0x88, kPongFrame = 0x8A;

// The accept value of the protocol's own example, and permessage-deflate agreed when offered.
TEST_F(IpcServerTest, TheHandshakeAnswersWithTheKeysAcceptValueAndTheExtensionOffered) {
  struct Case {
    std::string offer;
    std::string agreed;  // the extensions header answered, "" for none
  } cases[] = {
      {"", ""},
      {"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n", "permessage-deflate"},
      {"Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n",
       "permessage-deflate; server_no_context_takeover"},
  };
  for (const auto& c : cases) {
    RawPage page(port, c.offer);
    const std::string& r = page.response();
    EXPECT_EQ(r.rfind("HTTP/1.1 101 ", 0), 0u) << r;
    EXPECT_NE(r.find("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << r;
    const auto at = r.find("\r\nSec-WebSocket-Extensions: ");
    const std::string agreed = at == std::string::npos ? "" : r.substr(at + 28, r.find("\r\n", at + 2) - at - 28);
    EXPECT_EQ(agreed, c.agreed) << c.offer;
  }
}

// What the server answers to frames written by hand, up to the end of the stream: control
// frames answered, refusals closed with their codes, the peer's close answered with its own.
TEST_F(IpcServerTest, HandMadeFramesGetTheirAnswers) {
  const std::string request = R"({"type":"get","name":"false","id":1})";
  const RawPage::Frame reply{kTextFrame, R"({"type": "result", "id": 1, "ok": true, "data": false})"};
  const RawPage::Frame protocol_error{kCloseFrame, close_body(1002)};
  struct Case {
    const char* what;
    std::string sent;
    std::vector<RawPage::Frame> answered;  // after the greeting, then the end of the stream
  } cases[] = {
      {"a ping is answered with its payload", client_frame(kFin | kPing, "abc") + client_frame(kFin | kClose, ""),
       {{kPongFrame, "abc"}, {kCloseFrame, ""}}},
      {"the peer's close code is echoed", client_frame(kFin | kClose, close_body(4000, "bye")),
       {{kCloseFrame, close_body(4000)}}},
      {"a ping between the fragments of a request",
       client_frame(1, request.substr(0, 10)) + client_frame(kFin | kPing, "") +
           client_frame(0, request.substr(10, 5)) + client_frame(kFin, request.substr(15)) +
           client_frame(kFin | kClose, close_body(1000)),
       {{kPongFrame, ""}, reply, {kCloseFrame, close_body(1000)}}},
      {"an unmasked frame", client_frame(kFin | 1, request, false), {protocol_error}},
      {"a reserved bit set", client_frame(kFin | 0x40 | 1, request), {protocol_error}},
      {"an unknown opcode", client_frame(kFin | 3, request), {protocol_error}},
      {"a continuation of nothing", client_frame(kFin, request), {protocol_error}},
      {"a new message inside a fragmented one", client_frame(1, "{") + client_frame(kFin | 1, request),
       {protocol_error}},
      {"a fragmented ping", client_frame(kPing, "a"), {protocol_error}},
      {"a ping longer than a control frame may be", client_frame(kFin | kPing, std::string(126, 'p')),
       {protocol_error}},
      {"a close of one byte", client_frame(kFin | kClose, "\x03"), {protocol_error}},
      {"a close with a code no peer may send", client_frame(kFin | kClose, close_body(1005)), {protocol_error}},
      {"text that is not UTF-8", client_frame(kFin | 1, "{\"a\":\"\xff\"}"), {{kCloseFrame, close_body(1007)}}},
  };
  for (const auto& c : cases) {
    RawPage page(port);
    ASSERT_EQ(page.next(), (RawPage::Frame{kTextFrame, R"({"type": "ready"})"})) << c.what;
    page.send(c.sent);
    EXPECT_EQ(page.rest(), c.answered) << c.what;
  }
}

// A page still sending the rest of a message the server refused (a large one compressed as it
// goes, slowly on a busy machine) is read on while it keeps coming, past the close timeout: its
// sends all go and it gets the close frame, never a reset.
TEST_F(IpcServerTest, APageStillSendingAfterARefusalGetsItsCloseNotAReset) {
  RawPage page(port);
  ASSERT_EQ(page.next(), (RawPage::Frame{kTextFrame, R"({"type": "ready"})"}));
  std::string header{static_cast<char>(kFin | 1), static_cast<char>(0x80 | 127)};
  const std::uint64_t announced = core::kMaxMessageBytes + 1;
  for (int i = 7; i >= 0; --i) header += static_cast<char>(announced >> (8 * i));
  ASSERT_TRUE(page.sent(header + "MASK"));
  // Twelve seconds of the refused payload, a piece a second: longer than any fixed close time.
  for (int k = 0; k < 12; ++k) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(page.sent(std::string(4096, 'z'))) << "reset after " << k + 1 << " s";
  }
  page.end_sending();
  EXPECT_EQ(page.rest(), (std::vector<RawPage::Frame>{{kCloseFrame, close_body(1009)}}));
}

TEST_F(IpcServerTest, ARequestInOneByteSegmentsIsServed) {
  RawPage page(port);
  ASSERT_EQ(page.next(), (RawPage::Frame{kTextFrame, R"({"type": "ready"})"}));
  const std::string frame = client_frame(kFin | 1, R"({"type":"get","name":"false","id":1})");
  for (char byte : frame) page.send(std::string(1, byte));
  EXPECT_EQ(page.next(), (RawPage::Frame{kTextFrame, R"({"type": "result", "id": 1, "ok": true, "data": false})"}));
}

TEST_F(IpcServerTest, APageThatVanishesMidFrameLeavesAndOthersAreServed) {
  auto stays = ready_client();
  {
    RawPage page(port);
    ASSERT_EQ(page.next(), (RawPage::Frame{kTextFrame, R"({"type": "ready"})"}));
    ASSERT_EQ(server->client_count(), 2u);
    page.send(client_frame(kFin | 1, std::string(5000, ' ')).substr(0, 3000));
    page.vanish();
  }
  for (int i = 0; i < 3000 && server->client_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->client_count(), 1u) << "the vanished page still takes pushes";
  stays->send_text(R"({"type":"get","name":"nothing","id":1})");
  EXPECT_EQ(stays->read(), R"({"type": "result", "id": 1, "ok": true})");
}

// A page that agreed permessage-deflate: its messages go compressed, and so do the replies.
TEST_F(IpcServerTest, CompressedMessagesAreBoundedOnTheirInflatedSize) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  struct Case {
    const char* what;
    std::size_t pad;  // spaces in the request: it compresses to a few kilobytes either way
    bool served;
  } cases[] = {
      {"inflated within the bound", core::kMaxMessageBytes - 100, true},
      {"inflated past the bound", 2 * core::kMaxMessageBytes, false},
  };
  for (const auto& c : cases) {
    asio::io_context ioc;
    websocket::stream<asio::ip::tcp::socket> ws(ioc);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws.set_option(pmd);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, "quillory://app"); }));
    ws.read_message_max(4 * core::kMaxMessageBytes);
    ws.handshake("127.0.0.1", "/main?token=secret");
    boost::beast::flat_buffer in;
    ws.read(in);
    ASSERT_EQ(boost::beast::buffers_to_string(in.data()), R"({"type": "ready"})") << c.what;
    const std::string request = R"({"type":"get","name":"echo","id":1,"pad":")" + std::string(c.pad, ' ') + "\"}";
    ws.write(asio::buffer(request));
    in.clear();
    boost::beast::error_code ec;
    ws.read(in, ec);
    if (c.served) {
      ASSERT_FALSE(ec) << c.what << ": " << ec.message();
      const Json reply = Json::parse(boost::beast::buffers_to_string(in.data()));
      EXPECT_EQ(reply["data"]["pad"].get<std::string>().size(), c.pad) << c.what;
    } else {
      EXPECT_EQ(ec, websocket::error::closed) << c.what << ": " << ec.message();
      EXPECT_EQ(ws.reason().code, 1009) << c.what;
    }
  }
}

TEST_F(IpcServerTest, StopClosesPagesAndIsIdempotent) {
  auto c = ready_client();
  std::thread stopper([&] { server->stop(); });
  EXPECT_FALSE(c->read().has_value());
  stopper.join();
  EXPECT_EQ(c->close_info().code, 1001);
  server->stop();
  server->broadcast(Json{{"type", "state"}, {"state", "idle"}});
  EXPECT_EQ(server->last_state()->at("state"), "idle");
}

TEST(IpcServerLifecycle, SecondServerOnTheSamePortFailsQuietly) {
  IpcServer first("127.0.0.1", 0, "t");
  ASSERT_TRUE(first.start());
  IpcServer second("127.0.0.1", first.bound_port(), "t");
  EXPECT_FALSE(second.start());
  EXPECT_FALSE(second.serving());
  second.broadcast(Json{{"type", "level"}, {"rms", 0.5}});
  second.stop();
  first.stop();
}

TEST(IpcServerLifecycle, StopWithoutStartAndBroadcastBeforeStart) {
  IpcServer s("127.0.0.1", 0, "t");
  s.stop();
  s.send_state("listen");
  ASSERT_TRUE(s.start());
  WsClient c(s.bound_port(), "/overlay?token=t");
  EXPECT_EQ(c.read(), R"({"type": "state", "state": "listen", "variant": "A", "privacy": "local", "label": null})");
  EXPECT_EQ(c.read(), R"({"type": "ready"})");
  s.stop();
}

TEST(IpcServerLifecycle, WithoutATokenEveryConnectionIsRefused) {
  IpcServer s("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(s.start());
  WsClient c(s.bound_port(), "/main");
  EXPECT_FALSE(c.read().has_value());
  EXPECT_EQ(c.close_info().code, 4401);
  s.stop();
}

}  // namespace

namespace lanes {

// A gate the test opens: a handler waiting at it tells the test it has arrived.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void wait_for_arrivals(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool is_open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// A server with handlers on two lanes ("store", "other") and one on the server thread:
// cmd:slow_write waits at the gate, then stores `value`; get:read (on the store's lane) and
// get:peek (trivial, same lane) answer the value stored.
class IpcLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<IpcServer>("127.0.0.1", 0, "secret");
    server->register_handler(
        "cmd:slow_write",
        [this](const Json& req) -> std::optional<Json> {
          ++writes_started;
          gate.wait();
          value = req.at("value").get<int>();
          server->broadcast(Json{{"type", "written"}, {"value", value.load()}});
          return Json(value.load());
        },
        {"store"});
    server->register_handler("get:read", [this](const Json&) -> std::optional<Json> { return Json(value.load()); },
                             {"store"});
    server->register_handler("get:peek", [this](const Json&) -> std::optional<Json> { return Json(value.load()); },
                             {"store", true});
    server->register_handler("get:other", [](const Json&) -> std::optional<Json> { return Json("other"); }, {"other"});
    server->register_handler("get:plain", [](const Json&) -> std::optional<Json> { return Json("plain"); });
    ASSERT_TRUE(server->start());
  }
  void TearDown() override {
    gate.open();
    if (server) server->stop();
  }
  std::unique_ptr<WsClient> page() {
    auto c = std::make_unique<WsClient>(server->bound_port(), "/main?token=secret", "quillory://app");
    EXPECT_EQ(c->read(), R"({"type": "ready"})");
    return c;
  }
  // Page `c` starts a write that waits at the gate; returns once the handler is there.
  void start_held_write(WsClient& c, int value, int id) {
    c.send_text(R"({"type":"cmd","name":"slow_write","id":)" + std::to_string(id) + R"(,"value":)" +
                std::to_string(value) + "}");
    gate.wait_for_arrivals(1);
  }

  std::unique_ptr<IpcServer> server;
  Gate gate;
  std::atomic<int> value{0};
  std::atomic<int> writes_started{0};
};

TEST_F(IpcLaneTest, AHeldHandlerDelaysNoOtherPageNorOtherLane) {
  auto slow = page();
  auto other = page();
  start_held_write(*slow, 7, 1);
  // Answered while the write still waits at the gate: the server thread, another lane, and a
  // trivial read of the held lane by a page with nothing of its own on it.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {R"({"type":"get","name":"plain","id":"p"})", R"({"type": "result", "id": "p", "ok": true, "data": "plain"})"},
      {R"({"type":"get","name":"other","id":[2]})", R"({"type": "result", "id": [2], "ok": true, "data": "other"})"},
      {R"({"type":"get","name":"peek","id":3})", R"({"type": "result", "id": 3, "ok": true, "data": 0})"},
      {R"({"type":"get","name":"nope","id":4})",
       R"({"type": "result", "id": 4, "ok": false, "error": "неизвестный запрос: get:nope"})"},
  };
  for (const auto& c : cases) {
    other->send_text(c.request);
    EXPECT_EQ(other->read(30000), c.reply) << c.request;
    EXPECT_FALSE(gate.is_open()) << c.request;
  }
  gate.open();
  EXPECT_EQ(slow->read(), R"({"type": "result", "id": 1, "ok": true, "data": 7})");
  // The write's push follows its reply, on every page.
  EXPECT_EQ(slow->read(), R"({"type": "written", "value": 7})");
  EXPECT_EQ(other->read(), R"({"type": "written", "value": 7})");
}

TEST_F(IpcLaneTest, APagesRequestsRunOneAfterAnotherInTheOrderSent) {
  auto c = page();
  start_held_write(*c, 5, 1);
  // Everything the page sends after the held write waits for it, whatever its lane: the lane's
  // own read, the trivial one, one without a lane and one on the other lane.
  c->send_text(R"({"type":"get","name":"read","id":2})");
  c->send_text(R"({"type":"get","name":"peek","id":3})");
  c->send_text(R"({"type":"get","name":"plain","id":4})");
  c->send_text(R"({"type":"get","name":"other","id":5})");
  gate.open();
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 1, "ok": true, "data": 5})");
  EXPECT_EQ(c->read(), R"({"type": "written", "value": 5})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 2, "ok": true, "data": 5})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 3, "ok": true, "data": 5})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 4, "ok": true, "data": "plain"})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 5, "ok": true, "data": "other"})");
  // With nothing of the page running the trivial read is answered at once again.
  c->send_text(R"({"type":"get","name":"peek","id":6})");
  EXPECT_EQ(c->read(), R"({"type": "result", "id": 6, "ok": true, "data": 5})");
}

TEST_F(IpcLaneTest, StopWhileAHandlerRunsWaitsForItAndDropsTheQueue) {
  auto c = page();
  start_held_write(*c, 1, 1);
  c->send_text(R"({"type":"cmd","name":"slow_write","id":2,"value":2})");  // waits behind the first
  // Another page is served meanwhile.
  auto other = page();
  other->send_text(R"({"type":"get","name":"other","id":3})");
  EXPECT_EQ(other->read(), R"({"type": "result", "id": 3, "ok": true, "data": "other"})");
  std::thread stopper([&] { server->stop(); });
  EXPECT_FALSE(c->read().has_value()) << "the page is closed while the handler still runs";
  EXPECT_EQ(c->close_info().code, 1001);
  EXPECT_FALSE(other->read().has_value());
  EXPECT_FALSE(gate.is_open());
  gate.open();
  stopper.join();
  EXPECT_EQ(value.load(), 1) << "the running handler finished";
  EXPECT_EQ(writes_started.load(), 1) << "the queued one never ran";
  server.reset();  // and nothing of it runs after the server is gone
}

// Handlers of every kind that log their start and end and wait at the gate when asked
// ("hold": true): cmd:a and cmd:b on lanes of their own, cmd:t trivial on a's lane, cmd:n
// without a lane.
class IpcOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    gate->open();
    if (server) server->stop();
  }
  // A fresh server, gate and log.
  void restart() {
    if (server) TearDown();
    log.clear();
    gate = std::make_unique<lanes::Gate>();
    server = std::make_unique<IpcServer>("127.0.0.1", 0, "secret");
    const std::pair<const char*, core::HandlerLane> kinds[] = {
        {"a", {"a"}}, {"b", {"b"}}, {"t", {"a", true}}, {"n", {}}};
    for (const auto& [name, lane] : kinds) {
      server->register_handler(
          std::string("cmd:") + name,
          [this, name = std::string(name)](const Json& req) -> std::optional<Json> {
            const std::string who = name + std::to_string(req.at("id").get<int>());
            note("start " + who);
            if (req.contains("hold")) gate->wait();
            note("end " + who);
            return std::nullopt;
          },
          lane);
    }
    ASSERT_TRUE(server->start());
  }
  std::unique_ptr<WsClient> page() {
    auto c = std::make_unique<WsClient>(server->bound_port(), "/main?token=secret", "quillory://app");
    EXPECT_EQ(c->read(), R"({"type": "ready"})");
    return c;
  }
  void note(const std::string& what) {
    std::lock_guard lock(mu);
    log.push_back(what);
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu);
    return log;
  }
  static std::string request(const std::string& key, int id, bool hold = false) {
    const auto colon = key.find(':');
    return R"({"type":")" + key.substr(0, colon) + R"(","name":")" + key.substr(colon + 1) + R"(","id":)" +
           std::to_string(id) + (hold ? R"(,"hold":true})" : "}");
  }
  static std::string answered(int id) { return R"({"type": "result", "id": )" + std::to_string(id) + R"(, "ok": true})"; }
  static std::string refused(int id) {
    return R"({"type": "result", "id": )" + std::to_string(id) +
           R"(, "ok": false, "error": "слишком много запросов без ответа"})";
  }
  // Fills page `c`'s waiting requests (ids from `first`) and sends one more, which comes back
  // refused at once: proof that the server has read all that the page sent before.
  void fill_and_see_refusal(WsClient& c, int first, int already_waiting) {
    const int fill = static_cast<int>(core::kMaxWaitingRequests) - already_waiting;
    for (int k = 0; k < fill; ++k) c.send_text(request("cmd:n", first + k));
    c.send_text(request("cmd:n", first + fill));
    ASSERT_EQ(c.read(), refused(first + fill));
  }

  std::unique_ptr<lanes::Gate> gate;
  std::unique_ptr<IpcServer> server;
  std::mutex mu;
  std::vector<std::string> log;
};

// For every pair of kinds: the second request, sent while the first is held, starts only after
// the first has ended, and the replies come in the order sent. An unknown key is answered in
// its turn too.
TEST_F(IpcOrderTest, EveryPairOfKindsRunsInTheOrderSent) {
  const std::string firsts[] = {"cmd:a", "cmd:b", "cmd:t", "cmd:n"};
  const std::string seconds[] = {"cmd:a", "cmd:b", "cmd:t", "cmd:n", "get:unknown"};
  for (const auto& first : firsts) {
    for (const auto& second : seconds) {
      restart();
      auto c = page();
      c->send_text(request(first, 1, true));
      gate->wait_for_arrivals(1);
      c->send_text(request(second, 2));
      // A held request on a lane leaves the reader free: make sure it has read the second.
      const bool on_lane = first == "cmd:a" || first == "cmd:b";
      if (on_lane) fill_and_see_refusal(*c, 3, 1);
      gate->open();
      EXPECT_EQ(c->read(), answered(1)) << first << " then " << second;
      if (second == "get:unknown") {
        EXPECT_EQ(c->read(), R"({"type": "result", "id": 2, "ok": false, "error": "неизвестный запрос: get:unknown"})")
            << first << " then " << second;
      } else {
        EXPECT_EQ(c->read(), answered(2)) << first << " then " << second;
      }
      const auto seen = logged();
      const std::string f = first.substr(4) + "1", s2 = second.substr(4) + "2";
      ASSERT_GE(seen.size(), 2u) << first << " then " << second;
      EXPECT_EQ(seen[0], "start " + f) << first << " then " << second;
      EXPECT_EQ(seen[1], "end " + f) << first << " then " << second;
      if (second != "get:unknown") {
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[2], "start " + s2) << first << " then " << second;
      }
    }
  }
}

// A page that floods a lane without reading holds no more than its bound, and another page's
// request on that lane waits for one of the flood's requests at most.
TEST_F(IpcOrderTest, AFloodIsBoundedAndCostsAnotherPageOneRequestAtMost) {
  auto flood = page();
  auto calm = page();
  flood->send_text(request("cmd:a", 1, true));
  gate->wait_for_arrivals(1);
  constexpr int kSent = 100;
  for (int k = 0; k < kSent; ++k) flood->send_text(request("cmd:a", 2 + k));
  // Past the bound every request is refused at once, while the first still runs.
  const int waiting = static_cast<int>(core::kMaxWaitingRequests);
  for (int k = waiting; k < kSent; ++k) ASSERT_EQ(flood->read(), refused(2 + k));
  calm->send_text(request("cmd:a", 500));
  fill_and_see_refusal(*calm, 501, 0);  // the calm page's request is on the lane now
  // It must not wait behind the flood's 64.
  gate->open();
  EXPECT_EQ(calm->read(), answered(500));
  const auto seen = logged();
  std::vector<std::string> starts;
  for (const auto& line : seen)
    if (line.rfind("start ", 0) == 0) starts.push_back(line.substr(6));
  const auto at = std::find(starts.begin(), starts.end(), "a500");
  ASSERT_NE(at, starts.end());
  EXPECT_LE(at - starts.begin(), 2) << "the calm page waited behind more than one flood request";
  EXPECT_EQ(flood->read(), answered(1));
  for (int k = 0; k < waiting; ++k) ASSERT_EQ(flood->read(), answered(2 + k));
}

}  // namespace lanes
