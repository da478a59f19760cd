/*
 * Accepts plain http addresses with a numeric loopback host and an explicit port, and gives them
 * one canonical form ending in "/v1". parse_router_base_url does the splitting and checking; the
 * other functions call it and differ in whether the suffix is required, optional or refused in
 * their input.
 */
#include <lorq/manager/agent/router_url.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

namespace lorq::manager::agent {
namespace {

constexpr std::string_view kScheme = "http://";

bool loopback_host(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// 1 to 5 ASCII digits with a value from 1 to 65535.
bool valid_port(std::string_view port) {
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

std::optional<std::string> parse_router_base_url(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  // Just one trailing slash is forgiven; a slash still present after this is a path, or a second
  // slash, and is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  std::string host;
  std::string_view port;
  if (rest.front() == '[') {
    const std::size_t close = rest.find(']');
    // A closing bracket at index 1 means "[]", an empty host.
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    const std::string_view after = rest.substr(close + 1);
    if (after.size() < 2 || after.front() != ':') return std::nullopt;
    port = after.substr(1);
    if (port.find(':') != std::string_view::npos) return std::nullopt;
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where host and port cannot be told
    // apart.
    if (host.empty() || host.find(':') != std::string::npos) return std::nullopt;
  }
  if (!valid_port(port) || !loopback_host(host)) return std::nullopt;
  std::string out(kScheme);
  if (host.find(':') != std::string::npos) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out.push_back(':');
  out.append(port);
  out.append("/v1");
  return out;
}

bool is_router_api_base_url(std::string_view text) {
  if (!text.ends_with("/v1")) return false;
  auto parsed = parse_router_base_url(text.substr(0, text.size() - 3));
  return parsed && *parsed == text;
}

bool is_router_base_url(const contract::Json* value, bool strict) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  std::string_view base = text;
  if (base.ends_with("/v1")) base.remove_suffix(3);
  auto parsed = parse_router_base_url(base);
  if (!parsed) return false;
  // Strict accepts only the canonical text with its "/v1"; otherwise the suffix may be absent and
  // a trailing slash is allowed.
  return !strict || *parsed == text;
}

std::expected<std::string, OperationError> parse_catalog_router_url(std::string_view text) {
  auto parsed = parse_router_base_url(text);
  if (!parsed) {
    return std::unexpected(
        OperationError::of(contract::ErrorCode::kModelCatalogStale, "model catalog router address is invalid"));
  }
  return std::move(*parsed);
}

}  // namespace lorq::manager::agent
