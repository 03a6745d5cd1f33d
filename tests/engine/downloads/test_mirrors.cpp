// The diarization, language-model and ONNX mirrors over injected transports.
#include <gtest/gtest.h>

#include <fstream>

#include "base/fsutil.hpp"
#include "core/downloads/diar_fetch.hpp"
#include "core/downloads/llm_fetch.hpp"
#include "core/downloads/onnx_model_fetch.hpp"
#include "downloads/zip_maker.hpp"
#include "support/http_server.hpp"

namespace fs = std::filesystem;
namespace rf = core::runtime_fetch;
using core::Json;

namespace {

// Answers any address with the same text. The body is captured by value, so a temporary may be
// passed in, but the counter is only pointed at and must outlive the opener.
rf::Opener body_of(const std::string& body, int* calls = nullptr) {
  return [body, calls](const std::string&, double) {
    if (calls) ++*calls;
    return body;
  };
}

// Progress appears only in the return type and cannot be deduced, so callers name it:
// bytes_of<P>(...). This lets one helper serve the fetchers with their different progress callback
// types.
template <typename Progress>
std::function<std::string(const std::string&, double, const Progress&)> bytes_of(const std::string& bytes, int* calls = nullptr) {
  return [bytes, calls](const std::string&, double, const Progress&) {
    if (calls) ++*calls;
    return bytes;
  };
}

}  // namespace

TEST(DiarFetch, PresenceFollowsTheUserPathsOrTheCanonicalFiles) {
  core::TempDir dir;
  const auto seg = dir.write("own/seg.onnx", "s").string(), emb = dir.write("own/emb.onnx", "e").string();
  core::diar_fetch::UserModelPaths both{seg, emb}, one_missing{seg, (dir / "nope.onnx").string()}, only_one{seg, ""};
  const auto empty_dir = dir / "diar";
  // The canonical folder does not exist yet, so only the user's own two files can make this true.
  EXPECT_TRUE(core::diar_fetch::models_present(empty_dir, &both));
  dir.write("diar/segmentation.onnx", "s");
  dir.write("diar/embedding.onnx", "e");
  // Once both user paths are given they decide alone: a missing file there is not made good by the
  // canonical pair.
  EXPECT_FALSE(core::diar_fetch::models_present(empty_dir, &one_missing));
  // A single user path does not count as a choice, so the check falls back to the canonical files.
  EXPECT_TRUE(core::diar_fetch::models_present(empty_dir, &only_one));
  EXPECT_TRUE(core::diar_fetch::models_present(empty_dir));
}

