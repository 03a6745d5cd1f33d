// The application's background services and evaluation channel over doubles, with the real
// clients against loopback servers: which starters run (and on which threads), the update
// push, the start-up contribution, the usage ping and its snapshot, the evaluation records
// and references with their throttle, and shutdown cutting a request in flight short.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fsutil.hpp"
#include "base/log.hpp"
#include "core/foundation/version.hpp"
#include "support/http_server.hpp"
#include "support/orvel_doubles.hpp"

namespace {

using core::Json;
using testsupport::MemoryHistory;
using testsupport::Rig;
using Names = std::vector<std::string>;

/// A loopback server answering every request with `body` (status 200), or a scripted reply.
struct Peer {
  std::string body = "{}";
  int status = 200;
  double pause_s = 0.0;
  testsupport::ReplyGate* gate = nullptr;  // the answer waits for it, when given
  // The handler reads these fields anew for each request, so a test can change body or status
  // between two dictations. It captures this, so a Peer must stay where it was built. The server
  // is declared last, so the fields are ready before it starts and outlive it.
  testsupport::HttpServer server{[this](const testsupport::HttpRequest&) {
    if (gate) gate->pass();
    testsupport::RawReply r = testsupport::RawReply::full(status, body);
    r.chunks[0].second = pause_s;
    return r;
  }};
  std::vector<testsupport::HttpRequest> requests() const { return server.requests(); }
};

// The update check on start is on by default. Tests that count the requests of another service
// switch it off themselves, or the manifest request would be counted as well.
core::Config quiet_config(const Peer& peer) {
  core::Config cfg = core::Config::defaults();
  cfg.update.manifest_url = peer.server.url("/version.json");  // never the maker's server
  return cfg;
}

std::shared_ptr<core::GlossaryContributor> contributor(const Peer& peer, bool enabled) {
  core::ContribOptions o;
  o.enabled = enabled;
  o.version = "0.5.0";
  return std::make_shared<core::GlossaryContributor>(peer.server.url("/glossary"), o);
}

std::shared_ptr<core::usage_report::UsageReporter> usage(const Peer& peer, bool enabled) {
  core::usage_report::UsageReporter::Options o;
  o.enabled = enabled;
  o.version = "0.5.0";
  return std::make_shared<core::usage_report::UsageReporter>(peer.server.url("/usage"), o);
}

Names service_threads(const Rig& rig) {
  Names out;
  for (const std::string& n : rig.tasks->names())
    if (n == "orvel-update-check" || n == "orvel-glossary-contrib" || n == "orvel-usage-ping") out.push_back(n);
  return out;
}

// Two of the three services need the bridge: without it neither the update check nor the
// contribution starts, though both are switched on. In the first case the contributor and the
// reporter exist but are disabled, and get no thread.
TEST(OrvelServices, WhichStartersRun) {
  struct Case {
    const char* name;
    bool bridge, check_on_start, contrib_on, usage_on;
    Names threads;
  };
  const std::vector<Case> cases = {
      {"defaults", true, true, false, false, {"orvel-update-check"}},
      {"no check on start", true, false, false, false, {}},
      {"all three", true, true, true, true, {"orvel-update-check", "orvel-glossary-contrib", "orvel-usage-ping"}},
      {"no window bridge: only the ping", false, true, true, true, {"orvel-usage-ping"}},
  };
  for (const Case& c : cases) {
    Peer peer;
    core::Config cfg = quiet_config(peer);
    cfg.update.check_on_start = c.check_on_start;
    Rig rig(cfg, [&](Rig& r) {
      r.extend = [&](orvel::Components& p) {
        if (!c.bridge) p.app_bridge = nullptr;
        p.glossary_contributor = contributor(peer, c.contrib_on);
        p.usage_reporter = usage(peer, c.usage_on);
      };
    });
    rig.app->services().start_services();
    rig.settle();
    EXPECT_EQ(service_threads(rig), c.threads) << c.name;
  }
  // Disabled update checks and an empty address start nothing either.
  for (auto change : {+[](core::Config& c) { c.update.enabled = false; },
                      +[](core::Config& c) { c.update.manifest_url.clear(); }}) {
    Peer peer;
    core::Config cfg = quiet_config(peer);
    // Runs after quiet_config, so clear() empties the address that was just set. The unary plus
    // turns both captureless lambdas into plain function pointers, giving the braced list the
    // single type it needs.
    change(cfg);
    Rig rig(cfg);
    rig.app->services().start_services();
    rig.settle();
    EXPECT_EQ(service_threads(rig), Names{});
    EXPECT_TRUE(rig.bridge->messages().empty());
  }
}

// A newer version is pushed as available, and 0.5.0 as checked but not available, with latest
// still filled in. A byte order mark makes the manifest unreadable, which is pushed too, with an
// error text and an empty latest. An array in place of an object gives no push, just a log line.
TEST(OrvelServices, TheUpdateCheckPublishesItsOutcomeOnce) {
  struct Case {
    std::string manifest;
    bool pushed;
    bool available;
    std::string latest;
    bool has_error;
  };
  const std::vector<Case> cases = {
      {R"({"version": "0.6.0", "url": "https://example.org/q.exe", "notes": "новое"})", true, true, "0.6.0", false},
      {R"({"version": "0.5.0"})", true, false, "0.5.0", false},
      {"\xEF\xBB\xBF{\"version\": \"0.6.0\"}", true, false, "", true},
      {"[]", false, false, "", false},
  };
  for (const Case& c : cases) {
    core::log::ScopedCapture cap("orvel", core::log::DEBUG);
    Peer peer;
    peer.body = c.manifest;
    Rig rig(quiet_config(peer));
    rig.app->services().start_services();
    rig.settle();
    const std::vector<Json> pushes = rig.bridge->messages();
    ASSERT_EQ(pushes.size(), c.pushed ? 1u : 0u) << c.manifest;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].header("user-agent"), "Quillory-updater");
    // The failure line and the push exclude each other: the line is expected exactly where no
    // message was sent.
    EXPECT_EQ(cap->contains("update-check: фоновая проверка упала"), !c.pushed) << c.manifest;
    if (!c.pushed) continue;
    const Json& p = pushes[0];
    // With sorted keys "available" would come first, so this pins the order in which the message
    // is built.
    EXPECT_EQ(p.begin().key(), "type");
    EXPECT_EQ(p["type"], "update");
    EXPECT_EQ(p["available"], c.available) << c.manifest;
    EXPECT_EQ(p["latest"], c.latest) << c.manifest;
    EXPECT_EQ(p["checked"], true);
    EXPECT_EQ(!p["error"].get<std::string>().empty(), c.has_error) << c.manifest;
    if (c.available) {
      EXPECT_EQ(p["url"], "https://example.org/q.exe");
    }
  }
}

