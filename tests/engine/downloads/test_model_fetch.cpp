/*
 * Runs model lookup and installation against temporary folders, with callbacks standing in for the
 * mirror. Each test points HF_HOME at a temporary folder, so a hub cache on the machine cannot
 * answer a lookup. Packs are zips built in memory, and their manifest entries carry a digest
 * computed from the same bytes unless a test wants a mismatch. Counters passed by pointer show
 * whether the manifest or the pack was asked for, and the models folder shows what an install left
 * behind.
 */
#include "core/downloads/model_fetch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "base/fsutil.hpp"
#include "base/text.hpp"
#include "downloads/zip_maker.hpp"

namespace mf = core::model_fetch;
namespace fs = std::filesystem;

namespace {

/// HF_HOME pointed at a temporary folder for one test.
struct ScopedHfHome {
  // Members are destroyed after the destructor body has run, so HF_HOME stops naming this folder
  // before the folder object goes.
  core::TempDir dir{"hf-"};
  // Empty means HF_HOME was not set at all, which differs from set to an empty string: the
  // destructor then removes the variable.
  std::optional<std::string> old;
  ScopedHfHome() {
    // The value is copied into a string because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* v = std::getenv("HF_HOME")) old = v;
    ::setenv("HF_HOME", dir.path().c_str(), 1);
  }
  ~ScopedHfHome() {
    if (old) ::setenv("HF_HOME", old->c_str(), 1);
    else ::unsetenv("HF_HOME");
  }
  // Writes a one-byte file under the hub layout: folder "models--X--large-v3" gives
  // hub/models--X--large-v3/snapshots/a/model.bin. Passing another inside path builds a cache
  // entry that should not match.
  void cache(const std::string& folder, const std::string& inside = "snapshots/a/model.bin") {
    dir.write("hub/" + folder + "/" + inside, "m");
  }
};

// The callback ignores its arguments and answers with its own copy of the body. The counter is
// held as a raw pointer, so it must outlive the callback; null means calls are not counted.
mf::Opener manifest(const std::string& body, int* calls = nullptr) {
  return [body, calls](const std::string&, double) {
    if (calls) ++*calls;
    return body;
  };
}

// Hands over the whole pack at once and never reports progress. The counter follows the same
// lifetime rule as in manifest().
mf::Downloader serving(const std::string& bytes, int* calls = nullptr) {
  return [bytes, calls](const std::string&, double, const mf::ProgressCb&) {
    if (calls) ++*calls;
    return bytes;
  };
}

}  // namespace

// The table pins the matching rule: the repository part ignores case and treats "_" in the wanted
// name like "-", but a longer name such as large-v3-turbo does not satisfy large-v3. The
// "models--" prefix is case-sensitive, and model.bin must sit under snapshots, not blobs.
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
    // A new home for each row keeps the folder of one row from answering for the next.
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
  // The manifest "{}" lists no model, so success can come only from the hub cache; the zero count
  // below shows the manifest was not even opened.
  auto cached = mf::ensure_model("http://m/models.json", "large-v3", models.path(), "", nullptr, manifest("{}", &manifests));
  EXPECT_TRUE(cached.ok);
  EXPECT_TRUE(cached.from_cache);
  EXPECT_EQ(manifests, 0);
  // An explicit marker skips the hub cache.
  auto marked = mf::ensure_model("", "large-v3", models.path(), "tokens.txt");
  // The hub cache still holds large-v3, so this error proves the lookup went past it. With an
  // empty URL there is no manifest to fall back on.
  EXPECT_EQ(marked.error, "манифест модели недоступен или пуст");
  // The marker file alone makes the folder count as installed here: there is no model.bin and no
  // manifest to compare with.
  models.write("large-v3.sherpa/tokens.txt", "t");
  auto present = mf::ensure_model("", "large-v3.sherpa", models.path(), "tokens.txt");
  EXPECT_TRUE(present.installed);
  EXPECT_EQ(present.path, (models / "large-v3.sherpa").string());
  // Comparing the serialized text fixes the order of the keys as well as their values.
  EXPECT_EQ(present.as_dict().dump(),
            R"({"ok":true,"installed":true,"from_cache":false,"path":")" + (models / "large-v3.sherpa").string() +
                R"(","version":"","error":""})");
}

