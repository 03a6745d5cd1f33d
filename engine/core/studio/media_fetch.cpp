// media_fetch.cpp: link tests and the download through the yt-dlp executable.
#include "core/studio/media_fetch.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/u8path.hpp"
#include "core/studio/detail/media_fetch_detail.hpp"
#include "core/studio/link_proxy.hpp"
#include "platform/crypto.hpp"
#include "platform/process.hpp"

namespace core::media_fetch {

namespace fs = std::filesystem;

namespace {

// The logger is looked up on the first call and the reference kept, so later calls reuse it.
auto& _log() {
  static auto& logger = log::get("orvel.media");
  return logger;
}

constexpr const char* kNotALink = "это не ссылка (ожидался http/https URL)";
constexpr const char* kLocalRefused =
    "ссылки на этот компьютер и локальную сеть не поддерживаются — нужна публичная http/https-ссылка";
constexpr const char* kUnresolved = "адрес сервера из ссылки не найден — проверьте ссылку и подключение к интернету";

// The suffix includes its dot and starts at the last one: "a.tar.gz" gives ".gz". A name whose
// only dot comes first (".profile"), one that ends in a dot and one without a dot give "", so they
// match no suffix list and keep their whole name as the stem.
std::string _name_suffix(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return name.substr(dot);
}

// The comparison is exact, so the caller lowers the suffix first; the lists hold lower-case
// entries with the dot.
bool _listed(const std::vector<std::string>& list, const std::string& lower_suffix) {
  return std::find(list.begin(), list.end(), lower_suffix) != list.end();
}

// Strict dotted decimal: exactly four parts, with nothing before, between or after them but the
// three dots. Shorter or otherwise spelled forms such as "127.1" give none, and
// local_address_reason then judges them by what they resolve to.
std::optional<std::array<unsigned, 4>> _ipv4(const std::string& host) {
  std::array<unsigned, 4> out{};
  std::size_t part = 0, i = 0;
  while (part < 4) {
    if (i >= host.size() || !std::isdigit(static_cast<unsigned char>(host[i]))) return std::nullopt;
    unsigned v = 0;
    std::size_t digits = 0;
    while (i < host.size() && std::isdigit(static_cast<unsigned char>(host[i]))) {
      v = v * 10 + static_cast<unsigned>(host[i++] - '0');
      // Checked after every digit, so `v` cannot grow past 2559 before the loop gives up: "256"
      // fails at its third digit.
      if (++digits > 3 || v > 255) return std::nullopt;
    }
    out[part++] = v;
    if (part < 4) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != host.size()) return std::nullopt;
  return out;
}

// This network (0/8), loopback, private, shared (carrier NAT, 100.64/10), link-local,
// multicast (224/4) and the broadcast address.
bool _local_v4(const std::array<unsigned, 4>& a) {
  // The masks cover ranges inside one byte: `& 0xF0` == 16 takes 172.16 to 172.31, `& 0xC0` == 64
  // takes 100.64 to 100.127, and `& 0xF0` == 224 takes first bytes 224 to 239.
  return a[0] == 0 || a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) || (a[0] == 100 && (a[1] & 0xC0) == 64) ||
         (a[0] & 0xF0) == 224 || (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);
}

/// Sixteen bytes of an IPv6 text (with an optional embedded IPv4 tail and zone), or none.
std::optional<std::array<unsigned char, 16>> _ipv6(std::string host) {
  // The zone names an interface of this machine and is no part of the sixteen bytes:
  // "fe80::1%eth0" is read as "fe80::1".
  if (const std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  std::array<unsigned char, 16> out{};
  // Groups before "::" collect in `head`, those after it in `tail`; `cur` points at the one being
  // filled. The length of the gap is known only once both are complete.
  std::vector<unsigned> head, tail;
  bool gap = false;
  std::vector<unsigned>* cur = &head;
  std::size_t i = 0;
  // A leading "::" is taken here because the loop expects a group first and would reject the empty
  // one.
  if (host.rfind("::", 0) == 0) {
    gap = true;
    cur = &tail;
    i = 2;
  }
  while (i < host.size()) {
    const std::size_t end = host.find(':', i);
    const std::string group = host.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (group.find('.') != std::string::npos && end == std::string::npos) {
      auto v4 = _ipv4(group);
      if (!v4) return std::nullopt;
      cur->push_back((*v4)[0] << 8 | (*v4)[1]);
      cur->push_back((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : group) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                     : std::tolower(c) - 'a' + 10);
    }
    cur->push_back(v);
    if (end == std::string::npos) break;
    i = end + 1;
    // The colon after the group is already consumed, so another one here means "::". A second gap
    // would make the lengths ambiguous and is refused.
    if (i < host.size() && host[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      ++i;
    }
  }
  const std::size_t n = head.size() + tail.size();
  // Without a gap all eight groups must be written out. The upper bound also keeps `8 -
  // tail.size()` below from wrapping around.
  if (n > 8 || (!gap && n != 8)) return std::nullopt;
  std::vector<unsigned> groups = head;
  // Fills the gap with zeros: "fe80::1" has one head and one tail group, so the head grows to
  // seven and the tail makes eight. Without a gap the head already has eight and stays as it is.
  groups.resize(8 - tail.size(), 0);
  groups.insert(groups.end(), tail.begin(), tail.end());
  for (std::size_t g = 0; g < 8; ++g) {
    // Each group is stored high byte first, so _local_v6 can compare bytes in the order in which
    // the address is written.
    out[2 * g] = static_cast<unsigned char>(groups[g] >> 8);
    out[2 * g + 1] = static_cast<unsigned char>(groups[g] & 0xFF);
  }
  return out;
}

// Tests the half-open range [from, to).
bool _zeros(const std::array<unsigned char, 16>& a, std::size_t from, std::size_t to) {
  return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(from), a.begin() + static_cast<std::ptrdiff_t>(to),
                     [](unsigned char c) { return c == 0; });
}

bool _local_v4_at(const std::array<unsigned char, 16>& a, std::size_t at, unsigned char mask = 0) {
  return _local_v4({static_cast<unsigned>(a[at] ^ mask), static_cast<unsigned>(a[at + 1] ^ mask),
                    static_cast<unsigned>(a[at + 2] ^ mask), static_cast<unsigned>(a[at + 3] ^ mask)});
}

// Forms that embed an IPv4 address return from their own branch, so the plain IPv6 ranges at the
// end see only what is left. A new embedded form has to be tested before that last return.
bool _local_v6(const std::array<unsigned char, 16>& a) {
  // The transition forms carry an IPv4 address that the traffic ends at (through a gateway
  // or a tunnel): each is judged by the address inside.
  if (_zeros(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return _local_v4_at(a, 12);  // mapped ::ffff:0:0/96
  if (_zeros(a, 0, 12)) return _local_v4_at(a, 12);  // compatible ::/96 (:: and ::1 are 0.0.0.0 and 0.0.0.1)
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xFF && a[3] == 0x9B) {
    if (_zeros(a, 4, 12)) return _local_v4_at(a, 12);  // NAT64, 64:ff9b::/96
    return true;  // the local-use NAT64 prefix 64:ff9b:1::/48 and others under it
  }
  // The IPv4 address sits right after the prefix, in bytes 2 to 5: 2002:c0a8:1:: holds
  // 192.168.0.1.
  if (a[0] == 0x20 && a[1] == 0x02) return _local_v4_at(a, 2);  // 6to4, 2002::/16
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0)   // Teredo, 2001::/32: server, then the client
    return _local_v4_at(a, 4) || _local_v4_at(a, 12, 0xFF);      // (stored inverted)
  // multicast, unique local, link-local, site-local
  return a[0] == 0xFF || (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||
         (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0);
}

}  // namespace

const std::vector<std::string> kUnsupportedHosts = {
    "music.yandex.ru", "music.yandex.com", "music.yandex.by", "music.yandex.kz", "music.yandex.ua",
    "spotify.com",     "music.apple.com",  "deezer.com",      "tidal.com",       "music.amazon.com"};
const char* const kSupportedHint = "Поддерживаются YouTube, Rutube, VK, SoundCloud, прямые ссылки на mp3/подкаст.";
// Files with these suffixes are not taken for the result when the download folder is searched.
const std::vector<std::string> kTempSuffixes = {".part", ".ytdl", ".tmp", ".part-frag"};
// Files with these suffixes survive the clearing of a link's folder and are not taken for the
// downloaded media either.
const std::vector<std::string> kOutputSuffixes = {".srt", ".vtt", ".txt", ".docx", ".pdf", ".md"};

// Only the scheme is tested, ignoring case and surrounding whitespace; whether a host follows is
// left to _lookup_host.
bool is_url(std::string_view s) {
  const std::string t = text::lower(text::strip(s));
  return text::starts_with(t, "http://") || text::starts_with(t, "https://");
}

std::string _lookup_host(std::string_view url_in) {
  std::string url;
  std::size_t i = 0;
  while (i < url_in.size() && static_cast<unsigned char>(url_in[i]) <= 32) ++i;
  // Tabs and line breaks are dropped wherever they stand, so a host split by one is read as the
  // joined name.
  for (; i < url_in.size(); ++i)
    if (url_in[i] != '\t' && url_in[i] != '\r' && url_in[i] != '\n') url.push_back(url_in[i]);
  std::string rest = url;
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    // What precedes the first colon is cut off only if it is spelled like a scheme; otherwise the
    // text stays whole and must itself begin with "//".
    const bool scheme = std::all_of(url.begin(), url.begin() + static_cast<long>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (scheme) rest = url.substr(colon + 1);
  }
  if (rest.rfind("//", 0) != 0) return "";
  // The search starts at 2 to step over the leading "//". When no path, query or fragment follows,
  // the count becomes huge and substr simply runs to the end.
  const std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if ((authority.find('[') == std::string::npos) != (authority.find(']') == std::string::npos)) return "";
  // The last '@' ends the user info, so "a@b@host" yields "host".
  std::string host = authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  // An IPv6 host contains colons itself, so it is cut at its bracket; only the other form may be
  // cut at the first colon.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return "";
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return text::lower(host);
}

std::string _host(std::string_view url) {
  std::string host = _lookup_host(url);
  if (text::starts_with(host, "www.")) host = host.substr(4);
  return host;
}

namespace {

// RFC 3492 Bootstring with the Punycode parameters.
std::string _punycode(const std::u32string& label) {
  // With these values a lone "ü" (0xFC) becomes "tda": delta is 0xFC - 0x80 = 124, the digits come
  // out as 19 ('t'), 3 ('d') and 0 ('a'), and _ascii_host puts "xn--" in front.
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  // Computes the next bias from the delta just written: the first delta is divided by 700, later
  // ones by 2, and the loop then divides by 35 while the value exceeds 455. Integer division
  // throughout is part of the result.
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  // ASCII characters are copied first, in order, and count as handled; the '-' after them is
  // written only if there were some.
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    // Starts one above the highest code point. As long as a character is unhandled the scan finds
    // one at or above `n`, so `m` ends as the smallest of them.
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    // Moving from `n` to `m` skips `handled + 1` insertion places for each code point in between;
    // delta accounts for them all in one step.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      // A smaller character is already in the output, so passing it moves the insertion place on
      // by one.
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold is `k - bias` held between 1 and 26. At the starting bias of 72, k = 36
        // and 72 give 1 and k = 108 gives 26. A digit below its threshold ends the number.
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

// Numeric address texts, as the resolver hands them back.
bool _local_address(const std::string& a) {
  // IPv4 is tried first; text that is not four decimal parts goes on to the IPv6 reader.
  if (auto v4 = _ipv4(a)) return _local_v4(*v4);
  if (auto v6 = _ipv6(a)) return _local_v6(*v6);
  return true;  // an address this check cannot read is not let through
}

// Converts label by label, so "пример.com" changes only its first label. ASCII labels pass through
// untouched; the others are lowered before encoding, because upper and lower case would encode
// differently.
std::string _ascii_host(std::string_view host) {
  std::string out;
  std::size_t start = 0;
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    const bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    out += ascii ? std::string(label) : "xn--" + _punycode(text::decode_utf8_replace(text::lower(label)));
    if (dot == host.size()) break;
    out.push_back('.');
    start = dot + 1;
  }
  return out;
}

// Blocks until the system's resolver answers. A failed lookup gives an empty list, which callers
// treat as a name that was not found; port "80" only completes the query and is not returned.
std::vector<std::string> system_resolve(const std::string& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  boost::system::error_code ec;
  // No address-configuration filter: every address the name has counts, not only those of
  // the families this machine has configured.
  const auto results = resolver.resolve(host, "80", asio::ip::resolver_base::flags(), ec);
  std::vector<std::string> out;
  if (ec) return out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

// Returns the text to show the user, or "" when the host is not listed. The dot put before the
// entry limits the match to subdomains: "open.spotify.com" matches, "notspotify.com" does not.
std::string unsupported_reason(std::string_view url) {
  const std::string host = _host(url);
  if (host.empty()) return "";
  for (const std::string& h : kUnsupportedHosts)
    if (host == h || text::ends_with(host, "." + h))
      return std::string("этот сервис не поддерживается — Яндекс.Музыка, Spotify, Apple Music и подобные "
                         "защищённые стриминги нельзя скачать (DRM + вход).") +
             " " + kSupportedHint;
  return "";
}

// Returns "" when there is no objection. One local address among several is enough to refuse the
// link. The answer holds for this moment only, which is why download_audio_exe also passes
// `resolve` to the proxy that judges each connection.
std::string local_address_reason(std::string_view url, const Resolver& resolve) {
  std::string host = _lookup_host(url);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return "";
  // Names that are this machine by definition are never looked up.
  if (host == "localhost" || text::ends_with(host, ".localhost")) return kLocalRefused;
  // A literal local address is refused here without asking the resolver; a public one goes on
  // through the lookup like a name.
  if (auto v4 = _ipv4(host); v4 && _local_v4(*v4)) return kLocalRefused;
  if (auto v6 = _ipv6(host); v6 && host.find(':') != std::string::npos && _local_v6(*v6)) return kLocalRefused;
  // Every other spelling is judged by what it resolves to, as the downloader will resolve it.
  const std::string ascii = _ascii_host(host);
  const std::vector<std::string> addresses = resolve ? resolve(ascii) : system_resolve(ascii);
  if (addresses.empty()) return kUnresolved;
  for (const std::string& a : addresses)
    if (_local_address(a)) return kLocalRefused;
  return "";
}

// Drops characters that file names cannot hold on Windows, then trims and shortens. Filtering byte
// by byte leaves UTF-8 intact, as all the dropped characters are ASCII. The fallback is returned
// as given, without this filtering.
std::string _safe_name(std::string_view title, std::string_view fallback) {
  static const std::string kDropped = "<>:\"/\\|?*\n\r\t";
  std::string kept;
  for (char c : title)
    if (kDropped.find(c) == std::string::npos) kept.push_back(c);
  std::string s = text::cut(text::strip(kept), 120);
  return s.empty() ? std::string(fallback) : s;
}

// The first 6 bytes of the SHA-1 digest as 12 hexadecimal digits. The same link text always gives
// the same folder, so a repeated download finds and replaces its earlier file; a differently
// spelled link gets another folder.
std::string _link_folder_name(std::string_view url) {
  const platform::Sha1Digest d = platform::sha1(url);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 6; ++i) {
    out.push_back(kHex[d[i] >> 4]);
    out.push_back(kHex[d[i] & 0xF]);
  }
  return out;
}

// Text is made valid UTF-8 only once the line is complete, so a character split between two chunks
// is joined first.
void LineSplitter::emit() {
  on_line_(text::to_valid_utf8(pending_));
  pending_.clear();
}

// Ends a line at CR, LF or CR LF. `after_cr_` outlives the call, so a CR at the end of one chunk
// and the LF opening the next still make one break, not an extra empty line.
void LineSplitter::feed(std::string_view bytes) {
  for (char c : bytes) {
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;  // the LF of a CR LF
    }
    if (c == '\r') {
      emit();
      after_cr_ = true;
    } else if (c == '\n') {
      emit();
    } else {
      pending_.push_back(c);
    }
  }
}

// Delivers a last line that had no terminator; to be called once, after all output has been fed.
void LineSplitter::finish() {
  if (!pending_.empty()) emit();
}

int _default_runner(const std::vector<std::string>& cmd, const LineCb& on_line) {
  LineSplitter lines(on_line);
  platform::ProcessOptions o;
  o.timeout = std::chrono::hours(24);  // a download has no limit of its own; this only bounds a hung child
  o.merge_stderr = true;
  o.on_output = [&lines](std::string_view bytes) { lines.feed(bytes); };
  const platform::ProcessResult r = platform::run_process(cmd, o);
  if (!r.started) throw std::runtime_error(r.error);
  // Flushed before the timeout is reported, so the last partial line reaches the callback even
  // when the child was stopped.
  lines.finish();
  if (r.timed_out) throw std::runtime_error(r.error);
  return r.exit_code < 0 ? 0 : r.exit_code;
}

bool library_available() { return false; }

// Checks run from the cheapest to the costliest and all come before the folder is touched, so a
// refused link deletes nothing. Every early return sets `error`; `ok` is set only once a file has
// been found.
DownloadResult download_audio_exe(const std::string& url, const fs::path& dest_dir, const fs::path& exe_path,
                                  const ProgressCb& on_progress, const Runner& runner, const Resolver& resolve) {
  DownloadResult res;
  if (!is_url(url)) {
    res.error = kNotALink;
    return res;
  }
  if (std::string why = unsupported_reason(url); !why.empty()) {
    res.error = why;
    return res;
  }
  if (std::string why = local_address_reason(url, resolve); !why.empty()) {
    res.error = why;
    return res;
  }
  std::error_code ec;
  if (exe_path.empty() || !fs::is_regular_file(exe_path, ec)) {
    res.error = "импорт по ссылке недоступен: yt-dlp.exe не установлен (зеркало недоступно)";
    return res;
  }
  const fs::path folder = dest_dir / path_from_utf8(_link_folder_name(url));
  try {
    // Clearing the folder matters for the search at the end: it takes the largest file, and an
    // older, larger download left here would win over the new one.
    fs::create_directories(folder);
    // The last download of this link goes; the user's outputs beside it stay.
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string suffix = text::lower(_name_suffix(path_utf8(e.path().filename())));
      if (_listed(kOutputSuffixes, suffix)) continue;
      fs::remove(e.path());
    }
  } catch (const std::exception& e) {
    res.error = std::string("не удалось подготовить папку загрузок: ") + e.what();
    return res;
  }
  // The downloader resolves names itself; through the proxy it reaches only the addresses the
  // proxy judged when each connection was asked for, redirects and media hosts included.
  std::optional<LinkProxy> proxy;
  // The proxy is held outside the try block because it must outlive the runner: its destructor
  // closes every connection. It gets the same resolver as the link check.
  try {
    proxy.emplace(resolve);
  } catch (const std::exception& e) {
    res.error = std::string("не удалось подготовить загрузку: ") + e.what();
    return res;
  }
  // Each element is one argument. Ignoring the user's configuration keeps its settings from mixing
  // with the output path and proxy given here, and "--" makes whatever follows a link rather than
  // an option.
  const std::vector<std::string> cmd = {path_utf8(exe_path),
                                        "-f",
                                        "bestaudio/best",
                                        "-o",
                                        path_utf8(folder / "%(title)s.%(ext)s"),
                                        "--no-playlist",
                                        "--no-part",
                                        "--no-mtime",
                                        "--newline",
                                        "--no-warnings",
                                        "--no-cache-dir",
                                        "--ignore-config",
                                        "--proxy",
                                        proxy->url(),
                                        "--",
                                        url};
  // Below any percentage by more than the step of 2, so the first one is reported even when it is
  // 0.
  double last = -10.0;
  LineCb on_line = [&](const std::string& line) {
    if (!on_progress) return;
    static const Regex pct(R"((\d{1,3}(?:\.\d+)?)%)");
    RegexMatch m;
    if (!pct.search(line, m)) return;
    const double value = std::stod(std::string(m.group(1)));
    // Thins out the reports: after 0, a line with 1.5% is skipped and 2.3% is passed on as 2 of
    // 100. Values from 100 up pass regardless of the step.
    if (value - last >= 2.0 || value >= 100.0) {
      last = value;
      on_progress(static_cast<std::int64_t>(value), 100);
    }
  };
  int code = 0;
  try {
    // An injected runner gets the same command and line callback. The callback refers to locals of
    // this function, so a runner must not call it after returning.
    code = runner ? runner(cmd, on_line) : _default_runner(cmd, on_line);
  } catch (const std::exception& e) {
    res.error = std::string("yt-dlp не запустился: ") + e.what();
    return res;
  }
  if (code != 0) {
    res.error = std::string("не удалось скачать по ссылке — источник не поддерживается или требует входа/подписки.") +
                " " + kSupportedHint;
    return res;
  }
  std::optional<fs::path> best;
  std::uintmax_t best_size = 0;
  if (fs::exists(folder)) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      const std::string suffix = text::lower(_name_suffix(path_utf8(e.path().filename())));
      if (_listed(kTempSuffixes, suffix) || _listed(kOutputSuffixes, suffix)) continue;
      const std::uintmax_t size = e.file_size();
      // The largest file is taken as the media. On equal sizes the first one found stays, and an
      // empty file still counts when there is no other.
      if (!best || size > best_size) {
        best = e.path();
        best_size = size;
      }
    }
  }
  if (!best) {
    res.error = "скачивание завершилось, но файл не найден";
    return res;
  }
  // Reports completion even if no percentage was ever read from the output.
  if (on_progress) on_progress(1, 1);
  const std::string name = path_utf8(best->filename());
  _log().info("media(exe): скачано по ссылке → %s", name);
  // For "Song.mp3" the suffix has 4 characters, leaving "Song"; a name without a suffix stays
  // whole.
  const std::string stem = name.substr(0, name.size() - _name_suffix(name).size());
  res.ok = true;
  res.path = path_utf8(*best);
  res.title = _safe_name(stem, stem);
  return res;
}

}  // namespace core::media_fetch
