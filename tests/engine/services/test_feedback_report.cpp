/*
 * Checks that feedback goes out as a single JSON POST and that every failure comes back as a
 * result with ok false. Loopback servers record the request or choose the status, while the
 * address rules run against an injected opener, so no outside host is contacted. Log captures show
 * which outcomes are reported and which stay silent.
 */
#include "core/services/feedback_report.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/log.hpp"
#include "support/http_server.hpp"

namespace fr = core::feedback_report;
using testsupport::HttpRequest;
using testsupport::HttpServer;
using testsupport::RawReply;

TEST(Submit, PostsOneLineOfJsonWithTwoHeadersOfItsOwn) {
  HttpServer server([](const HttpRequest&) { return RawReply::full(204, ""); });
  const core::Json payload = {{"текст", "Привет"}, {"b", 1}};
  auto r = fr::submit(server.url("/feedback"), payload);
  EXPECT_TRUE(r.ok) << r.error;
  const auto req = server.requests().at(0);
  // Keys keep their insertion order and Cyrillic is not escaped.
  EXPECT_EQ(req.body, R"({"текст": "Привет", "b": 1})");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "Quillory-feedback");
  EXPECT_EQ(req.header("accept"), "");
  EXPECT_EQ(req.header("expect"), "");
}

TEST(Submit, StatusesOutside2xxFail) {
  core::log::ScopedCapture cap("orvel.feedback_report", core::log::INFO);
  struct Case {
    int status;
    // A redirect counts as a failure, so 302 is expected to fail like 404 and 500.
    bool ok;
  } cases[] = {{200, true}, {204, true}, {302, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return RawReply::full(c.status, "body", {}, "X"); });
    EXPECT_EQ(fr::submit(server.url("/r"), core::Json::object()).ok, c.ok) << c.status;
  }
  // The loop ends with status 500, so the last message belongs to that case.
  EXPECT_EQ(cap->messages().back(), "feedback: отправка не удалась: HTTP Error 500");
}

TEST(Submit, OnlyEncryptedOrLocalAddresses) {
  core::log::ScopedCapture cap("orvel.feedback_report", core::log::INFO);
  EXPECT_EQ(fr::submit("", core::Json::object()).error, "no-url");
  // An empty address is a quiet outcome: it gives an error code but no log line.
  EXPECT_TRUE(cap->records().empty());
  int sent = 0;
  // Counts the calls that get past the address check; its empty reply still counts as success.
  auto opener = [&](const std::string&, const std::string&, double) {
    ++sent;
    return std::string();
  };
  // Plain http to another host is refused, and ftp is refused even on loopback.
  for (const char* url : {"http://example.com/feedback", "ftp://127.0.0.1/x", "not a url"})
    EXPECT_FALSE(fr::submit(url, core::Json::object(), 10.0, opener).ok) << url;
  EXPECT_EQ(sent, 0);
  for (const char* url : {"https://example.com/feedback", "http://127.0.0.1:9/x", "http://localhost/x", "http://[::1]/x"})
    EXPECT_TRUE(fr::submit(url, core::Json::object(), 10.0, opener).ok) << url;
  EXPECT_EQ(sent, 4);
}

TEST(Submit, ASilentServerEndsWithTheTimeOut) {
  // Declared before the server so that it is destroyed after it; the handler holds a reference to
  // it.
  testsupport::ReplyGate gate;
  HttpServer server([&](const HttpRequest&) {
    gate.pass();
    return RawReply{};
  });
  auto r = fr::submit(server.url("/r"), core::Json::object(), 1.0);
  EXPECT_FALSE(r.ok);
  // The time-out ended the wait while the server still held its answer back.
  EXPECT_FALSE(gate.passed());
  // Releases the handler still waiting in pass() before the server is torn down.
  gate.open();
}