TEST(ModelFetch, InstallFromTheMirror) {
  ScopedHfHome hf;
  core::TempDir models;
  const auto pack = testsupport::make_zip({{"model.bin", "weights"}, {"config.json", "{}"}});
  const std::string digest = core::runtime_fetch::sha256_of_bytes(pack);
  // Builds the manifest around a chosen digest. The three bytes in front are a UTF-8 byte order
  // mark, which the manifest reader has to accept before the JSON.
  auto body = [&](const std::string& sha) {
    return "\xEF\xBB\xBF" + core::Json{{"small", {{"version", "1"}, {"url", "http://m/small.zip"}, {"sha256", sha},
                                                  {"size", pack.size()}, {"files", {"model.bin", "config.json"}}}}}.dump();
  };
  auto wrong = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body(std::string(64, 'c'))),
                                serving(pack));
  // The digest of 64 "c" has the right length, so the failure comes from the comparison. The
  // message shows the first 12 characters of both digests.
  EXPECT_EQ(wrong.error, "sha256 не совпал (ожидался cccccccccccc…, получен " + digest.substr(0, 12) + "…)");
  EXPECT_FALSE(fs::exists(models / "small"));
  // The digest is given in upper case with blanks around it, so it must be trimmed and lowered
  // before it is compared with the computed one.
  auto good = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr,
                               manifest(body("  " + core::text::upper(digest) + " ")), serving(pack));
  EXPECT_TRUE(good.ok) << good.error;
  // installed tells that the model was already in place, so it is false after a fresh download
  // even though ok is true. The repeated call below flips it.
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
  // An array, a null entry, a text entry, a size that is no number and broken JSON all end in the
  // same error result instead of an exception.
  for (const std::string body : {"[]", R"({"m": null})", R"({"m": "x"})", R"({"m": {"url": "u", "size": "abc"}})", "{bad"}) {
    auto r = mf::ensure_model("http://m/models.json", "m", models.path(), "", nullptr, manifest(body));
    EXPECT_EQ(r.error, "манифест модели недоступен или пуст") << body;
  }
  // The digest matches this archive, so the refusal comes from unpacking and not from the digest
  // check.
  const std::string escape = testsupport::make_zip({{"../x.bin", "x"}});
  auto bad = mf::ensure_model("http://m/models.json", "m", models.path(), "", nullptr,
                              manifest(core::Json{{"m", {{"url", "http://m/m.zip"}, {"sha256", core::runtime_fetch::sha256_of_bytes(escape)}}}}.dump()),
                              serving(escape));
  EXPECT_EQ(bad.error, "распаковка не удалась: zip содержит путь вне каталога: ../x.bin");
  // The entry makes config.json the marker while the pack holds only model.bin, so unpacking
  // succeeds and the check after it fails.
  const std::string no_marker = testsupport::make_zip({{"model.bin", "m"}});
  auto marker = mf::ensure_model("http://m/models.json", "c", models.path(), "", nullptr,
                                 manifest(core::Json{{"c", {{"url", "http://m/c.zip"}, {"marker", "config.json"},
                                                            {"sha256", core::runtime_fetch::sha256_of_bytes(no_marker)}}}}.dump()),
                                 serving(no_marker));
  EXPECT_EQ(marker.error, "после распаковки нет model.bin / не все файлы на месте");
  // install_model refuses a default-constructed pack by itself, with its own message, so a direct
  // caller is covered as well.
  EXPECT_EQ(mf::install_model(mf::ModelPack{}, models / "x").error, "пустой/невалидный манифест модели");
}