TEST(OrvelServices, TheStartUpContributionSendsTheBridgesPairs) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Peer peer;
  // Both starts share this one contributor, so what the first has sent is still known to the
  // second; the rig and its bridge are built anew in each round.
  auto contrib = contributor(peer, true);
  core::Config cfg = quiet_config(peer);
  cfg.update.check_on_start = false;
  for (int start = 0; start < 2; ++start) {
    Rig rig(cfg, [&](Rig& r) {
      r.bridge->pairs = Json::array({Json{{"variant", "серп"}, {"canonical", "SERP"}},
                                     Json{{"variant", "кубер"}, {"canonical", "Kubernetes"}}});
      r.extend = [&](orvel::Components& p) { p.glossary_contributor = contrib; };
    });
    rig.app->services().start_services();
    rig.settle();
  }
  ASSERT_EQ(peer.requests().size(), 1u);  // the second start finds both pairs sent
  EXPECT_EQ(peer.requests()[0].target, "/glossary");
  const auto info = cap->messages_at(core::log::INFO);
  EXPECT_EQ(std::count(info.begin(), info.end(), "словарь-вклад: на старте отправлено новых пар: 2"), 1);
}

/// A history whose entries cannot be read.
class BrokenHistory : public MemoryHistory {
 public:
  std::vector<Json> all_entries() const override { throw std::runtime_error("история не читается"); }
};

