// netcerts.hpp: one set of trusted roots for every HTTPS request of the engine: the CA bundle
// shipped beside the engine (a PEM file of the Mozilla root set). Once installed, every
// request through core/net verifies servers against that file alone; until then (or when the
// bundle is unusable) the system's root store stays in use.
//
// The context is built at most once per process. Start-up calls `install_on_first_use`, so the
// bundle is read and checked by the first HTTPS request (a run that makes none never reads
// it); any thread may make that request. Nothing here throws: failures are one INFO line of
// "orvel.net" and a false or empty result.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core::netcerts {

/// The trust every HTTPS connection takes once installed.
struct Context {
  std::filesystem::path ca_file;
  int certificates = 0;
};

/// The maker's server whose TLS failures the bundle fixes (named in the success line).
inline constexpr const char* kMakerHost = "quillory.app";

/// Where the shipped bundle lies (start-up sets it from the engine's own folder).
void set_bundle_path(const std::filesystem::path& path);
std::filesystem::path bundle_path();

/// The context built from the bundle, or none when it is unusable (missing, no certificate,
/// or one that does not parse); the first call decides.
std::shared_ptr<const Context> ca_context();

/// Makes the bundle's context the default of every later request. True when it is (now or by
/// an earlier call).
bool install_default();

/// Makes the bundle every later request's trust, installed by the first request that applies
/// it (install_default's lines then; an unusable bundle leaves that and every later request on
/// the system store). Reads nothing now.
void install_on_first_use();

/// Applies the installed trust to one curl easy handle for `url` (nothing before installation,
/// the installation itself when it waits for the first use): the store parsed at
/// installation, shared by every connection.
void apply(void* curl_easy_handle, std::string_view url);

/// A fresh process-wide state, for tests only.
void reset_for_tests();

}  // namespace core::netcerts
