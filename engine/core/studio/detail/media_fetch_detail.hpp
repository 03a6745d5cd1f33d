// media_fetch_detail.hpp: the link download's steps that its tests check on their own.
// Private to core/studio (and its tests). No state, no lock; failures as each one says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/studio/media_fetch.hpp"

namespace core::media_fetch {

/// The link's host, lower-case, without port, user information and one leading "www.";
/// empty when it cannot be parsed.
std::string _host(std::string_view url);
/// The link's host as the downloader looks it up: lower-case, without port, user information
/// and brackets, a leading "www." kept; empty when it cannot be parsed.
std::string _lookup_host(std::string_view url);
/// Whether a numeric address text ("127.0.0.1", "::1", "64:ff9b::7f00:1") is this machine,
/// the local network, multicast or broadcast; IPv6 transition forms (mapped, compatible,
/// NAT64, 6to4, Teredo) by the IPv4 address inside. Text that is no address counts as local.
bool _local_address(const std::string& address);
/// A host name with each non-ASCII label in its IDNA ("xn--") form, as resolvers take it.
std::string _ascii_host(std::string_view host);
/// The title without the characters a file name cannot hold, trimmed, at most 120
/// characters; `fallback` when nothing is left.
std::string _safe_name(std::string_view title, std::string_view fallback);
/// The first 12 hexadecimal digits of the SHA-1 of the link's bytes.
std::string _link_folder_name(std::string_view url);

/// Starts the program without a shell or console, standard error merged into its output,
/// and hands over each line (ended by LF, CRLF or a lone CR) as it arrives. Throws
/// std::runtime_error when the program cannot be started or outlives its time limit.
int _default_runner(const std::vector<std::string>& cmd, const LineCb& on_line);

}  // namespace core::media_fetch
