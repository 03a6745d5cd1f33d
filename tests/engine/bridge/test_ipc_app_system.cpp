// The bridge's system and device requests, the model manifest reader and the HTTP client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/bridge/detail/beast.hpp"
#include "core/services/feedback_report.hpp"
#include "core/net/http_client.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/foundation/paths.hpp"
#include "support/bridge_fixture.hpp"

using core::Json;
using testsupport::Bridge;

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Answers `count` HTTP requests on 127.0.0.1, one connection each, with `respond`.
class LoopbackHttp {
 public:
  using Respond = std::function<bhttp::response<bhttp::string_body>(const bhttp::request<bhttp::string_body>&)>;
  // The thread starts in the constructor body, after every member is initialised, so the acceptor
  // is already bound and listening. A test can therefore call url() and connect as soon as the
  // constructor returns, even before the thread reaches its first accept.
  LoopbackHttp(int count, Respond respond) : respond_(std::move(respond)) {
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        tcp::socket socket(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> req;
        bhttp::read(socket, buffer, req, ec);
        // A connection that closes without a request still uses up one of the `count` turns.
        // finish() relies on this: its empty connections fail here and move the loop towards its
        // end.
        if (ec) continue;
        // Filled by the server thread without a lock. That holds because finish() joins the thread
        // before it copies the vector, so tests must read the requests through finish().
        requests.push_back(req);
        auto res = respond_(req);
        // Sets Content-Length from the body, so the client knows where the answer ends.
        res.prepare_payload();
        bhttp::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_both, ec);
      }
      done_ = true;
    });
  }
  // The thread uses `this`, so it has to be joined before the members go. Destroying a std::thread
  // that is still joinable would also end the whole program.
  ~LoopbackHttp() { finish(); }
  /// Waits for the server's thread (unblocking it with empty connections when a test did
  /// not send every request) and returns the requests it read.
  std::vector<bhttp::request<bhttp::string_body>> finish() {
    // Each pass connects and closes at once, which ends one pending accept and read. With a count
    // of 3 and one request sent, two empty connections finish the loop; surplus ones are left
    // unanswered. Call this after the test's own requests have returned, since an empty connection
    // takes a turn that a later request would need.
    while (!done_) {
      boost::asio::io_context ioc;
      tcp::socket poke(ioc);
      boost::system::error_code ec;
      poke.connect(acceptor_.local_endpoint(), ec);
      poke.close(ec);
    }
    // finish() may run twice, once from the test and once from the destructor. The second call
    // finds the thread already joined and skips this.
    if (thread_.joinable()) thread_.join();
    return requests;
  }
  // The system picks the port when the acceptor binds, so it is read back from the socket here.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
 private:
  std::vector<bhttp::request<bhttp::string_body>> requests;
  // Written by the server thread and polled by finish() on the test's thread, hence atomic.
  std::atomic<bool> done_{false};
  boost::asio::io_context ioc_;
  // Must stay below ioc_, because members are initialised in declaration order and the acceptor
  // needs a live io_context. Port 0 asks the system for a free port, so tests running side by side
  // do not collide.
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
  Respond respond_;
  std::thread thread_;
};

// The 11 is Beast's notation for HTTP/1.1. The length header is not set here; the server thread
// adds it through prepare_payload.
bhttp::response<bhttp::string_body> answer(bhttp::status status, std::string body) {
  bhttp::response<bhttp::string_body> res{status, 11};
  res.body() = std::move(body);
  return res;
}

// Slashes, backslashes and a drive colon all end the folder part, whatever system the test runs
// on. A remaining "." or ".." becomes empty, as in "C:\x\..", so a manifest name cannot stand for
// a folder.
TEST(LlmFetch, BareFileNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"model.gguf", "model.gguf"},  {"../../evil.gguf", "evil.gguf"}, {"a\\b\\c.gguf", "c.gguf"},
      {"C:model.gguf", "model.gguf"}, {"C:\\x\\..", ""},               {"..", ""},
      {".", ""},                     {"dir/", ""},                     {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::llm_fetch::bare_file_name(c.in), c.out) << c.in;
}

