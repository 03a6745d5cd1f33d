// netcerts.cpp: the context is just the checked bundle path, which curl loads per connection;
// curl caches the parsed store, and the path works the same for OpenSSL and Schannel builds.
#include "core/net/netcerts.hpp"

#include <curl/curl.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/log.hpp"

namespace core::netcerts {

namespace {

std::mutex g_mutex;  // guards the one attempt; readers after it only load the atomics
std::filesystem::path g_bundle;
bool g_resolved = false;
std::shared_ptr<const Context> g_ctx;
std::atomic<bool> g_installed{false};
std::shared_ptr<const Context> g_active;  // read after g_installed is seen true

core::log::Logger& logger() { return core::log::get("orvel.net"); }

std::string utf8(const std::filesystem::path& p) {
  const auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::shared_ptr<const Context> build(std::string& error) {
  if (g_bundle.empty()) {
    error = "путь к набору не задан";
    return nullptr;
  }
  std::ifstream in(g_bundle, std::ios::binary);
  if (!in) {
    error = "нет файла " + utf8(g_bundle);
    return nullptr;
  }
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int count = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + begin.size()))
    if (pem.find(end, at) != std::string::npos) ++count;
  if (count == 0) {
    error = "в " + utf8(g_bundle) + " нет сертификатов";
    return nullptr;
  }
  auto ctx = std::make_shared<Context>();
  ctx->ca_file = g_bundle;
  ctx->certificates = count;
  return ctx;
}

}  // namespace

void set_bundle_path(const std::filesystem::path& path) {
  std::lock_guard lock(g_mutex);
  g_bundle = path;
}

std::filesystem::path bundle_path() {
  std::lock_guard lock(g_mutex);
  return g_bundle;
}

std::shared_ptr<const Context> ca_context() {
  std::lock_guard lock(g_mutex);
  if (g_resolved) return g_ctx;
  g_resolved = true;
  std::string error;
  g_ctx = build(error);
  if (!g_ctx)
    logger().info("net: встроенный набор корневых сертификатов недоступен (%s) — остаётся системное хранилище", error);
  return g_ctx;
}

bool install_default() {
  if (g_installed.load()) return true;
  auto ctx = ca_context();
  if (!ctx) return false;
  {
    std::lock_guard lock(g_mutex);
    g_active = ctx;
  }
  g_installed.store(true);
  logger().info("net: HTTPS-доверие переключено на встроенный набор сертификатов %s (ошибки TLS у %s)",
                utf8(ctx->ca_file.filename()), kMakerHost);
  return true;
}

void apply(void* curl_easy_handle) {
  if (!g_installed.load()) return;
  std::shared_ptr<const Context> ctx;
  {
    std::lock_guard lock(g_mutex);
    ctx = g_active;
  }
  if (!ctx) return;
  // curl copies the string; the path is UTF-8, which curl passes on as a narrow name.
  curl_easy_setopt(static_cast<CURL*>(curl_easy_handle), CURLOPT_CAINFO, utf8(ctx->ca_file).c_str());
  curl_easy_setopt(static_cast<CURL*>(curl_easy_handle), CURLOPT_CAPATH, nullptr);
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_bundle.clear();
  g_resolved = false;
  g_ctx.reset();
  g_active.reset();
  g_installed.store(false);
}

}  // namespace core::netcerts