TEST(DiarFetch, InstallsThePackAndReportsEveryFailure) {
  core::TempDir dir;
  const auto good = testsupport::make_zip({{"segmentation.onnx", "s"}, {"embedding.onnx", "e"}});
  const auto half = testsupport::make_zip({{"segmentation.onnx", "s"}});
  const auto escape = testsupport::make_zip({{"../x.onnx", "x"}});
  // The bad entry comes last, after both models, so the test shows that files unpacked before the
  // failure are removed too.
  const auto late_escape = testsupport::make_zip({{"segmentation.onnx", "s"}, {"embedding.onnx", "e"}, {"../x.onnx", "x"}});
  const auto manifest = [](const std::string& sha) {
    // Starts with a UTF-8 byte order mark, which the manifest reader has to skip before parsing.
    return "\xEF\xBB\xBF" + Json{{"version", "1"}, {"url", "http://m/diar.zip"}, {"sha256", sha}}.dump();
  };
  using P = rf::ProgressCb;
  // One broken input per row with the exact error expected. In the archive rows the digest is
  // taken from the broken archive itself, so the check of the sum passes and the failure comes
  // from unpacking.
  struct Case {
    const char* name;
    std::string manifest;
    std::string zip;
    std::string error;
  } cases[] = {
      {"array manifest", "[]", good, "манифест моделей диаризации недоступен или пуст"},
      {"no url", R"({"version": "1"})", good, "манифест моделей диаризации недоступен или пуст"},
      {"letters for size", R"({"url": "u", "size": "abc"})", good, "манифест моделей диаризации недоступен или пуст"},
      {"one file only", manifest(rf::sha256_of_bytes(half)), half, "после распаковки нет обоих файлов моделей диаризации"},
      {"escape", manifest(rf::sha256_of_bytes(escape)), escape,
       "распаковка не удалась: zip содержит путь вне каталога: ../x.onnx"},
      {"escape after both files", manifest(rf::sha256_of_bytes(late_escape)), late_escape,
       "распаковка не удалась: zip содержит путь вне каталога: ../x.onnx"},
      {"no digest", manifest(""), good, "в манифесте нет sha256 для diar.zip — непроверенный файл не устанавливается"},
  };
  for (const auto& c : cases) {
    // A fresh folder per row keeps leftovers of one failure from deciding the next.
    core::TempDir d;
    auto r = core::diar_fetch::ensure_diar_models("http://m/diar_models.json", d / "diar", nullptr, body_of(c.manifest),
                                                  bytes_of<P>(c.zip));
    EXPECT_EQ(r.error, c.error) << c.name;
    // Nothing half-unpacked stays to pass for the models at the next start.
    EXPECT_FALSE(fs::exists(d / "diar")) << c.name;
    // Unpacking goes through a staging folder beside the target, and that must vanish on failure
    // as well.
    EXPECT_FALSE(fs::exists(d / "diar.staging")) << c.name;
  }
  int downloads = 0;
  auto r = core::diar_fetch::ensure_diar_models("http://m/diar_models.json", dir / "diar", nullptr,
                                                body_of(manifest("  " + std::string(rf::sha256_of_bytes(good)) + " ")),
                                                bytes_of<P>(good, &downloads));
  // The digest in this manifest has blanks around it and must still match once they are trimmed.
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.version, "1");
  // installed is false although the call succeeded: it tells that the models were there
  // beforehand, not that they are there now.
  EXPECT_EQ(r.as_dict().dump(), R"({"ok":true,"installed":false,"path":")" + (dir / "diar").string() + R"(","version":"1","error":""})");
  auto again = core::diar_fetch::ensure_diar_models("http://m/diar_models.json", dir / "diar", nullptr, nullptr,
                                                    bytes_of<P>(good, &downloads));
  // The second call gets no opener and needs none, since the files found on disk settle the matter
  // before any manifest is read.
  EXPECT_TRUE(again.installed);
  EXPECT_EQ(downloads, 1);
}

TEST(LlmFetch, PackSelectionAndInstall) {
  // B names its file with a folder part in Windows style, and A has only a URL with a query, so
  // its name must be taken from the URL as "a.gguf". N is present but null.
  const Json manifest = {{"default", "B"},
                         {"models",
                          {{"A", {{"url", "http://m/llm/a.gguf?v=2"}, {"size", 3}}},
                           {"B", {{"url", "http://m/b.gguf"}, {"filename", "..\\model.gguf"}, {"label", "Бэ"}}},
                           {"N", nullptr}}}};
  const auto opener = body_of(manifest.dump());
  struct Case {
    std::string id;
    std::string want_id;
    std::string want_file;
  } cases[] = {{"", "B", "model.gguf"}, {"C", "A", "a.gguf"}, {"B", "B", "model.gguf"}, {"N", "", ""}};
  // An empty id picks the default B, and the unknown id C ends at A rather than at the default. N
  // exists without usable data, so its pack stays empty instead of falling back to another model.
  for (const auto& c : cases) {
    const auto pack = core::llm_fetch::load_pack("http://m/llm_models.json", c.id, opener);
    EXPECT_EQ(pack.model_id, c.want_id) << c.id;
    EXPECT_EQ(pack.filename, c.want_file) << c.id;
  }
  core::TempDir dir;
  const std::string gguf = "GGUF-bytes";
  using P = core::llm_fetch::ProgressCb;
  int downloads = 0;
  // An entry without a digest is refused by name before anything is fetched, as every pack is.
  auto unsigned_model = core::llm_fetch::ensure_llm_model("http://m/llm_models.json", "B", dir / "llm", nullptr, opener,
                                                          bytes_of<P>(gguf, &downloads));
  // The message names the file as in the URL, b.gguf, and not as it would be stored, model.gguf.
  EXPECT_EQ(unsigned_model.error, "в манифесте нет sha256 для b.gguf — непроверенный файл не устанавливается");
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(fs::exists(dir / "llm" / "model.gguf"));
  Json signed_manifest = manifest;
  // Adds the digest to a copy, so the opener made earlier goes on serving the manifest without
  // one.
  signed_manifest["models"]["B"]["sha256"] = rf::sha256_of_bytes(gguf);
  auto r = core::llm_fetch::ensure_llm_model("http://m/llm_models.json", "B", dir / "llm", nullptr,
                                             body_of(signed_manifest.dump()), bytes_of<P>(gguf, &downloads));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.path, (dir / "llm" / "model.gguf").string());  // the folder part of the name is dropped
  EXPECT_EQ(r.label, "Бэ");
  EXPECT_FALSE(r.installed);
  // Without a manifest the earlier install of the same model serves.
  auto offline = core::llm_fetch::ensure_llm_model("http://m/llm_models.json", "B", dir / "llm", nullptr,
                                                   [](const std::string&, double) -> std::string { throw std::runtime_error("down"); });
  EXPECT_TRUE(offline.ok) << offline.error;
  EXPECT_TRUE(offline.installed);
  // Nothing was installed under the id Z, so without a manifest there is nothing to fall back on.
  EXPECT_EQ(core::llm_fetch::ensure_llm_model("", "Z", dir / "llm").error, "манифест LLM недоступен или пуст");
  // The refused model and the offline call fetched nothing; the single download belongs to the
  // signed install.
  EXPECT_EQ(downloads, 1);
}