TEST(LlmFetch, PacksFromManifestEntries) {
  // An entry with loose types and no filename or label. The name comes from the last part of the
  // URL without its query, the label falls back to the id, "2100" becomes a number, " ABC " is
  // trimmed and lowercased, and the numeric version becomes text.
  auto p = core::llm_fetch::LlmPack::from_dict(
      "q3", Json{{"url", "https://m/llm/q3_k.gguf?v=2"}, {"size", "2100"}, {"sha256", " ABC "}, {"version", 1}});
  EXPECT_EQ(p.filename, "q3_k.gguf");
  EXPECT_EQ(p.label, "q3");
  EXPECT_EQ(p.size, 2100);
  EXPECT_EQ(p.sha256, "abc");
  EXPECT_EQ(p.version, "1");
  EXPECT_EQ(p.n_gpu_layers, -1);
  // A size that is not a number is an error and not a silent zero. An empty manifest URL, checked
  // next, gives an empty list without throwing.
  EXPECT_THROW(core::llm_fetch::LlmPack::from_dict("x", Json{{"size", "big"}}), std::exception);
  EXPECT_TRUE(core::llm_fetch::list_models("").empty());
}

TEST(AppBridgeSystem, LlmModelsRowsInManifestOrder) {
  Bridge b;
  b.cfg.llm.model_id = "second";
  // Seven entries give six rows, since "broken" is not an object and is skipped. The rest cover
  // how a file counts as installed: the name is cut to its bare form, the file must exist, and its
  // size must match when the manifest gives one.
  b.manifest = R"({"default": "first", "models": {
      "first": {"label": "Первая", "url": "https://m/a.gguf", "size": 10},
      "broken": "not an object",
      "second": {"label": "Вторая", "filename": "b.gguf", "size": 4},
      "nosize": {"filename": "c.gguf"},
      "wrong": {"filename": "d.gguf", "size": 3},
      "escape": {"filename": "../../b.gguf", "size": 4},
      "dots": {"filename": "..", "url": "https://m/.."}}})";
  // Four bytes match the size of "second", and also of "escape", whose "../../b.gguf" is cut to
  // b.gguf. c.gguf counts by existence alone, as "nosize" has no size, while d.gguf has 2 bytes
  // against the 3 declared and so is not installed.
  b.dir.write("data/models/llm/b.gguf", "1234");
  b.dir.write("data/models/llm/c.gguf", "x");
  b.dir.write("data/models/llm/d.gguf", "12");
  Json reply = b.build().system().list_llm_models();
  EXPECT_EQ(b.fetched, (std::vector<std::string>{b.cfg.llm.llm_mirror_url}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["current"], "second");
  struct Row {
    const char* id;
    bool installed, current;
  } rows[] = {{"first", false, false}, {"second", true, true},  {"nosize", true, false},
              {"wrong", false, false}, {"escape", true, false}, {"dots", false, false}};
  // Fatal on purpose: the loop below indexes the rows, so a wrong count has to stop the test
  // first.
  ASSERT_EQ(reply["models"].size(), std::size(rows)) << reply.dump();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Json& r = reply["models"][i];
    EXPECT_EQ(r["id"], rows[i].id);
    EXPECT_EQ(r["installed"], rows[i].installed) << rows[i].id;
    EXPECT_EQ(r["current"], rows[i].current) << rows[i].id;
  }
  EXPECT_EQ(reply["models"][0], (Json{{"id", "first"}, {"label", "Первая"}, {"size", 10}, {"installed", false},
                                      {"current", false}}));
}

TEST(AppBridgeSystem, LlmModelsWithoutAManifest) {
  Bridge b;
  b.cfg.llm.model_id = "q";
  // A failed download is not an error for the page: the reply stays ok, with no models, and still
  // names the configured model.
  b.opt.system.manifest_fetch = [](const std::string&, double) -> std::string { throw std::runtime_error("offline"); };
  EXPECT_EQ(b.build().system().list_llm_models(), (Json{{"ok", true}, {"models", Json::array()}, {"current", "q"}}));

  Bridge empty;
  // With no mirror configured the fetch is not attempted at all, which the empty `fetched` list
  // shows.
  empty.cfg.llm.llm_mirror_url = "";
  EXPECT_EQ(empty.build().system().list_llm_models()["models"], Json::array());
  EXPECT_TRUE(empty.fetched.empty());

  core::log::ScopedCapture cap("orvel.ipc_app");
  Bridge bad;
  // One unreadable size makes the whole list empty and leaves a log line, unlike an entry that is
  // no object, which is passed over by itself.
  bad.manifest = R"({"models": {"a": {"size": "many"}}})";
  EXPECT_EQ(bad.build().system().list_llm_models()["models"], Json::array());
  EXPECT_TRUE(cap->contains("llm: список моделей не получен"));
}

