// updater.hpp: the shell's self-update from a signed JSON feed. `check` reads the feed (https
// only) and finds an update newer than this build for this platform; `download_and_install`
// downloads its package (https only), verifies its minisign signature against the configured
// public key and only then hands it to the installer. A missing or bad signature is an error
// for the page, never an install.
//
// Threading: each call runs on a thread of its own and reports through its callbacks from
// there; one download at a time. The destructor waits for running work.
// Failure: every failure is a Russian error text in the callback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "webhost/page_bridge.hpp"

namespace shell {

struct UpdateSettings {
  std::string endpoint;       // "https://<host>/updater/latest.json"; empty: not configured
  std::string public_key;     // base64 of the two-line minisign key text; empty: not configured
  std::string platform;       // "windows-x86_64", "linux-x86_64"
  std::string current_version;
  std::optional<std::string> ca_file;  // extra trust (tests); the system's store otherwise
};

/// The settings compiled into this build.
UpdateSettings build_update_settings();

/// The body of an https GET; `progress(received, total)` while it comes (total 0 when unknown).
struct FetchResult {
  bool ok = false;
  std::string body;
  std::string error;
};
using Fetch = std::function<FetchResult(const std::string& url, const std::function<void(std::uint64_t, std::uint64_t)>& progress)>;

/// libcurl restricted to https (redirects too), with `ca_file` trusted besides the system's store.
Fetch https_fetch(std::optional<std::string> ca_file);

/// Installs a verified package; an error text when it could not.
using Installer = std::function<std::optional<std::string>(const std::filesystem::path& package)>;

/// True when version `a` ("1.2.3", a leading "v" allowed) is newer than `b` in the release
/// order: numbers of any count ("1.2.0.1" above "1.2.0"), and a pre-release below its
/// release ("1.3.0-rc1" below "1.3.0", "-rc.2" below "-rc.10").
bool version_newer(const std::string& a, const std::string& b);

/// Why a verified package may not install, or none: the version its signature names
/// (`signed_as`, none when it names none) must equal the `offered` one and be newer than the
/// `running` one.
std::optional<std::string> check_signed_version(const std::optional<std::string>& signed_as, const std::string& offered,
                                                const std::string& running);

class Updater final : public UpdateService {
 public:
  Updater(UpdateSettings settings, Fetch fetch, Installer install, std::filesystem::path work_dir);
  ~Updater() override;

  void check(std::function<void(std::optional<std::string> error, Json update)> done) override;
  void download_and_install(std::function<void(Json event)> progress,
                            std::function<void(std::optional<std::string> error)> done) override;

 private:
  struct Found {
    std::string version, notes, date, url, signature;
  };
  void start(std::function<void()> work);

  UpdateSettings settings_;
  Fetch fetch_;
  Installer install_;
  std::filesystem::path work_dir_;
  std::mutex lock_;
  std::optional<Found> found_;
  bool busy_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace shell
