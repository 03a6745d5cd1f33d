// The hosted backend against a loopback server speaking the chat-completions wire format.
#include "core/llm/cloud_backend.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/log.hpp"
#include "core/foundation/config.hpp"
#include "support/http_server.hpp"

namespace {

using testsupport::HttpServer;
using testsupport::RawReply;

// The port is known only once the server runs, so the address is built from the live object. The
// path ends in /v1 because the backend appends its own endpoints to it.
std::string host_of(const HttpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/v1"; }

RawReply json_reply(const std::string& body) { return RawReply::full(200, body, {"Content-Type: application/json"}); }

// Turns the outcome into text so that one table can compare both error kinds. The prefix tells an
// unreachable or refusing service from a reply that could not be used.
std::string error_of(core::LLMBackend& b) {
  try {
    b.generate("", "x", 2.0);
  } catch (const core::LLMUnavailable& e) {
    return std::string("unavailable: ") + e.what();
  } catch (const core::LLMError& e) {
    return std::string("error: ") + e.what();
  }
  return "no error";
}

TEST(CloudBackend, SendsTheBodyAndTheKey) {
  HttpServer server([](const testsupport::HttpRequest&) {
    return json_reply(R"({"choices":[{"message":{"role":"assistant","content":" Готово \n"}}]})");
  });
  // The extra slashes must be dropped, otherwise the request target checked below would contain
  // them.
  core::CloudNeuraldeep b(host_of(server) + "///", "gpt-oss-120b", "k");
  // The reply content is " Готово \n", so this also checks that surrounding whitespace is trimmed.
  EXPECT_EQ(b.generate("Система", "Привет", std::nullopt, core::LLMOptions{std::nullopt, 1}), "Готово");
  b.generate("", "x", 0.0, core::LLMOptions(core::Json::parse(R"({"temperature": 0.9})")));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            R"({"model": "gpt-oss-120b", "messages": [{"role": "system", "content": "\u0421\u0438\u0441\u0442\u0435\u043c\u0430"}, {"role": "user", "content": "\u041f\u0440\u0438\u0432\u0435\u0442"}], "temperature": 0.3, "stream": false, "num_predict": 1})");
  // An empty system prompt produces no system message at all. The temperature from the options is
  // used, and num_predict is left out when it is not set.
  EXPECT_EQ(reqs[1].body,
            R"({"model": "gpt-oss-120b", "messages": [{"role": "user", "content": "x"}], "temperature": 0.9, "stream": false})");
}

// Warming up asks only for the model list, so it generates no text, yet it still sends the key.
TEST(CloudBackend, WarmIsOneGetOfTheModelList) {
  HttpServer server([](const testsupport::HttpRequest&) { return json_reply(R"({"data":[]})"); });
  core::CloudNeuraldeep b(host_of(server), "m", "k");
  EXPECT_TRUE(b.warm());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(CloudBackend, RepliesAndTheirErrors) {
  struct Case {
    std::string name;
    RawReply reply;
    std::string expect;
  };
  // Null content counts as an empty answer and not as an error. Unexpected JSON is quoted after
  // being written out again, which is why {"choices":[]} shows up with a space after the colon.
  const std::vector<Case> cases{
      {"null content", json_reply(R"({"choices":[{"message":{"content":null}}]})"), "no error"},
      {"no choices", json_reply(R"({"choices":[]})"), "error: Неожиданный ответ Neuraldeep: {\"choices\": []}"},
      {"a list", json_reply("[1]"), "error: Неожиданный ответ Neuraldeep: [1]"},
      {"rejected key", RawReply::full(401, R"({"error":"bad key"})", {}, "Unauthorized"),
       "unavailable: Neuraldeep HTTP 401: Unauthorized"},
      {"not json", RawReply::full(200, std::string(1000, 'y')),
       "error: Neuraldeep вернул не-JSON: '" + std::string(200, 'y') + "'"},
      {"quote inside", RawReply::full(200, "it's"), "error: Neuraldeep вернул не-JSON: \"it's\""},
      {"closed without reply", RawReply{}, "unavailable: Neuraldeep недоступен (HOST): "},
  };
  for (const Case& c : cases) {
    HttpServer server([&](const testsupport::HttpRequest&) { return c.reply; });
    core::CloudNeuraldeep b(host_of(server), "m", "k");
    std::string expect = c.expect;
    // The expected text holds the word HOST because each case starts its own server on its own
    // port.
    if (auto at = expect.find("HOST"); at != std::string::npos) expect.replace(at, 4, host_of(server));
    const std::string got = error_of(b);
    // Only the beginning is compared, since the text after a dropped connection depends on the
    // system.
    EXPECT_EQ(got.substr(0, expect.size()), expect) << c.name << ": " << got;
    // These two must match to the end: one proves the cut at 200 characters, the other that the
    // body of the refusal is not added.
    if (c.name == "not json" || c.name == "rejected key") {
      EXPECT_EQ(got, expect);
    }
  }
  HttpServer rejected([](const testsupport::HttpRequest&) { return RawReply::full(401, "", {}, "Unauthorized"); });
  EXPECT_FALSE(core::CloudNeuraldeep(host_of(rejected), "m", "k").available());
}

// Both servers run on the same machine and differ only in port, which is already enough to count
// as another host. The redirect is then reported as an HTTP error and not followed.
TEST(CloudBackend, TheKeyNeverLeavesItsHost) {
  HttpServer other([](const testsupport::HttpRequest&) { return json_reply(R"({"choices":[{"message":{"content":"x"}}]})"); });
  HttpServer redirect([&](const testsupport::HttpRequest&) {
    return RawReply::full(307, "", {"Location: " + other.url("/v1/chat/completions")}, "Temporary Redirect");
  });
  core::CloudNeuraldeep b(host_of(redirect), "m", "secret-key");
  EXPECT_EQ(error_of(b), "unavailable: Neuraldeep HTTP 307: Temporary Redirect");
  EXPECT_TRUE(other.requests().empty());

  // A redirect on the same host and port is followed.
  HttpServer* self = nullptr;
  // The handler needs the address of the server that is still being built, so it goes through a
  // pointer that is set before the first request.
  HttpServer same([&](const testsupport::HttpRequest& r) {
    if (r.target == "/v1/models") return RawReply::full(301, "", {"Location: " + self->url("/v2/models")}, "Moved");
    return json_reply("{}");
  });
  self = &same;
  EXPECT_TRUE(core::CloudNeuraldeep(host_of(same), "m", "k").available());
  EXPECT_EQ(same.requests().back().target, "/v2/models");
  // The key is sent again after the redirect, because host and port have not changed.
  EXPECT_EQ(same.requests().back().header("authorization"), "Bearer k");
}

TEST(CloudBackend, FactoryTrimsTheKeyAndKeepsItOutOfTheLog) {
  HttpServer server([](const testsupport::HttpRequest&) { return json_reply(R"({"choices":[{"message":{"content":"x"}}]})"); });
  core::log::ScopedCapture cap("orvel.llm");
  core::CloudCfg cfg;
  cfg.host = host_of(server);
  cfg.api_key_env = "QUILLORY_TEST_CLOUD_KEY";
  cfg.timeout_s = 7.0;
  cfg.temperature = 0.5;
  ::setenv("QUILLORY_TEST_CLOUD_KEY", " abc ", 1);
  auto b = core::make_cloud_backend(cfg);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name(), "neuraldeep");
  b->generate("", "x");
  // The variable holds " abc " with spaces, which would otherwise end up in the header.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer abc");
  EXPECT_NE(server.requests().at(0).body.find("\"temperature\": 0.5"), std::string::npos);
  for (const auto& line : cap->lines()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;

  // Plain HTTP to another machine would carry the key in clear: no backend.
  cfg.host = "http://example.org/v1";
  // Emptied so that the warning counted below can only come from the refused host.
  cap->clear();
  EXPECT_EQ(core::make_cloud_backend(cfg), nullptr);
  EXPECT_EQ(cap->messages_at(core::log::WARNING).size(), 1u);
  EXPECT_TRUE(cap->contains("'http://example.org/v1'"));
  // The same host is accepted over HTTPS, so the refusal depends on the scheme. Plain HTTP was
  // accepted above because that server is on the loopback address.
  cfg.host = "https://example.org/v1";
  EXPECT_NE(core::make_cloud_backend(cfg), nullptr);
  ::unsetenv("QUILLORY_TEST_CLOUD_KEY");
}

}  // namespace