// Without the manifest, the verified file of an earlier install serves whether the model was
// asked for by id or as the manifest's default, but only while it is the file verified then.
TEST(LlmFetch, AnEarlierInstallServesOfflineForTheDefaultModelToo) {
  const Json manifest = {{"default", "B"},
                         {"models",
                          {{"A", {{"url", "http://m/a.gguf"}}},
                           {"B", {{"url", "http://m/b.gguf"}, {"sha256", rf::sha256_of_bytes("GGUF-B")}}}}}};
  // Stands for a mirror that cannot be reached: the exception has to be handled inside
  // ensure_llm_model and not reach the caller.
  const rf::Opener down = [](const std::string&, double) -> std::string { throw std::runtime_error("down"); };
  using P = core::llm_fetch::ProgressCb;
  // Each row is an install followed by an offline request. A model installed as the default can
  // later be found both as the default and by its id B. One installed by id gives no proof that it
  // is the default, so asking for the default then fails.
  struct Case {
    const char* installed_as;  // the id asked for while the mirror answered
    const char* asked_offline;
    bool damage;               // the file changed size since
    std::string want_file;     // empty: no model
  } cases[] = {
      {"", "", false, "b.gguf"},  {"B", "B", false, "b.gguf"}, {"", "B", false, "b.gguf"},
      {"B", "", false, ""},       {"", "", true, ""},          {"", "A", false, ""},
  };
  for (const auto& c : cases) {
    // The install and the offline request share this folder, which carries the file and its record
    // from one to the other.
    core::TempDir dir;
    const std::string label = std::string("[") + c.installed_as + "] then [" + c.asked_offline + "]";
    auto online = core::llm_fetch::ensure_llm_model("http://m/llm_models.json", c.installed_as, dir / "llm", nullptr,
                                                    body_of(manifest.dump()), bytes_of<P>("GGUF-B"));
    ASSERT_TRUE(online.ok) << label << ": " << online.error;
    // Grows the file from 6 to 17 bytes, so it is no longer the one that was verified.
    if (c.damage) dir.write("llm/b.gguf", "GGUF-B truncated?");
    auto offline = core::llm_fetch::ensure_llm_model("http://m/llm_models.json", c.asked_offline, dir / "llm", nullptr, down);
    if (c.want_file.empty()) {
      EXPECT_EQ(offline.error, "манифест LLM недоступен или пуст") << label;
      continue;
    }
    EXPECT_TRUE(offline.ok) << label << ": " << offline.error;
    EXPECT_TRUE(offline.installed) << label;
    EXPECT_EQ(offline.path, (dir / "llm" / c.want_file).string()) << label;
    EXPECT_EQ(offline.model_id, "B") << label;
  }
}

TEST(LlmFetch, AFileOfAnotherSizeCountsWhenItsDigestMatches) {
  core::TempDir dir;
  const std::string bytes = "real model";
  const auto path = dir.write("llm/m.gguf", bytes);
  core::llm_fetch::LlmPack pack;
  pack.url = "http://m/m.gguf";
  pack.filename = "m.gguf";
  pack.size = 999;
  // The file has 10 bytes and the pack claims 999; with no digest the size is all there is to
  // judge by.
  EXPECT_FALSE(core::llm_fetch::is_installed(path, &pack));  // no digest to go by
  pack.sha256 = rf::sha256_of_bytes(bytes);
  EXPECT_TRUE(core::llm_fetch::is_installed(path, &pack));
  // A match by digest leaves a record beside the model.
  EXPECT_TRUE(fs::exists(dir / "llm" / core::llm_fetch::kRecordFile));
  pack.sha256 = std::string(64, '0');
  // The record from the earlier match must not vouch for a pack that now asks for a different
  // digest.
  EXPECT_FALSE(core::llm_fetch::is_installed(path, &pack));
  using P = core::llm_fetch::ProgressCb;
  auto wrong = core::llm_fetch::install_model(pack, dir / "llm2", bytes_of<P>(bytes));
  // rfind with position 0 tests for a prefix; the digest actually received follows it and is left
  // out of the comparison.
  EXPECT_EQ(wrong.error.rfind("sha256 не совпал (ожидался 000000000000…, получен ", 0), 0u);
  // The target folder did not exist before, and a failed install must not leave it behind.
  EXPECT_FALSE(fs::exists(dir / "llm2"));
}

