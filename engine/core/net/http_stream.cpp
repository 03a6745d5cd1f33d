// http_stream.cpp: a curl multi handle driven on demand, so the caller pulls blocks at its own
// pace; curl pauses nothing, the bytes of one pump wait in a small buffer.
#include "core/net/http_stream.hpp"

#include "core/net/curl_api.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"
#include "core/net/netcerts.hpp"

namespace core::http {

// Holds all that curl points into: the callbacks' target, the error text and the header list. It
// lives on the heap, so those addresses stay put for as long as the handle exists.
struct Stream::Impl {
  const std::atomic<bool>* cancel = nullptr;  // checked between waits of at most 200 ms
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::string buffer;
  std::map<std::string, std::string> reply_headers;
  bool head_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;

  // Order matters: the easy handle leaves the multi before either is freed, and the header list
  // goes last because curl uses the caller's list without copying it. The null checks let this
  // also clean up after a constructor that threw halfway.
  ~Impl() {
    if (multi && easy) curl_api().multi_remove_handle(multi, easy);
    if (easy) curl_api().easy_cleanup(easy);
    if (multi) curl_api().multi_cleanup(multi);
    if (headers) curl_api().slist_free_all(headers);
  }

  // Runs inside multi_perform, so pump sees the new bytes as soon as that call returns. Returning
  // anything but the full size would make curl abort the transfer.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->head_done = true;
    self->buffer.append(data, size * count);
    return size * count;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
      self->reply_headers.clear();  // a new reply after a redirect or a 100 Continue
    } else if (line == "\r\n" || line == "\n") {
      // A blank line ends one head, not necessarily the last: 100 or 302 leaves head_done false
      // and pump goes on to the next reply, while 200 or 404 stops it.
      long code = 0;
      curl_api().easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 && !(code >= 300 && code < 400)) self->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // "Content-Length: 42" is stored as "content-length" with "42"; a repeated name keeps its
      // last value.
      self->reply_headers[text::ascii_lower(line.substr(0, colon))] = text::strip(line.substr(colon + 1));
    }
    return size * count;
  }

  /// Runs the transfer until `enough()` holds or it ends.
  template <typename Enough>
  void pump(Enough enough) {
    while (!finished && !enough()) {
      if (cancel && cancel->load()) throw HttpError("запрос прерван: движок завершается");
      int running = 0;
      CURLMcode mc = curl_api().multi_perform(multi, &running);
      if (mc != CURLM_OK) throw HttpError(curl_api().multi_strerror(mc));
      int left = 0;
      while (CURLMsg* msg = curl_api().multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) {
          finished = true;
          result = msg->data.result;
        }
      // Tested again before waiting, so bytes already in hand are not held back by the poll. The
      // poll returns early on socket activity; its 200 ms limit keeps the cancel check frequent on
      // a silent connection.
      if (finished || enough()) break;
      curl_api().multi_poll(multi, nullptr, 0, 200, nullptr);
    }
  }

  /// A failed transfer raises only once the bytes that did arrive are handed out.
  void throw_if_failed() const {
    if (finished && result != CURLE_OK) throw HttpError(error[0] ? std::string(error) : curl_api().easy_strerror(result));
  }
};

Stream::Stream(const std::string& url, const std::vector<std::string>& headers, const std::string& user_agent,
               double timeout_s, const std::atomic<bool>* cancel)
    : impl_(std::make_unique<Impl>()) {
  impl_->cancel = cancel;
  const CurlApi& curl = curl_api();
  impl_->multi = curl.multi_init();
  impl_->easy = curl.easy_init();
  if (!impl_->multi || !impl_->easy) throw HttpError("curl: не удалось создать запрос");
  for (const auto& line : headers) {
    // A failed append returns null and leaves the old list intact, so impl_->headers changes only
    // on success and the destructor can still free it.
    curl_slist* next = curl.slist_append(impl_->headers, line.c_str());
    if (!next) throw HttpError("curl: не удалось добавить заголовок");
    impl_->headers = next;
  }
  CURL* h = impl_->easy;
  // Rounded up and at least 1 ms, since 0 would select curl's own default: 0.25 s gives 250. The
  // low-speed time below takes whole seconds, so the same 0.25 becomes 1 there; 0 would switch
  // that check off.
  const long wait_ms = static_cast<long>(std::ceil(std::max(timeout_s, 0.001) * 1000.0));
  curl.easy_setopt(h, CURLOPT_URL, url.c_str());
  curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, wait_ms);
  // "Each wait for data": under one byte per second for the whole time-out ends the transfer.
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout_s))));
  curl.easy_setopt(h, CURLOPT_ERRORBUFFER, impl_->error);
  curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, Impl::on_body);
  curl.easy_setopt(h, CURLOPT_WRITEDATA, impl_.get());
  curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, Impl::on_header);
  curl.easy_setopt(h, CURLOPT_HEADERDATA, impl_.get());
  if (!user_agent.empty()) curl.easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  if (impl_->headers) curl.easy_setopt(h, CURLOPT_HTTPHEADER, impl_->headers);
  netcerts::apply(h, url);
  curl.multi_add_handle(impl_->multi, h);
  impl_->pump([this] { return impl_->head_done; });
  // A transfer that broke after its head arrived is left for next() to report.
  if (!impl_->head_done) impl_->throw_if_failed();
  curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status_);
  if (status_ < 200 || status_ > 299) throw HttpError("HTTP Error " + std::to_string(status_));
}

Stream::~Stream() = default;

std::string Stream::header(const std::string& lower_name) const {
  auto it = impl_->reply_headers.find(lower_name);
  return it == impl_->reply_headers.end() ? std::string() : it->second;
}

bool Stream::next(std::string& out, std::size_t max_bytes) {
  // The buffer may hold more than was asked for: with max_bytes 1000 and 1500 bytes waiting, this
  // call returns 1000 without touching the network and keeps 500 for the next. A shorter block
  // comes out only once the transfer has ended.
  impl_->pump([&] { return impl_->buffer.size() >= max_bytes; });
  out.clear();
  if (impl_->buffer.empty()) {
    impl_->throw_if_failed();
    return false;
  }
  const std::size_t n = std::min(max_bytes, impl_->buffer.size());
  out.assign(impl_->buffer, 0, n);
  impl_->buffer.erase(0, n);
  return true;
}

}  // namespace core::http