// A pack that does not unpack whole never counts as installed: the next start fetches it again.
TEST(ModelFetch, ADamagedOrInterruptedPackIsFetchedAgain) {
  ScopedHfHome hf;
  const std::string weights(4096, 'w');
  const auto good = testsupport::make_zip({{"model.bin", weights}, {"config.json", "{}"}});
  // The second member's text is also passed to with_crc_error below, so both places must hold the
  // same string.
  const auto stored = testsupport::make_zip({{"model.bin", "model-bytes"}, {"config.json", "{\"stored\": 1}"}}, true);
  const std::function<void(const fs::path&)> nothing = [](const fs::path&) {};
  struct Case {
    const char* name;
    // Empty means there is no failing first start: the row begins from left_over alone.
    std::string zip;  // what the first start gets
    std::function<void(const fs::path& models)> left_over;  // what an interrupted earlier start left
    // Compared as a prefix, since some messages go on with details. Rows without a first start
    // leave it empty and it is not read.
    std::string error_prefix;
  } cases[] = {
      {"crc error in the second member", testsupport::with_crc_error(stored, "{\"stored\": 1}"), nothing,
       "распаковка не удалась: zip повреждён: "},
      {"refused member after the marker", testsupport::make_zip({{"model.bin", "m"}, {"../escape.bin", "x"}}), nothing,
       "распаковка не удалась: zip содержит путь вне каталога: ../escape.bin"},
      {"member longer than declared", testsupport::with_sizes_understated(good), nothing,
       "распаковка не удалась: zip"},
      {"marker missing", testsupport::make_zip({{"config.json", "{}"}}), nothing,
       "после распаковки нет model.bin / не все файлы на месте"},
      {"killed mid-unpack: partial staging folder", "",
       [](const fs::path& m) {
         // The staging folder already holds a file with the marker's name, so the next start must
         // neither take it for an install nor keep its truncated content.
         fs::create_directories(m / "small.staging");
         std::ofstream(m / "small.staging" / "model.bin") << "trunc";
       },
       ""},
      {"killed mid-replace: the old folder set aside, none in place", "",
       [](const fs::path& m) {
         // This is the state between moving the old folder aside and moving the new one in:
         // small.old exists and small does not.
         fs::create_directories(m / "small.old");
         std::ofstream(m / "small.old" / "model.bin") << "old";
       },
       ""},
  };
  // The entry lists neither files nor size, so completeness rests on the default marker model.bin;
  // that is why the pack with only config.json fails.
  const auto body = [](const std::string& zip) {
    return core::Json{{"small", {{"url", "http://m/small.zip"}, {"sha256", core::runtime_fetch::sha256_of_bytes(zip)}}}}.dump();
  };
  for (const auto& c : cases) {
    core::TempDir models;
    c.left_over(models.path());
    if (!c.zip.empty()) {
      auto first = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body(c.zip)),
                                    serving(c.zip));
      EXPECT_FALSE(first.ok) << c.name;
      // rfind with position 0 can match only at the start, so a result of 0 means the error begins
      // with the prefix.
      EXPECT_EQ(first.error.rfind(c.error_prefix, 0), 0u) << c.name << ": " << first.error;
      EXPECT_FALSE(fs::exists(models / "small")) << c.name;
    }
    EXPECT_FALSE(mf::is_model_installed(models / "small")) << c.name;
    int downloads = 0;
    // The same models folder is used again, so this start has to cope with whatever the failed or
    // interrupted one left there.
    auto next = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body(good)),
                                 serving(good, &downloads));
    EXPECT_TRUE(next.ok) << c.name << ": " << next.error;
    EXPECT_FALSE(next.installed) << c.name;
    EXPECT_EQ(downloads, 1) << c.name;
    // Comparing the content, not just the presence, shows that neither "trunc" nor "old" survived
    // in the final folder.
    EXPECT_EQ(core::read_file(models / "small" / "model.bin"), weights) << c.name;
    EXPECT_FALSE(fs::exists(models / "small.staging")) << c.name;
    EXPECT_FALSE(fs::exists(models / "small.old")) << c.name;
  }
}