TEST(AppBridgeSystem, HardwareProfiles) {
  Bridge none;
  none.hardware.cpu_model = "Ryzen";
  Json r = none.build().system().hardware_info();
  EXPECT_EQ(r["gpu"], "");
  // Unknown amounts are null and not 0, so a page can tell "not measured" from "none". The missing
  // GPU name is an empty string instead.
  EXPECT_EQ(r["vram_gb"], nullptr);
  EXPECT_EQ(r["ram_gb"], nullptr);
  EXPECT_EQ(r["has_nvidia"], false);
  EXPECT_EQ(r["profile"], "cpu-only");
  EXPECT_EQ(r["cpu"], "Ryzen");
  EXPECT_EQ(r["summary"], core::summary(none.hardware));

  Bridge gpu;
  gpu.hardware.gpu_name = "NVIDIA GeForce RTX 4080";
  gpu.hardware.gpu_vram_gb = 16.0;
  gpu.hardware.ram_total_gb = 31.9;
  r = gpu.build().system().hardware_info();
  EXPECT_EQ(r["profile"], "ultra");
  EXPECT_EQ(r["vram_gb"], 16.0);
  EXPECT_EQ(r["ram_gb"], 31.9);
  EXPECT_EQ(r["verdict"], core::advice(gpu.hardware, std::string("ultra")));
  // The order of the keys is part of the check, so the reply has to be built in this order.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"summary", "profile", "verdict", "gpu", "vram_gb", "cpu", "ram_gb",
                                            "has_nvidia"}));
}

TEST(AppBridgeSystem, ReportIsTheLiveOneElseAPlainOne) {
  Bridge live;
  live.opt.shared.diagnostics_report = [] { return std::string("живой отчёт"); };
  EXPECT_EQ(live.build().system().diagnostics(), (Json{{"report", "живой отчёт"}}));

  // With no live callback the bridge writes its own report. The history line added here has
  // dictated text, and the last check makes sure that none of it gets into the report.
  Bridge plain;
  plain.add_line(Json{{"ts", "2025-03-14T09:26:53+03:00"}, {"raw_text", "секретный текст"}, {"status", "inserted"}});
  const std::string report = plain.build().system().diagnostics()["report"];
  EXPECT_NE(report.find("Quillory: 0.5.0"), std::string::npos);
  EXPECT_NE(report.find("[Статистика использования]"), std::string::npos);
  EXPECT_NE(report.find("[Последние ошибки (0)]\nнет"), std::string::npos);
  EXPECT_EQ(report.find("секретный"), std::string::npos);

  // The plain report replaces a missing callback, not a failing one: the exception reaches the
  // caller of both requests.
  Bridge failing;
  failing.opt.shared.diagnostics_report = []() -> std::string { throw std::runtime_error("отчёт сломан"); };
  failing.build();
  EXPECT_THROW(failing.bridge->system().diagnostics(), std::runtime_error);
  EXPECT_THROW(failing.bridge->system().save_diagnostics(), std::runtime_error);
}

TEST(AppBridgeSystem, SavedReportFallsBackToTheDataFolder) {
  Bridge b;
  b.opt.shared.diagnostics_report = [] { return std::string("отчёт"); };
  // A plain file named Downloads takes the folder's place, so the report cannot be saved there and
  // goes to the data folder.
  b.dir.write("Downloads", "a file where the folder should be");
  Json r = b.build().system().save_diagnostics();
  const auto expected = b.data() / "Quillory-диагностика.txt";
  EXPECT_EQ(r, (Json{{"ok", true}, {"path", expected.string()}, {"dir", b.data().string()}, {"copied", false}}));
  EXPECT_EQ(core::read_file(expected), "отчёт");

  Bridge nowhere;
  nowhere.opt.shared.diagnostics_report = [] { return std::string("отчёт"); };
  nowhere.dir.write("Downloads", "");
  // Now both places fail. The result is ok=false with empty paths, and no exception leaves the
  // request.
  nowhere.opt.shared.data_dir = []() -> std::filesystem::path { throw std::runtime_error("нет"); };
  EXPECT_EQ(nowhere.build().system().save_diagnostics(),
            (Json{{"ok", false}, {"path", ""}, {"dir", ""}, {"copied", false}}));
}