TEST(OrvelServices, TheUsagePingAndItsSnapshot) {
  Peer peer;
  core::Config cfg = quiet_config(peer);
  cfg.update.check_on_start = false;
  cfg.cleanup.mode = "normal";
  cfg.fillers.enabled = false;
  Rig rig(cfg, [&](Rig& r) {
    r.extend = [&](orvel::Components& p) {
      p.app_bridge = nullptr;  // the ping needs no window bridge
      p.usage_reporter = usage(peer, true);
      // Eight cores, 16 GB and no other field filled in give the "cpu-only" profile asserted
      // below.
      p.detect_hardware = [] {
        core::HardwareInfo hw;
        hw.cpu_cores = 8;
        hw.ram_total_gb = 16.0;
        return hw;
      };
    };
  });
  rig.app->services().start_services();
  rig.settle();
  ASSERT_EQ(peer.requests().size(), 1u);
  const Json body = core::loads(peer.requests()[0].body);
  EXPECT_EQ(body["install_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["profile"], "cpu-only");  // detected on demand: the start-up did not run
  EXPECT_FALSE(body["os"].get<std::string>().empty());
  // Compared as a whole object, so an added or missing metric fails too. With no dictations in the
  // history the success rate is 0.0, not a missing value.
  EXPECT_EQ(body["metrics"], (Json{{"dictations_total", 0},
                                   {"active_days", 0},
                                   {"current_streak", 0},
                                   {"longest_streak", 0},
                                   {"p50_total_ms", 0},
                                   {"success_rate", 0.0}}));
  EXPECT_EQ(body["features"], (Json{{"cleaning_mode", "normal"},
                                    {"transforms_enabled", cfg.transforms.enabled},
                                    {"command_enabled", cfg.command.enabled},
                                    {"fillers_enabled", false},
                                    {"glossary_terms", rig.glossary->canonical_terms().size()}}));
  // Keeps the comparison above from passing with zero on both sides.
  EXPECT_GT(body["features"]["glossary_terms"].get<long long>(), 0);
}

TEST(OrvelServices, FailuresStayOnTheirThreads) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  Peer peer;
  core::Config cfg = quiet_config(peer);
  cfg.update.check_on_start = false;
  // Both the history and the hardware fail here. The second rig fails only the hardware and still
  // gets its snapshot, so it is the history that stops the ping.
  Rig rig(cfg, [&](Rig& r) {
    r.history_override = std::make_shared<BrokenHistory>();
    r.extend = [&](orvel::Components& p) {
      p.usage_reporter = usage(peer, true);
      p.detect_hardware = []() -> core::HardwareInfo { throw std::runtime_error("нет доступа"); };
    };
  });
  rig.app->services().start_services();
  rig.settle();
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_EQ(cap->messages_at(core::log::ERROR), Names{"usage: фоновый пинг упал"});
  // A profile that cannot be had is empty text; the rest of the snapshot stands.
  Rig fine(cfg, [&](Rig& r) {
    r.extend = [&](orvel::Components& p) {
      p.detect_hardware = []() -> core::HardwareInfo { throw std::runtime_error("нет доступа"); };
    };
  });
  EXPECT_EQ(fine.app->services().usage_snapshot()["profile"], "");
}

TEST(OrvelServices, ShutdownCutsARequestInFlightShort) {
  for (const bool update : {true, false}) {
    SCOPED_TRACE(update ? "update check" : "usage ping");
    // The peer holds a pointer to the gate and the rig's clients talk to the peer, so the order of
    // declaration matters: the rig is destroyed first and the gate last.
    testsupport::ReplyGate gate;  // a server that says nothing until the test lets it
    Peer peer;
    peer.gate = &gate;
    core::Config cfg = quiet_config(peer);
    cfg.update.check_on_start = update;
    Rig rig(cfg, [&](Rig& r) {
      r.extend = [&](orvel::Components& p) {
        // The application and the reporter have to watch the same flag for shutdown to reach the
        // ping. The reporter gets a raw pointer, so p.net_cancel must keep the flag alive.
        p.net_cancel = std::make_shared<std::atomic<bool>>(false);
        core::usage_report::UsageReporter::Options o;
        // One service is active in each pass, the check when update is true and the ping
        // otherwise, so the single request below is known to be its own.
        o.enabled = !update;
        o.cancel = p.net_cancel.get();
        p.usage_reporter = std::make_shared<core::usage_report::UsageReporter>(peer.server.url("/usage"), o);
      };
    });
    rig.app->services().start_services();
    // Waits up to 250 times 20 ms, five seconds, for the request to reach the server. An earlier
    // shutdown could stop the service before it sent anything, and nothing would be in flight.
    for (int i = 0; i < 250 && peer.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(peer.requests().size(), 1u);
    rig.app->shutdown();
    rig.settle();
    // The shutdown cancelled the request: it did not wait for the server's answer.
    EXPECT_FALSE(gate.passed());
    // Releases the handler still waiting at the gate before the peer and its server are destroyed
    // at the end of the pass.
    gate.open();
  }
}

// ---- the evaluation channel ---------------------------------------------------------------

struct EvalRig {
  // The change runs after the channel is set up, so a case can undo these settings, and the rig is
  // built only then because it takes the finished config.
  explicit EvalRig(const std::function<void(core::Config&)>& change = nullptr,
                   std::function<std::string()> host = nullptr) {
    cfg = quiet_config(peer);
    cfg.update.check_on_start = false;
    cfg.eval.enabled = true;
    cfg.eval.report_url = peer.server.url("/eval");
    cfg.eval.machine = " стенд ";
    if (change) change(cfg);
    rig = std::make_unique<Rig>(cfg, [host](Rig& r) {
      r.extend = [host](orvel::Components& p) { p.host_name = host; };
    });
  }
  // Down at t0, up one second later. The latency is set first because the record's asr_ms comes
  // from it, and settling means the POST is done when the call returns. The throttle tests space
  // their dictations through t0.
  void dictate(double t0, double asr_ms = 12.0) {
    rig->asr->latency_ms = asr_ms;
    rig->down(t0);
    rig->up(t0 + 1.0);
    rig->settle();
  }
  // Holds what the server received whatever it answered, so a record refused with status 500 is
  // included.
  std::vector<Json> posts() const {
    std::vector<Json> out;
    for (const auto& r : peer.requests()) out.push_back(core::loads(r.body));
    return out;
  }
  Peer peer;
  core::Config cfg;
  std::unique_ptr<Rig> rig;
};

TEST(OrvelEval, OneRecordPerInsertedDictation) {
  core::log::ScopedCapture cap("orvel", core::log::DEBUG);
  EvalRig e;
  // Logged while EvalRig is being built, so the capture has to be opened before it.
  EXPECT_TRUE(cap->contains("eval-режим ВКЛЮЧЁН — текст диктовок уходит на " + e.cfg.eval.report_url +
                            " (машина 'стенд'). НЕ для прода."));
  // The two halves tell the rounding rules apart: 412.5 becomes 412 and 413.5 becomes 414, so a
  // half goes to the even number. Rounding halves up would give 413 for the first, and cutting
  // them off 413 for the second.
  e.dictate(10.0, 412.5);
  e.dictate(20.0, 413.5);
  const std::vector<Json> posts = e.posts();
  ASSERT_EQ(posts.size(), 2u);
  // Both ids carry the same whole seconds, as the times passed to dictate do not move this clock;
  // the number at the end tells the records apart.
  const std::string secs = std::to_string(static_cast<long long>(e.rig->clock->time()));
  EXPECT_EQ(posts[0], (Json{{"kind", "dictation"},
                            {"id", "стенд-" + secs + "-1"},
                            {"machine", "стенд"},
                            {"model", "whisper:" + e.cfg.asr.model},
                            {"raw", "привет мир"},
                            {"cleaned", "привет мир."},
                            {"mode", "baseline"},
                            {"asr_ms", 412},
                            {"clean_ms", 1},
                            {"reason", "baseline"},
                            {"shadow", Json::object()}}));  // no shadow model loads in this build
  EXPECT_EQ(posts[1]["asr_ms"], 414);
  EXPECT_EQ(posts[1]["id"], "стенд-" + secs + "-2");
  EXPECT_EQ(e.peer.requests()[0].header("user-agent"), "Quillory-feedback");
  const Names names = e.rig->tasks->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "orvel-eval"), 2);

  // The reference goes to the last record, trimmed; blanks are refused.
  EXPECT_EQ(e.rig->app->services().eval_correct(" эталон "), (Json{{"ok", true}}));
  EXPECT_EQ(e.rig->app->services().eval_correct("   "), (Json{{"ok", false}, {"error", "пустой эталон"}}));
  e.rig->settle();
  // Two records and one correction: the blank reference was refused without a request.
  ASSERT_EQ(e.posts().size(), 3u);
  EXPECT_EQ(e.posts()[2], (Json{{"kind", "correction"},
                                {"id", "стенд-" + secs + "-2"},
                                {"machine", "стенд"},
                                {"reference", "эталон"}}));
  const Names after = e.rig->tasks->names();
  EXPECT_EQ(after.back(), "orvel-eval-corr");
}