// A manifest entry without a digest is refused before anything is fetched.
TEST(ModelFetch, AnEntryWithoutADigestIsNeverInstalled) {
  ScopedHfHome hf;
  core::TempDir models;
  int downloads = 0;
  // A digest of blanks is treated like an empty one. The download counter is not reset between the
  // two, so the zero checked after the loop covers both.
  for (const std::string sha : {"", "   "}) {
    auto r = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr,
                              manifest(core::Json{{"small", {{"url", "http://m/small.zip"}, {"sha256", sha}}}}.dump()),
                              serving(testsupport::make_zip({{"model.bin", "m"}}), &downloads));
    EXPECT_EQ(r.error, "в манифесте нет sha256 для small.zip — непроверенный файл не устанавливается") << "[" << sha << "]";
  }
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(fs::exists(models / "small"));
}

// An earlier build unpacked packs in place, so a cut-short unpack left the marker and a part
// of the files: the presence test passed and the model was never fetched again. Installs now
// end with a completion record; a folder without one is checked once against the manifest's
// size: a whole one is recorded without a download, a partial one is fetched again.
TEST(ModelFetch, AFolderOfAnEarlierBuildIsCheckedOnceAgainstTheManifest) {
  ScopedHfHome hf;
  std::string weights(300000, '\0');
  // The fixed seed gives the same bytes on every run, and the top byte is taken because the low
  // bits of such a generator repeat quickly. With 300000 zero bytes the pack would shrink below
  // 4096 bytes, and even the cut-short folder would exceed the manifest's size.
  std::uint32_t x = 12345;
  for (char& c : weights) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // incompressible
  const auto pack = testsupport::make_zip({{"model.bin", weights}, {"config.json", "{}"}});
  const std::string body = core::Json{{"small", {{"url", "http://m/small.zip"},
                                                 {"sha256", core::runtime_fetch::sha256_of_bytes(pack)},
                                                 {"size", pack.size()},
                                                 {"files", {"model.bin", "config.json"}}}}}
                               .dump();
  struct Case {
    const char* what;
    std::string model_bin;  // what the earlier build left; empty: nothing
    // Pack downloads expected from the first start; the second start must not add to them.
    int downloads;
  } cases[] = {
      {"a cut-short unpack", weights.substr(0, 4096), 1},
      {"a whole install", weights, 0},
      {"no folder", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::TempDir models;
    // Both listed files are written in either case and no completion record is, so a presence test
    // alone could not tell the 4096-byte model.bin from the whole one.
    if (!c.model_bin.empty()) {
      models.write("small/model.bin", c.model_bin);
      models.write("small/config.json", "{}");
    }
    int downloads = 0, manifests = 0;
    auto r = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body, &manifests),
                              serving(pack, &downloads));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(downloads, c.downloads);
    // Even the whole folder costs one manifest request, because without a record its size has to
    // be compared once.
    EXPECT_EQ(manifests, 1);
    EXPECT_EQ(core::read_file(models / "small" / "model.bin"), weights);
    EXPECT_TRUE(core::runtime_fetch::has_completion_record(models / "small"));
    // Recorded: the next start trusts the folder without asking the mirror.
    auto again = mf::ensure_model("http://m/models.json", "small", models.path(), "", nullptr, manifest(body, &manifests),
                                  serving(pack, &downloads));
    EXPECT_TRUE(again.installed);
    EXPECT_EQ(manifests, 1);
    EXPECT_EQ(downloads, c.downloads);
  }
  // Without the mirror a folder of an earlier build serves as it did, and stays unrecorded.
  core::TempDir models;
  // With an empty URL there is no size to compare, so the cut-short folder is accepted. Leaving it
  // unrecorded means that a later start with a mirror can still check it.
  models.write("small/model.bin", weights.substr(0, 4096));
  auto offline = mf::ensure_model("", "small", models.path());
  EXPECT_TRUE(offline.installed);
  EXPECT_FALSE(core::runtime_fetch::has_completion_record(models / "small"));
}
