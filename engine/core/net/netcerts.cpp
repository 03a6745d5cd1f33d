// netcerts.cpp: the context is the checked bundle path. With OpenSSL the bundle is parsed
// once, when it is installed, into one certificate store that every connection shares: the
// parse is what proves the bundle usable (PEM markers around damaged data would otherwise be
// installed and fail every handshake), and curl would parse the whole file again for each
// handle, which costs more than the TLS handshake itself. Where curl cannot take a store
// (Schannel), the markers are counted and each connection gets the path.
#include "core/net/netcerts.hpp"

#include "core/net/curl_api.hpp"
#if !defined(_WIN32)
#include "core/net/http_client.hpp"
#include "core/net/tls_api.hpp"
#define QUILLORY_SHARED_CA_STORE 1
#endif

#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"

namespace core::netcerts {

namespace {

std::mutex g_mutex;  // guards the one attempt; readers after it only load the atomics
std::filesystem::path g_bundle;
bool g_resolved = false;
std::shared_ptr<const Context> g_ctx;
std::atomic<bool> g_installed{false};
std::shared_ptr<const Context> g_active;  // read after g_installed is seen true
std::atomic<bool> g_deferred{false};      // install_on_first_use called, not yet acted on
std::mutex g_first_use;                   // the request that installs holds back the others

core::log::Logger& logger() { return core::log::get("orvel.net"); }

#if QUILLORY_SHARED_CA_STORE
// The parsed bundle, built at installation; every connection's SSL_CTX holds a reference.
// None when OpenSSL's functions could not be bound: each connection then reads the path.
std::shared_ptr<X509_STORE> g_store;

/// The bundle parsed into a store; none without the TLS functions. Throws when it does not
/// parse or holds no certificate.
std::shared_ptr<X509_STORE> load_store(const std::filesystem::path& file) {
  const TlsApi* tls = nullptr;
  try {
    tls = &tls_api();
  } catch (const http::HttpError& e) {
    logger().info("net: общее хранилище сертификатов недоступно (%s) — каждое соединение читает набор само", std::string(e.what()));
    return nullptr;
  }
  std::shared_ptr<X509_STORE> store(tls->X509_STORE_new(), tls->X509_STORE_free);
  if (!store) throw std::runtime_error("нет памяти под хранилище сертификатов");
  if (tls->X509_STORE_load_file(store.get(), file.c_str()) != 1 ||
      tls->OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(tls->X509_STORE_get0_objects(store.get()))) <= 0)
    throw std::runtime_error("сертификаты в " + core::path_utf8(file) + " не разбираются");
  return store;
}

// Set only on handles of a process whose store was built, so the table is bound.
CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
  tls_api().SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}
#endif


std::shared_ptr<const Context> build(std::string& error) {
  if (g_bundle.empty()) {
    error = "путь к набору не задан";
    return nullptr;
  }
  std::ifstream in(g_bundle, std::ios::binary);
  if (!in) {
    error = "нет файла " + core::path_utf8(g_bundle);
    return nullptr;
  }
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int count = 0;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + begin.size()))
    if (pem.find(end, at) != std::string::npos) ++count;
  if (count == 0) {
    error = "в " + core::path_utf8(g_bundle) + " нет сертификатов";
    return nullptr;
  }
#if QUILLORY_SHARED_CA_STORE
  try {
    g_store = load_store(g_bundle);
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
#endif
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
                core::path_utf8(ctx->ca_file.filename()), kMakerHost);
  return true;
}

void install_on_first_use() { g_deferred.store(true); }

void apply(void* curl_easy_handle, std::string_view) {
  if (!g_installed.load() && g_deferred.load()) {
    std::lock_guard lock(g_first_use);
    // Cleared only once the attempt is over: a request that sees it clear sees its outcome.
    if (g_deferred.load()) {
      install_default();
      g_deferred.store(false);
    }
  }
  if (!g_installed.load()) return;
  std::shared_ptr<const Context> ctx;
#if QUILLORY_SHARED_CA_STORE
  std::shared_ptr<X509_STORE> store;
#endif
  {
    std::lock_guard lock(g_mutex);
    ctx = g_active;
#if QUILLORY_SHARED_CA_STORE
    store = g_store;
#endif
  }
  if (!ctx) return;
  CURL* h = static_cast<CURL*>(curl_easy_handle);
  const http::CurlApi& curl = http::curl_api();
  curl.easy_setopt(h, CURLOPT_CAPATH, nullptr);
#if QUILLORY_SHARED_CA_STORE
  // The store lives as long as the process; each SSL_CTX takes its own reference.
  if (store && curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &use_store) == CURLE_OK) {
    curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, store.get());
    curl.easy_setopt(h, CURLOPT_CAINFO, nullptr);  // nothing else is loaded
    return;
  }
#endif
  // curl copies the string; the path is UTF-8, which curl passes on as a narrow name.
  curl.easy_setopt(h, CURLOPT_CAINFO, core::path_utf8(ctx->ca_file).c_str());
}

void reset_for_tests() {
  std::lock_guard lock(g_mutex);
  g_bundle.clear();
  g_resolved = false;
  g_ctx.reset();
  g_active.reset();
#if QUILLORY_SHARED_CA_STORE
  // A handle set up before the reset may still connect with it: keep it to the end.
  static std::vector<std::shared_ptr<X509_STORE>> retired;
  if (g_store) retired.push_back(std::move(g_store));
#endif
  g_installed.store(false);
  g_deferred.store(false);
}

}  // namespace core::netcerts
