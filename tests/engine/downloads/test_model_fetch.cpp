#include "core/downloads/model_fetch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "downloads/zip_maker.hpp"

namespace mf = core::model_fetch;
namespace fs = std::filesystem;

namespace {

/// HF_HOME pointed at a temporary folder for one test.
struct ScopedHfHome {
  core::TempDir dir{"hf-"};
  std::optional<std::string> old;
  ScopedHfHome() {
    if (const char* v = std::getenv("HF_HOME")) old = v;
    ::setenv("HF_HOME", dir.path().c_str(), 1);
  }
  ~ScopedHfHome() {
    if (old) ::setenv("HF_HOME", old->c_str(), 1);
    else ::unsetenv("HF_HOME");
  }
  void cache(const std::string& folder, const std::string& inside = "snapshots/a/model.bin") {
    dir.write("hub/" + folder + "/" + inside, "m");
  }
};

mf::Opener manifest(const std::string& body, int* calls = nullptr) {
  return [body, calls](const std::string&, double) {
    if (calls) ++*calls;
    return body;
  };
}

mf::Downloader serving(const std::string& bytes, int* calls = nullptr) {
  return [bytes, calls](const std::string&, double, const mf::ProgressCb&) {
    if (calls) ++*calls;
    return bytes;
  };
}

}  // namespace

TEST(ModelFetch, HubCacheProbeMatchesTheRepositoryName) {
  struct Case {
    const char* folder;
    const char* inside;
    const char* name;
    bool want;
  } cases[] = {
      {"models--Systran--faster-whisper-large-v3", "snapshots/a/model.bin", "large-v3", true},
      {"models--Systran--faster-whisper-large-v3-turbo", "snapshots/a/model.bin", "large-v3", false},
      {"models--deepdml--faster-whisper-large-v3-turbo", "snapshots/a/model.bin", "large_v3_turbo", true},
      {"models--X--Faster-Whisper-Large-V3", "snapshots/a/model.bin", "large-v3", true},
      {"Models--X--faster-whisper-large-v3", "snapshots/a/model.bin", "large-v3", false},
      {"models--X--faster-whisper-large-v3", "snapshots/a/model.bin/inner", "large-v3", true},  // a folder counts
      {"models--X--faster-whisper-large-v3", "blobs/model.bin", "large-v3", false},
      {"models--X--large-v3", "snapshots/a/model.bin", "large-v3", true},
  };
  for (const auto& c : cases) {
    ScopedHfHome hf;
    hf.cache(c.folder, c.inside);
    EXPECT_EQ(mf::hf_cache_has_model(c.name), c.want) << c.folder << " / " << c.name;
  }
}

TEST(ModelFetch, EnsureUsesWhatIsThereBeforeTheNetwork) {
  ScopedHfHome hf;
  core::TempDir models;
  int manifests = 0;
  hf.cache("models--X--faster-whisper-large-v3");
  auto cached = mf::ensure_model("http://m/models.json", "large-v3", models.path(), "", nullptr, manifest("{}", &manifests));
  EXPECT_TRUE(cached.ok);
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(manifests, 0);
  // An explicit marker skips the hub cache.
  auto marked = mf::ensure_model("", "large-v3", models.path(), "tokens.txt");
  EXPECT_EQ(marked.error, "манифест модели недоступен или пуст");
  models.write("large-v3.sherpa/tokens.txt", "t");
  auto present = mf::ensure_model("", "large-v3.sherpa", models.path(), "tokens.txt");
  EXPECT_TRUE(present.installed);
  EXPECT_EQ(present.path, (models / "large-v3.sherpa").string());
  EXPECT_EQ(present.as_dict().dump(),
            R"({"ok":true,"installed":true,"from_cache":false,"path":")" + (models / "large-v3.sherpa").string() +
                R"(","version":"","error":""})");
}

TEST(ModelFetch, InstallFromTheMirror) {
  ScopedHfHome hf;
  core::TempDir models;
  const auto pack = testsupport::make_zip({{"model.bin", "weights"}, {"config.json", "{}"}});
  const std::string digest = core::runtime_fetch::sha256_of_bytes(pack);
  auto body = [&](const std::string& sha) {
    return "\xEF\xBB\xBF" + core::Json{{"small", {{"version", "1"}, {"url", "http://m/small.zip"}, {"sha256", sha},
                                                  {"size", pack.size()}, {"files", {"model.bin", "config.json"}}}}}.dump();
  };
  auto wrong = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body(std::string(64, 'c'))),
                                serving(pack));
  EXPECT_EQ(wrong.error, "sha256 не совпал (ожидался cccccccccccc…, получен " + digest.substr(0, 12) + "…)");
  EXPECT_FALSE(fs::exists(models / "small"));
  auto good = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr,
                               manifest(body("  " + core::text::upper(digest) + " ")), serving(pack));
  EXPECT_TRUE(good.ok) << good.error;
  EXPECT_FALSE(good.installed);
  EXPECT_EQ(good.version, "1");
  int downloads = 0;
  auto again = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body(digest)),
                                serving(pack, &downloads));
  EXPECT_TRUE(again.installed);
  EXPECT_EQ(downloads, 0);
}

TEST(ModelFetch, BadManifestsAndPacks) {
  ScopedHfHome hf;
  core::TempDir models;
  for (const std::string body : {"[]", R"({"m": null})", R"({"m": "x"})", R"({"m": {"url": "u", "size": "abc"}})", "{bad"}) {
    auto r = mf::ensure_model("http://m/models.json", "m", models.path(), "", nullptr, manifest(body));
    EXPECT_EQ(r.error, "манифест модели недоступен или пуст") << body;
  }
  const std::string escape = testsupport::make_zip({{"../x.bin", "x"}});
  auto bad = mf::ensure_model("http://m/models.json", "m", models.path(), "", nullptr,
                              manifest(R"({"m": {"url": "http://m/m.zip"}})"), serving(escape));
  EXPECT_EQ(bad.error, "распаковка не удалась: zip содержит путь вне каталога: ../x.bin");
  auto marker = mf::ensure_model("http://m/models.json", "c", models.path(), "", nullptr,
                                 manifest(R"({"c": {"url": "http://m/c.zip", "marker": "config.json"}})"),
                                 serving(testsupport::make_zip({{"model.bin", "m"}})));
  EXPECT_EQ(marker.error, "после распаковки нет model.bin / не все файлы на месте");
  EXPECT_EQ(mf::install_model(mf::ModelPack{}, models / "x").error, "пустой/невалидный манифест модели");
}