TEST(OnnxFetch, DownloadsUnpacksAndReportsTheMarker) {
  const auto pack = testsupport::make_zip({{"config.json", "{}"}, {"model.onnx", "m"}});
  // The archive comes over HTTP from this local server, as the calls below pass no download
  // function; only the manifest is injected. The handler refers to pack, which is declared first
  // and so outlives the server.
  testsupport::HttpServer mirror([&](const testsupport::HttpRequest& req) {
    if (req.target == "/pack.zip") return testsupport::RawReply::full(200, pack);
    return testsupport::RawReply::full(404, "", {}, "Not Found");
  });
  const auto manifest = [&](const std::string& sha, const std::string& marker = "") {
    Json entry = {{"model", "gigaam-v3-e2e-rnnt"}, {"url", mirror.url("/pack.zip")}, {"sha256", sha}};
    // Leaves the key out altogether when no marker is given, so the default marker applies.
    if (!marker.empty()) entry["marker"] = marker;
    return Json{{"gigaam-v3", entry}}.dump();
  };
  // All the steps share this folder. The failing ones come first, because the check that no model
  // folder exists holds only before the successful install.
  core::TempDir dir;
  auto wrong = core::onnx_model_fetch::ensure_onnx_model("http://m/onnx.json", "gigaam-v3", dir.path(), nullptr,
                                                         body_of(manifest(std::string(64, 'f'))));
  EXPECT_EQ(wrong.error.rfind("sha256 не совпал (ожидался ffffffffffff…", 0), 0u) << wrong.error;
  // The downloaded archive has to go when its digest is wrong, or it would lie there as if it were
  // usable.
  EXPECT_FALSE(fs::exists(dir / "onnx-gigaam-v3.zip"));
  auto missing_marker = core::onnx_model_fetch::ensure_onnx_model("http://m/onnx.json", "gigaam-v3", dir.path(), nullptr,
                                                                  body_of(manifest(rf::sha256_of_bytes(pack), "tokens.txt")));
  // The digest is right and the archive unpacks, but it holds no tokens.txt, so the model counts
  // as incomplete.
  EXPECT_EQ(missing_marker.error, "после распаковки нет файлов модели (маркер отсутствует)");
  EXPECT_FALSE(fs::exists(dir / "gigaam-v3"));  // the unpacked files never took the folder's place
  auto unsigned_pack = core::onnx_model_fetch::ensure_onnx_model("http://m/onnx.json", "gigaam-v3", dir.path(), nullptr,
                                                                 body_of(manifest("")));
  EXPECT_EQ(unsigned_pack.error, "в манифесте нет sha256 для pack.zip — непроверенный файл не устанавливается");
  auto good = core::onnx_model_fetch::ensure_onnx_model("http://m/onnx.json", "gigaam-v3", dir.path(), nullptr,
                                                        body_of(manifest(rf::sha256_of_bytes(pack))));
  EXPECT_TRUE(good.ok) << good.error;
  EXPECT_EQ(good.model, "gigaam-v3-e2e-rnnt");
  // The archive is removed after a successful install too, as only the unpacked folder is needed.
  EXPECT_FALSE(fs::exists(dir / "onnx-gigaam-v3.zip"));
  // Without a manifest a folder holding config.json still serves.
  auto offline = core::onnx_model_fetch::ensure_onnx_model("", "gigaam-v3", dir.path());
  EXPECT_TRUE(offline.installed);
  // The model name is read from the manifest, so it stays empty when the folder alone answers.
  EXPECT_EQ(offline.model, "");
  // Without a manifest a key that was never installed is an error, even though another model lies
  // in the same folder.
  EXPECT_EQ(core::onnx_model_fetch::ensure_onnx_model("", "other", dir.path()).error,
            "манифест onnx-моделей недоступен или нет ключа");
}
