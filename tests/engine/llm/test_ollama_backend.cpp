// The Ollama backend against a loopback server speaking Ollama's wire format.
#include "core/llm/ollama_backend.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::HttpServer;
using testsupport::RawReply;

// Sets the host alone; the model, keep_alive and option values in the expected bodies are the
// record's defaults.
std::shared_ptr<core::LLMConfig> config_for(const std::string& host) {
  auto cfg = std::make_shared<core::LLMConfig>();
  cfg->host = host;
  return cfg;
}

std::string host_of(const HttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()); }

RawReply json_reply(const std::string& body) { return RawReply::full(200, body, {"Content-Type: application/json"}); }

// Sends an empty system prompt and returns the exception's kind and message as one string.
// LLMUnavailable is caught ahead of LLMError so that it keeps its own prefix.
std::string error_of(core::LocalOllama& b, double timeout_s = 2.0) {
  try {
    b.generate("", "Привет", timeout_s);
  } catch (const core::LLMUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const core::LLMError& e) {
    return std::string("error: ") + e.what();
  }
  return "no error";
}

TEST(OllamaBackend, SendsTheExactChatBodyAndTrimsTheAnswer) {
  HttpServer server([](const testsupport::HttpRequest&) { return json_reply(R"({"message":{"content":"  ok \n"}})"); });
  // The trailing slashes must be dropped before the path is joined, or the target below would not
  // be exactly /api/chat.
  core::LocalOllama b(config_for(host_of(server) + "//"));
  core::log::ScopedCapture cap("orvel.llm");
  // The missing temperature is filled from the record as 0.2, while the given cap of 1 is sent as
  // num_predict.
  EXPECT_EQ(b.generate("", "Привет", std::nullopt, core::LLMOptions{std::nullopt, 1}), "ok");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/chat");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "");
  EXPECT_EQ(reqs[0].body,
            R"({"model": "qwen2.5:7b-instruct-q4_K_M", "messages": [{"role": "user", "content": "\u041f\u0440\u0438\u0432\u0435\u0442"}], "stream": false, "keep_alive": "30m", "options": {"temperature": 0.2, "num_ctx": 4096, "num_predict": 1}})");
  // The line ends in a duration that varies, so only the part before it is searched for.
  EXPECT_TRUE(cap->contains("llm: " + host_of(server) + "/api/chat за ")) << cap->messages().size();
}

TEST(OllamaBackend, MessagesAndOptionsLaidOverTheRecord) {
  HttpServer server([](const testsupport::HttpRequest&) { return json_reply(R"({"message":{"content":"x"}})"); });
  auto cfg = config_for(host_of(server));
  core::LocalOllama b(cfg);
  cfg->model = "m";  // read at every call
  // A budget of 0.0 must still let this call through, unlike in the llama.cpp backend. A
  // temperature of 0.0 is a real value and replaces 0.2, and num_predict lands after num_ctx
  // although it comes first in the options. The empty user text is still sent as a message.
  b.generate("Будь краток", "", 0.0, core::LLMOptions(core::Json::parse(R"({"num_predict": 5, "temperature": 0.0})")));
  EXPECT_EQ(server.requests().at(0).body,
            R"({"model": "m", "messages": [{"role": "system", "content": "\u0411\u0443\u0434\u044c \u043a\u0440\u0430\u0442\u043e\u043a"}, {"role": "user", "content": ""}], "stream": false, "keep_alive": "30m", "options": {"temperature": 0.0, "num_ctx": 4096, "num_predict": 5}})");
}