TEST(OrvelEval, NoRecordWhenTheChannelCannotTakeOne) {
  struct Case {
    const char* name;
    std::function<void(core::Config&)> change;
    std::string correct_error;
  };
  const std::vector<Case> cases = {
      {"channel off", [](core::Config& c) { c.eval.enabled = false; }, "eval выключен"},
      {"no address", [](core::Config& c) { c.eval.report_url.clear(); }, "нет последней диктовки"},
  };
  for (const Case& c : cases) {
    EvalRig e(c.change);
    // Asked before a dictation and again after it, with the same answer. With the channel on but
    // no address, the dictation leaves no id behind, so there is still nothing to correct.
    EXPECT_EQ(e.rig->app->services().eval_correct("эталон"), (Json{{"ok", false}, {"error", c.correct_error}})) << c.name;
    e.dictate(10.0);
    EXPECT_TRUE(e.posts().empty()) << c.name;
    EXPECT_EQ(e.rig->app->services().last_eval_id(), "") << c.name;
    EXPECT_EQ(e.rig->app->services().eval_correct("эталон"), (Json{{"ok", false}, {"error", c.correct_error}})) << c.name;
  }
  // A dictation that was not inserted gives no record.
  EvalRig failed;
  failed.rig->inserter->fail_reason = "окно закрыто";
  failed.dictate(10.0);
  EXPECT_TRUE(failed.posts().empty());
}

