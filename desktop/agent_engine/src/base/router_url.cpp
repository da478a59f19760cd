#include "base/router_url.hpp"

#include <algorithm>

#include <lorq/contract/loopback.hpp>

namespace lorq::agent_engine {
namespace {

constexpr std::string_view kScheme = "http://";

}  // namespace

std::optional<std::string> parse_router_base_url(std::string_view text) {
  if (!text.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = text.substr(kScheme.size());
  if (rest.empty() || rest.find_first_of("@?#") != std::string_view::npos) return std::nullopt;
  if (rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  // An IPv4 host bare or in brackets, ::1 in brackets only; 1 to 5 port digits.
  constexpr contract::LoopbackForms kForms{.bracketed_ipv4 = true};
  const auto endpoint = contract::parse_loopback_endpoint(rest, kForms);
  if (!endpoint) return std::nullopt;
  const std::string& host = endpoint->host.literal;
  std::string out(kScheme);
  // An IPv6 literal goes back into brackets, or its colons would run into the port's.
  if (endpoint->host.v6) {
    out += "[" + host + "]";
  } else {
    out += host;
  }
  out.push_back(':');
  out.append(endpoint->port_text);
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
  return !strict || *parsed == text;
}

std::expected<std::string, OperationError> parse_catalog_router_url(std::string_view text) {
  auto parsed = parse_router_base_url(text);
  if (!parsed) {
    return std::unexpected(
        operation_error(contract::ErrorCode::kModelCatalogStale, "model catalog router address is invalid"));
  }
  return std::move(*parsed);
}

}  // namespace lorq::agent_engine