TEST(AppBridgeSystem, Microphones) {
  const Json mics = Json::array({Json{{"index", 3}, {"name", "USB"}, {"default", true}}});
  // No callback, an empty array, a null and an exception all give the page an empty array; the
  // exception alone is logged.
  struct Case {
    const char* name;
    std::function<Json()> list;
    Json devices;
  } cases[] = {
      {"none", nullptr, Json::array()},
      {"listed", [&] { return mics; }, mics},
      {"empty", [] { return Json::array(); }, Json::array()},
      {"null", [] { return Json(); }, Json::array()},
      {"raises", []() -> Json { throw std::runtime_error("PortAudio"); }, Json::array()},
  };
  for (const auto& c : cases) {
    Bridge b;
    // The configured device is text and comes back as text, although the listed index is the
    // number 3.
    b.cfg.audio.device = "3";
    b.opt.system.audio_devices = c.list;
    core::log::ScopedCapture cap("orvel.ipc_app");
    EXPECT_EQ(b.build().system().audio_devices_info(), (Json{{"devices", c.devices}, {"current", "3"}, {"os", "linux"}}))
        << c.name;
    EXPECT_EQ(cap->contains("ipc_app: список микрофонов недоступен: PortAudio"), std::string(c.name) == "raises");
  }
  Bridge unset;
  EXPECT_EQ(unset.build().system().audio_devices_info()["current"], "");
  // The advice the pages give for a missing microphone follows the system the engine runs on.
  for (const auto& [os, name] : {std::pair{core::Os::Windows, "windows"}, {core::Os::MacOS, "macos"}, {core::Os::Linux, "linux"}}) {
    core::ScopedOs scoped(os);
    Bridge b;
    EXPECT_EQ(b.build().system().audio_devices_info()["os"], name);
  }
}

TEST(HttpClient, GetAndPostOnLoopback) {
  // The requests arrive in the order the test makes them: 0 is the model list, 1 the missing page,
  // 2 the feedback post. The indexes checked further down depend on that order and on the count of
  // 3.
  LoopbackHttp server(3, [](const auto& req) {
    if (req.target() == "/missing") return answer(bhttp::status::not_found, "no");
    return answer(bhttp::status::ok, req.method() == bhttp::verb::post ? "{}" : R"({"models": {"m": {}}})");
  });
  auto packs = core::llm_fetch::list_models(server.url("/llm_models.json"), 4.0);
  ASSERT_EQ(packs.size(), 1u);
  // An entry with an empty object still makes a pack, known by its id.
  EXPECT_EQ(packs[0].model_id, "m");
  EXPECT_THROW(core::http::get(server.url("/missing"), 4.0, "t"), core::http::HttpError);
  auto sent = core::feedback_report::submit(server.url("/feedback"), Json{{"kind", "idea"}, {"text", "ёж"}});
  EXPECT_TRUE(sent.ok) << sent.error;
  auto requests = server.finish();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0][bhttp::field::user_agent], "Quillory-llm");
  EXPECT_EQ(requests[2].method(), bhttp::verb::post);
  EXPECT_EQ(requests[2][bhttp::field::user_agent], "Quillory-feedback");
  EXPECT_EQ(requests[2][bhttp::field::content_type], "application/json");
  EXPECT_EQ(requests[2].body(), R"({"kind": "idea", "text": "ёж"})");
}

TEST(HttpClient, FailuresAreReported) {
  LoopbackHttp server(1, [](const auto&) { return answer(bhttp::status::internal_server_error, "oops"); });
  // submit() turns an HTTP failure into a result with an error text, whereas http::get throws
  // HttpError. An empty URL also comes back as a result, "no-url".
  auto failed = core::feedback_report::submit(server.url("/feedback"), Json{{"kind", "idea"}});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "HTTP Error 500");
  EXPECT_EQ(core::feedback_report::submit("", Json::object()).error, "no-url");
  // Only web addresses: a configured URL never reads a local file.
  EXPECT_THROW(core::http::get("file:///etc/hostname", 1.0, "t"), core::http::HttpError);
}

}  // namespace
