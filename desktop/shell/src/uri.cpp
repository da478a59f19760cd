/*
 * Takes addresses apart with GLib and derives what the shell compares: origins, the path of a
 * request of its own scheme, and whether a development server address is acceptable. These go
 * through parse_uri, which lowers the case of scheme and host, so later comparisons are plain
 * string ones. The two scheme helpers at the end work without a full parse.
 */
#include "uri.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <lorq/contract/loopback.hpp>

namespace lorq::shell::detail {

namespace {

std::string lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// GLib keeps the brackets of an IPv6 literal out of the host.
bool is_loopback_literal(std::string_view host) { return contract::parse_loopback_host(host).has_value(); }

}  // namespace

std::optional<ParsedUri> parse_uri(std::string_view text) {
  std::string owned(text);
  // GLib reads up to the first NUL, so a text with one inside would be judged by its front part
  // alone.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  GError* error = nullptr;
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_ENCODED, &error),
                                                    &g_uri_unref);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  ParsedUri parsed;
  parsed.scheme = lower(g_uri_get_scheme(uri.get()));
  parsed.host = lower(g_uri_get_host(uri.get()));
  parsed.port = g_uri_get_port(uri.get());
  parsed.path = g_uri_get_path(uri.get());
  return parsed;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::optional<std::string> origin_of(std::string_view uri) {
  auto parsed = parse_uri(uri);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  if (parsed->port == default_port(parsed->scheme)) parsed->port = -1;
  std::string host = parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  std::string origin = parsed->scheme + "://" + host;
  if (parsed->port >= 0) origin += ":" + std::to_string(parsed->port);
  return origin;
}

std::optional<std::string> scheme_request_path(std::string_view uri, std::string_view scheme) {
  auto parsed = parse_uri(uri);
  if (!parsed || parsed->scheme != scheme || parsed->host != "localhost" || parsed->port >= 0) return std::nullopt;
  if (parsed->path.empty()) return std::string("/");
  if (parsed->path.front() != '/') return std::nullopt;
  return parsed->path;
}

std::expected<std::string, std::string> dev_server_origin(std::string_view url) {
  auto parsed = parse_uri(url);
  if (!parsed || parsed->scheme != "http") return std::unexpected("development server must be an http address");
  if (!is_loopback_literal(parsed->host)) {
    return std::unexpected("development server must be on a loopback address literal");
  }
  if (parsed->port < 0) return std::unexpected("development server must name its port");
  return *origin_of(url);
}

bool is_valid_scheme_name(std::string_view scheme) {
  if (scheme.empty() || !std::islower(static_cast<unsigned char>(scheme.front()))) return false;
  return std::ranges::all_of(
      scheme, [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '+' || c == '-' || c == '.'; });
}

std::string scheme_of(std::string_view uri) {
  const std::string owned(uri);
  const char* scheme = g_uri_peek_scheme(owned.c_str());
  return scheme != nullptr ? scheme : std::string();
}

}  // namespace lorq::shell::detail