// With a 30 s interval, 10 is sent, 20 comes 10 s later and is skipped, and 45 is 35 s after the
// last one sent and passes. Counted from the skipped one it would be 25 s and refused, so a
// skipped dictation does not restart the interval.
TEST(OrvelEval, TheThrottleIsDecidedAtCapture) {
  EvalRig e([](core::Config& c) { c.eval.throttle_s = 30.0; });
  e.dictate(10.0);
  const std::string first = e.rig->app->services().last_eval_id();
  e.dictate(20.0);  // ten seconds later
  EXPECT_EQ(e.posts().size(), 1u);
  EXPECT_EQ(e.rig->app->services().last_eval_id(), first);
  e.dictate(45.0);
  ASSERT_EQ(e.posts().size(), 2u);
  // The first id ends in "-1". Cutting the new one at the same position leaves its own last two
  // characters, since the parts before them have the same length.
  EXPECT_EQ(e.posts()[1]["id"].get<std::string>().substr(first.size() - 2), "-2");  // the sequence did not advance
  // A failed POST starts the interval too.
  EvalRig f([](core::Config& c) { c.eval.throttle_s = 30.0; });
  // The refused record is the one post counted below; the next, 10 s later, is held back although
  // the server would accept it by then.
  f.peer.status = 500;
  f.dictate(10.0);
  f.peer.status = 200;
  f.dictate(20.0);
  EXPECT_EQ(f.posts().size(), 1u);
}

// The configured label wins once trimmed. If it is blank the host name is used, and if that is
// empty or asking for it throws, the label is "unknown".
TEST(OrvelEval, TheMachineLabel) {
  struct Case {
    std::string configured;
    std::function<std::string()> host;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"  стенд-1 ", [] { return std::string("box"); }, "стенд-1"},
      {"   ", [] { return std::string("box"); }, "box"},
      {"", [] { return std::string(); }, "unknown"},
      {"", []() -> std::string { throw std::runtime_error("нет имени"); }, "unknown"},
  };
  for (const Case& c : cases) {
    EvalRig e([&](core::Config& cfg) { cfg.eval.machine = c.configured; }, c.host);
    EXPECT_EQ(e.rig->app->services().eval_machine(), c.label) << c.configured;
  }
}

}  // namespace