TEST(OllamaBackend, RepliesAndTheirErrors) {
  struct Case {
    std::string name;
    RawReply reply;
    std::string expect;  // answer, or "unavailable: ..." / "error: ..." prefix
  };
  // Head for the reply framed by hand in the table. Its chunk sizes are hexadecimal byte counts: d
  // is the 13 bytes up to the cut inside the message object, 1e the 30 bytes of the rest, with two
  // for each Cyrillic letter. Editing the text means recounting them.
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const std::string long_body(1000, 'x');
  // Null and empty content are empty answers, but a reply without the content key is an error.
  // Bodies that cannot be used give the plain error, whereas an HTTP status of 404 or a broken
  // connection gives unavailable.
  const std::vector<Case> cases{
      {"null content", json_reply(R"({"message":{"content":null}})"), ""},
      {"empty content", json_reply(R"({"message":{"content":""}})"), ""},
      {"no-break spaces", json_reply("{\"message\":{\"content\":\"\\u00a0да\\u00a0\"}}"), "да"},
      {"chunked", RawReply{{{chunked_head + "d\r\n{\"message\":{\"\r\n", 0.0},
                            {"1e\r\ncontent\":\"по частям\"}}\r\n0\r\n\r\n", 0.05}}},
       "по частям"},
      {"list", json_reply("[]"), "error: Неожиданный ответ Ollama: []"},
      {"no message", json_reply(R"({"done":true})"), "error: Неожиданный ответ Ollama: {\"done\": true}"},
      {"no content", json_reply(R"({"message":{}})"), "error: Неожиданный ответ Ollama: {\"message\": {}}"},
      {"empty body", RawReply::full(200, ""), "error: Ollama вернула не-JSON: ''"},
      {"long not json", RawReply::full(200, long_body), "error: Ollama вернула не-JSON: '" + std::string(200, 'x') + "'"},
      {"not found", RawReply::full(404, R"({"error":"model not found"})", {}, "Not Found"),
       "unavailable: Ollama недоступна (HOST): HTTP Error 404: Not Found"},
      {"cut short", RawReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"mess", 0.0}}},
       "unavailable: Ollama сетевая ошибка: "},
      {"closed without reply", RawReply{}, "unavailable: Ollama сетевая ошибка: "},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const testsupport::HttpRequest&) { return c.reply; });
    core::LocalOllama b(config_for(host_of(server)));
    std::string expect = c.expect;
    // The port is known only once this case's server is up, so the placeholder is filled in here.
    if (auto at = expect.find("HOST"); at != std::string::npos) expect.replace(at, 4, host_of(server));
    // The expected text picks the call: error cases go through error_of, the others call generate
    // directly, so an unexpected exception fails the test.
    const std::string got = expect.rfind("unavailable: ", 0) == 0 || expect.rfind("error: ", 0) == 0
                                ? error_of(b)
                                : b.generate("", "Привет", 2.0);
    // Compares only as much as the case spells out, because the tail of a network error depends on
    // the system.
    EXPECT_EQ(got.substr(0, expect.size()), expect) << c.name << ": " << got;
    if (c.name == "long not json") {
      // The whole text must match: 200 characters are quoted, and nothing of the other 800 may
      // follow the closing quote.
      EXPECT_EQ(got, expect);
    }
  }
}

TEST(OllamaBackend, TimeOutsBoundEachWaitNotTheExchange) {
  // Silence past the budget: the read time-out, within a little of the budget.
  testsupport::ReplyGate gate;
  // The handler stops at the gate before it returns a reply, so the client does not even get
  // headers.
  HttpServer silent([&](const testsupport::HttpRequest&) {
    gate.pass();
    return RawReply{{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 0.0}}};
  });
  core::LocalOllama slow(config_for(host_of(silent)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(slow, 0.5), "unavailable: Ollama таймаут 0.5s");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(took, 0.5);
  // The read time-out ended the wait, not the server's answer: it is still held back.
  EXPECT_FALSE(gate.passed());
  // Lets the handler go on; it would otherwise still be waiting when the server is destroyed.
  gate.open();

  // A body that trickles past the whole budget but within each wait is read whole.
  const std::string body = R"({"message":{"content":"медленно"}})";
  HttpServer trickle([&](const testsupport::HttpRequest&) {
    RawReply r{{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n", 0.0}}};
    // The body is 42 bytes, so it goes out in six pieces, and 0.15 s for each makes 0.9 s in all.
    // Every single wait stays under the 0.5 s budget while the sum exceeds it. The cut at byte 24
    // also splits the first Cyrillic letter, so the pieces must be joined before decoding.
    for (std::size_t i = 0; i < body.size(); i += 8) r.chunks.emplace_back(body.substr(i, 8), 0.15);
    return r;
  });
  core::LocalOllama patient(config_for(host_of(trickle)));
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(patient.generate("", "x", 0.5), "медленно");
  EXPECT_GT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 0.5);
}

TEST(OllamaBackend, NoListenerRedirectAndHealthCheck) {
  int port = 0;
  {
    // Started only to obtain a port number; once the block ends, nothing of this test listens
    // there.
    HttpServer gone([](const testsupport::HttpRequest&) { return RawReply{}; });
    port = gone.port();
  }
  core::LocalOllama none(config_for("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(error_of(none).rfind("unavailable: Ollama недоступна (http://127.0.0.1:" + std::to_string(port) + "): ", 0),
            0u);
  EXPECT_FALSE(none.available());
  // Opened after the calls above, so the single warning counted below comes from warm() alone.
  core::log::ScopedCapture cap("orvel.llm");
  EXPECT_FALSE(none.warm());
  EXPECT_EQ(cap->messages_at(core::log::WARNING).size(), 1u);

  // Declared before the redirecting server, whose handler refers to it.
  HttpServer target([](const testsupport::HttpRequest&) { return json_reply(R"({"models":[]})"); });
  HttpServer redirect([&](const testsupport::HttpRequest&) {
    return RawReply::full(302, "", {"Location: " + target.url("/api/tags")}, "Found");
  });
  core::LocalOllama moved(config_for(host_of(redirect)));
  // The check must follow the 302 to a different port to succeed; the requests recorded by the
  // target prove that it arrived there as a GET.
  EXPECT_TRUE(moved.available());
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].method, "GET");
  EXPECT_EQ(target.requests()[0].target, "/api/tags");
}

}  // namespace
